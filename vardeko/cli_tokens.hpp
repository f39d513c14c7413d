#pragma once
// What commands and the daemon need of a bot profile: its token, a one-word
// state of that token for listings, the profile record, a Telegram client
// that talks as the profile's bot, the checks before a token is saved, and
// the saving itself. The routines only commands call end the command through
// _fail on a profile or credential error; the others let those errors pass.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/config/paths.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::telegram {
class TelegramClient;
}

namespace vardeko::cli {

using Client = std::shared_ptr<telegram::TelegramClient>;

// The profile's bot token from the vault (keychain::get_token, no time
// limit). CredentialError ("missing" for a profile without a saved token)
// and ProfileError reach the caller.
std::string _token_for_profile(std::string_view profile = config::DEFAULT_PROFILE);

struct TokenStateWords {
  std::string present{"stored"};
  std::string absent{"missing"};
};
// `present` when the token resolves to text, `absent` when it resolves empty;
// "migration_required" when it is missing from a registered profile that has
// no credential yet but a bot id, or is not the default profile while
// profiles.json exists; else the credential error's code. A ProfileError of
// resolving (an unregistered slug) reaches the caller.
std::string _token_state(std::string_view profile, const TokenStateWords& words = {});

// Whether a save of `mode` ("add" or "replace") may start for the profile;
// a credential or profile error ends the command through _fail.
void _credential_preflight(std::string_view slug, std::string_view mode);

// The profile's local Bot API base; none for the public Bot API and when the
// profile cannot be looked up.
std::optional<std::string> _api_base_for(std::string_view profile);

// A new client for `token`, on `api_base` when it is non-empty text, else on
// the public Bot API; not bound to a profile. TelegramError for an empty or
// malformed token.
Client _telegram_client(std::string_view token, const std::optional<std::string>& api_base = std::nullopt);

// A client for the profile's saved token, bound to the profile: record and
// token are read under one hold of the access transaction, so the client is
// bound to the credential whose token it carries. CredentialError "missing"
// for an empty token; every error reaches the caller.
Client _saved_client(std::string_view profile = config::DEFAULT_PROFILE);

// _saved_client; a credential or profile error ends the command through _fail.
Client _client(std::string_view profile = config::DEFAULT_PROFILE);

// The profile's record; a profile error ends the command through _fail.
profiles::Profile _require_profile(std::string_view slug);

struct StoreTokenOptions {
  std::optional<std::string> label{};
  bool grant_owner = false;
};
// Saves `token` as the profile's bot token as a new credential operation
// ("replace" when the profile holds a credential, else "add"), prints
// "Token saved. Activation: <state>." and returns the record as saved. A
// credential or profile error ends the command through _fail.
profiles::Profile _store_profile_token(std::string_view slug, std::string_view token,
                                       const StoreTokenOptions& options = {});

}  // namespace vardeko::cli
