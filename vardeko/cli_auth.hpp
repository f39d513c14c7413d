#pragma once
// The two auth commands a person needs before the bridge can start: saving
// the default bot's token (`auth set-token`) and naming the owner's private
// chat (`auth set-owner`).
#include <iosfwd>
#include <string_view>

namespace vardeko::cli_auth {

inline constexpr std::string_view TOKEN_PROMPT = "Paste the BotFather token";
inline constexpr std::string_view EMPTY_TOKEN = "empty token.";
inline constexpr std::string_view NOT_PRIVATE_CHAT =
    "that looks like a group/channel id (negative or zero). The owner must be a PRIVATE chat \xe2\x80\x94 DM the bot "
    "and use your own positive user id.";
// Asks on `out` for the default profile's bot token and reads one line of
// `in` (without echo when `in` is this process's terminal), then saves it as
// a journaled credential operation: "Token saved. Activation: <state>." and
// "stored token for @<bot> in Tarnix Secrets.". A refused preflight fails
// before the prompt; an empty entry fails with EMPTY_TOKEN; the end of the
// input aborts. Failures end the command with status 1 and never show the
// token.
void auth_set_token(std::istream& in, std::ostream& out);

// Stores `chat_id` as the owner's chat id and makes it an owner of the
// default profile in the access registry; prints "owner set to chat id <id>."
// and the secret-store warning. A chat id of zero or below changes nothing
// and fails with NOT_PRIVATE_CHAT.
void auth_set_owner(long long chat_id, std::ostream& out);

// Installs both as the handlers of their commands.
void install_handlers();

}  // namespace vardeko::cli_auth
