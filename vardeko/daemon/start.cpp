#include "vardeko/daemon/start.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "vardeko/addons.hpp"
#include "vardeko/bot_api_server.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/bot_settings/catalog.hpp"
#include "vardeko/bot_settings/store.hpp"
#include "vardeko/channels/imessage_allow.hpp"
#include "vardeko/channels/telegram/adapter.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/credential_upgrade_service_daemon.hpp"
#include "vardeko/daemon/cli_routines.hpp"
#include "vardeko/daemon/managed.hpp"
#include "vardeko/daemon/notices.hpp"
#include "vardeko/daemon/runners.hpp"
#include "vardeko/daemon/support.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/keychain.hpp"
#include "vardeko/lock.hpp"
#include "vardeko/polloutage.hpp"
#include "vardeko/pollstats.hpp"
#include "vardeko/profiles/profiles.hpp"
#include "vardeko/telegram/errors.hpp"
#include "vardeko/turngate/gate.hpp"

namespace vardeko::daemon {
namespace fs = std::filesystem;

namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The start-up copy of the bot-token variables (any case) and the two
// secret-store variables (exact names).
platform::env::Environment upgrade_source(const platform::env::Environment& env) {
  platform::env::Environment copy;
  for (const auto& [name, value] : env) {
    const std::string up = upper(name);
    if (up.starts_with("VARDEKO_BOT_TOKEN") || up.starts_with("TELEGRAM_BOT_TOKEN") ||
        name == "VARDEKO_SECRETS_BACKEND" || name == "VARDEKO_SECRETS_DIR") {
      copy.emplace(name, value);
    }
  }
  return copy;
}

void clean_environment() {
  const platform::env::Environment safe = bot_credentials::sanitize_environment();
  for (const auto& [name, value] : platform::env::snapshot()) {
    if (!safe.contains(name)) platform::env::unset(name);
  }
}

bool managed_installation(const platform::env::Environment& upgrade_source_environment) {
  for (const profiles::Profile& profile : profiles::list_profiles()) {
    if (profiles::is_managed(profile)) return true;
  }
  return credential_upgrade_service::configured_profiles(upgrade_source_environment);
}

void ensure_local_server_logged() {
  try {
    bot_api_server::ensure_local_server();
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& error) {
    _log(std::string(LOCAL_SERVER_SKIPPED) + kind_name(error));
  }
}

// Steps that run holding the single-instance lock.
void serve_unmanaged(Runnable runnable, std::optional<long long> owner) {
  lock::single_instance held;
  ensure_local_server_logged();
  bot_settings::record_installation_observation();
  turngate::reset();
  std::vector<std::string> slugs;
  for (const auto& [profile, token] : runnable) slugs.push_back(profile.slug);
  polloutage::configure(slugs);
  pollstats::set_enabled(static_cast<long long>(runnable.size()));
  std::optional<std::string> default_token;
  for (const auto& [profile, token] : runnable) {
    if (profile.slug == config::DEFAULT_PROFILE) {
      default_token = token;
      break;
    }
  }
  OwnerSender sender;
  if (default_token && !default_token->empty() && owner) sender = _owner_notice_sender(*owner);
  if (runnable.empty()) {
    _start_imessage({}, {.foreground = true});
    return;
  }
  _start_imessage(sender, {.foreground = false});
  _launch_runners(runnable, *owner);
}

}  // namespace

std::optional<std::string> settings_read_refusal() {
  const fs::path root = config::STATE_DIR() / "profiles";
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::nullopt;
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.is_directory()) folders.push_back(entry.path());
  }
  std::sort(folders.begin(), folders.end());
  for (const fs::path& folder : folders) {
    if (!fs::is_regular_file(folder / "settings-v1.json", ec)) continue;
    try {
      (void)bot_settings::_load_store(folder.filename().string());
    } catch (const bot_settings::SettingsError& error) {
      if (error.code() == "store_invalid") return std::string(SETTINGS_UNREADABLE);
      throw;
    }
  }
  return std::nullopt;
}

void daemon_run() {
  bot_settings::install_store();
  channels::telegram::install_port_maker();
  credential_upgrade_service::enforce_startup_candidate();
  platform::env::Environment upgrade_source_environment = upgrade_source(platform::env::snapshot());
  clean_environment();
  try {
    profiles::assert_unique_bot_ids();
  } catch (const profiles::ProfileError& error) {
    cli::_clean_exit(std::string(WONT_START) + error.what());
  }
  if (std::optional<std::string> reason = settings_read_refusal()) cli::_clean_exit(std::string(WONT_START) + *reason);
  try {
    addons::ensure_seeded();
  } catch (const addons::AddonsError& error) {
    _log(std::string(ADDONS_SEED_SKIPPED) + error.what());
  }
  const bool imessage_enabled = channels::imessage_allow::is_enabled();
  if (managed_installation(upgrade_source_environment)) {
    try {
      _managed_daemon_run(imessage_enabled, std::move(upgrade_source_environment));
    } catch (const credential_upgrade_service::DaemonCandidateHandoff& handoff) {
      handoff.execute();
    } catch (const lock::AlreadyRunning& error) {
      cli::_clean_exit(error.what());
    }
  }
  Runnable runnable = _runnable_profile_tokens();
  if (runnable.empty() && !imessage_enabled) {
    const std::vector<profiles::Profile> enabled = profiles::enabled_profiles();
    if (enabled.size() == 1 && enabled.front().slug == config::DEFAULT_PROFILE) {
      cli::_clean_exit(NO_BOT_TOKEN_REFUSAL);
    }
    cli::_clean_exit(NO_ENABLED_PROFILES);
  }
  std::optional<long long> owner;
  if (!runnable.empty()) owner = keychain::get_owner();
  if (!runnable.empty() && !owner) {
    if (!imessage_enabled) cli::_clean_exit(NO_OWNER_REFUSAL);
    _log(std::string(TELEGRAM_SKIPPED_NO_OWNER));
    runnable.clear();
  }
  try {
    serve_unmanaged(std::move(runnable), owner);
  } catch (const lock::AlreadyRunning& error) {
    cli::_clean_exit(error.what());
  } catch (const ValueError& error) {
    cli::_clean_exit(std::string(WONT_START) + error.what());
  } catch (const nlohmann::json::exception& error) {
    cli::_clean_exit(std::string(WONT_START) + error.what());
  } catch (const telegram::TelegramError& error) {
    cli::_clean_exit(std::string(WONT_START) + error.what());
  }
}

}  // namespace vardeko::daemon
