#pragma once
// The bot's command table as the chat app's command menu lists it, the
// /help card that lists it, and the parse of the /stream command's words.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardeko::processor {

// (command word without the slash, one-line description), in menu order.
using CommandRows = std::vector<std::pair<std::string, std::string>>;

// The description of the "pw" row for an unlock lifetime in words.
std::string _pw_command_description(std::string_view ttl_text);

// The command table, made once: the "pw" row from UNLOCK_TTL_TEXT(), then the
// fixed rows ("lock" second, "help" last).
const CommandRows& BOT_COMMANDS();

struct HelpOptions {
  // None: BOT_COMMANDS(). An empty list is a list: the card has no table.
  std::optional<CommandRows> commands{};
  std::string channel{"telegram"};
  // The name the bot answers under for (profile, channel); none: the
  // assistant name configured for the profile.
  std::function<std::string(std::string_view profile, std::string_view channel)> display_name{};
};

// The answer to /help and /start: "I'm <name>", the commands as a table of
// "Command" and "What it does", and the documentation links.
std::string _help_text(std::string_view profile, const HelpOptions& options = {});

// The /stream command's arguments: the mode to set (canonical name), the
// stream-qim flag to set, and the first word not accepted, as typed. With a
// rejected word the other two are none; with a mode the flag is never none.
struct StreamCommand {
  std::optional<std::string> mode{};
  std::optional<bool> qim{};
  std::optional<std::string> rejected{};

  bool operator==(const StreamCommand&) const = default;
};

// `text` is the whole message, the command word included.
StreamCommand parse_stream_command(std::string_view text);

}  // namespace vardeko::processor
