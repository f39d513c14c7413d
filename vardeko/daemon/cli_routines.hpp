#pragma once
// Shared routines of the command module that the daemon uses: the clean exit
// of a refused start, a profile's token and the Telegram clients.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/config/paths.hpp"

namespace vardeko::telegram {
class TelegramClient;
}

namespace vardeko::cli {

// "vardeko: " and `message` on standard error, then ExitRequest(0).
[[noreturn]] void _clean_exit(std::string_view message);

// The profile's bot token through keychain::get_token, without a time limit
// of its own; its errors reach the caller.
std::string _token_for_profile(std::string_view profile = config::DEFAULT_PROFILE);

// A new, unbound client for `token`; a non-empty `api_base` is its Bot API
// base. Errors of the client's construction reach the caller.
std::shared_ptr<telegram::TelegramClient> _telegram_client(std::string_view token,
                                                           const std::optional<std::string>& api_base = {});

// A client for the profile's saved token, bound to the profile: record and
// token are read under one access-registry transaction. CredentialError
// "missing" for an empty token.
std::shared_ptr<telegram::TelegramClient> _saved_client(std::string_view profile = config::DEFAULT_PROFILE);

}  // namespace vardeko::cli
