#pragma once
// How commands end when they cannot do their job, and two small helpers of
// the command line: the warning after a secret was stored in the bridge's own
// store, and the bot profile of the chat turn an agent's command runs in.
#include <optional>
#include <string>
#include <string_view>

namespace vardeko::cli {

inline constexpr std::string_view KEYCHAIN_ACCESS_WARNING =
    "warning: Keychain items are stored for unattended daemon access; any process running as this macOS user can "
    "read them.";
// The folder named here is part of the text whatever VARDEKO_SECRETS_DIR says.
inline constexpr std::string_view FILE_SECRETS_WARNING =
    "warning: secrets are files under ~/.vardeko/secrets (mode 0600); any process running as this user can read "
    "them.";

// The command failed: "error: " and `message` with bot tokens masked on
// standard error, then an ExitRequest with status 1.
[[noreturn]] void _fail(std::string_view message);

// The daemon declines to start: "vardeko: " and `message` on standard error,
// then an ExitRequest with status 0. Bot tokens are masked here too, so no
// line the program ends with can carry one.
[[noreturn]] void _clean_exit(std::string_view message);

// Tells, on standard output, who can read the store a secret was just saved
// in: the file warning for the "file" backend, else the Keychain warning.
void _warn_keychain_access();

// VARDEKO_TURN_PROFILE without surrounding white space; none when unset or
// blank. The slug is not checked against the registry.
std::optional<std::string> _turn_profile();

}  // namespace vardeko::cli
