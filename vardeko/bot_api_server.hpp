#pragma once
// The poll loop's side of the poll pause handshake: a switch to or from the
// local Bot API server (or a credential cutover) asks a running bridge to
// stop polling one bot by writing "<slug>.pause" in the local server's
// control folder; the bot's poll loop answers with "<slug>.acked" while it
// holds. The two processes meet only through these files.
#include <filesystem>
#include <string_view>

namespace vardeko::bot_api_server {

// STATE_DIR/bot-api/control.
std::filesystem::path control_dir();

// Whether the pause file of `slug` exists as a regular file.
bool poll_is_paused(std::string_view slug);
// While a pause stands: writes "acked\n" as the acknowledgement file (the
// folder made 0700 when missing), and takes it away again when the pause
// vanished meanwhile. Without a pause it does nothing.
void mark_poll_hold(std::string_view slug);
// Removes the acknowledgement file of `slug` when present.
void clear_poll_hold(std::string_view slug);

}  // namespace vardeko::bot_api_server

namespace vardeko::bot_api_server {

// Makes sure the local Bot API server runs when it is installed and some bot
// profile uses it. Installing and starting that server is not part of this
// build, so no profile can use one that this call would have to start; it
// returns without doing anything.
void ensure_local_server();

}  // namespace vardeko::bot_api_server
