#include "vardeko/cli_tokens.hpp"

#include <sys/stat.h>

#include <iostream>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/cli_exits.hpp"
#include "vardeko/credential_lifecycle/journal.hpp"
#include "vardeko/credential_lifecycle/staging.hpp"
#include "vardeko/keychain.hpp"
#include "vardeko/telegram/client.hpp"

namespace vardeko::cli {

using bot_credentials::CredentialError;

namespace {

constexpr std::string_view TOKEN_SAVED = "Token saved. Activation: ";

bool regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A token missing from a profile that has never been bound to the vault: the
// older store held it, and the migration has still to move it.
bool migration_required(std::string_view profile) {
  try {
    const profiles::Profile record = profiles::get_profile(profile);
    if (record.credential) return false;
    return record.bot_id.has_value() ||
           (profile != config::DEFAULT_PROFILE && regular_file(profiles::_profiles_file()));
  } catch (const profiles::ProfileError&) {
    return false;
  }
}

}  // namespace

std::string _token_for_profile(std::string_view profile) { return keychain::get_token(profile); }

std::string _token_state(std::string_view profile, const TokenStateWords& words) {
  try {
    return _token_for_profile(profile).empty() ? words.absent : words.present;
  } catch (const CredentialError& e) {
    if (e.code() == "missing" && migration_required(profile)) return "migration_required";
    return std::string(e.code());
  }
}

void _credential_preflight(std::string_view slug, std::string_view mode) {
  try {
    credential_lifecycle::preflight(slug, {.mode = std::string(mode)});
  } catch (const CredentialError& e) {
    _fail(e.what());
  } catch (const profiles::ProfileError& e) {
    _fail(e.what());
  }
}

std::optional<std::string> _api_base_for(std::string_view profile) {
  try {
    return profiles::get_profile(profile).api_base;
  } catch (const profiles::ProfileError&) {
    return std::nullopt;
  }
}

Client _telegram_client(std::string_view token, const std::optional<std::string>& api_base) {
  std::optional<std::string> base;
  if (api_base && !api_base->empty()) base = api_base;
  return std::make_shared<telegram::TelegramClient>(token, telegram::TelegramClientOptions{.api_base = base});
}

Client _saved_client(std::string_view profile) {
  std::optional<profiles::Profile> record;
  std::string token;
  {
    access::Transaction held;
    record = profiles::get_profile(profile);
    token = _token_for_profile(profile);
  }
  if (token.empty()) throw CredentialError("missing");
  Client client = _telegram_client(token, record->api_base);
  client->bind_profile(*record);
  return client;
}

Client _client(std::string_view profile) {
  try {
    return _saved_client(profile);
  } catch (const CredentialError& e) {
    _fail(e.what());
  } catch (const profiles::ProfileError& e) {
    _fail(e.what());
  }
}

profiles::Profile _require_profile(std::string_view slug) {
  try {
    return profiles::get_profile(slug);
  } catch (const profiles::ProfileError& e) {
    _fail(e.what());
  }
}

profiles::Profile _store_profile_token(std::string_view slug, std::string_view token,
                                       const StoreTokenOptions& options) {
  try {
    std::string mode = "add";
    for (const auto& [key, record] : profiles::read_registry())
      if (key == slug && record.credential) mode = "replace";
    const std::string operation_id = credential_lifecycle::_id(platform::crypto::uuid4_hex());
    const nlohmann::ordered_json result = credential_lifecycle::save_token(
        slug, token, operation_id, {.mode = mode, .label = options.label, .grant_owner = options.grant_owner});
    const auto state = result.find("activation_state");
    const std::string activation =
        state != result.end() && state->is_string() ? state->get<std::string>() : std::string("reload_required");
    std::cout << TOKEN_SAVED << activation << ".\n" << std::flush;
    return profiles::get_profile(slug);
  } catch (const CredentialError& e) {
    _fail(e.what());
  } catch (const profiles::ProfileError& e) {
    _fail(e.what());
  }
}

}  // namespace vardeko::cli
