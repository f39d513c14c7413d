#include "vardeko/cli_service.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "vardeko/access/rules.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/cli_status.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/daemon/install.hpp"
#include "vardeko/keychain.hpp"
#include "vardeko/profiles/profiles.hpp"
#include "vardeko/state/turns_switches.hpp"
#include "vardeko/telegram/client.hpp"
#include "vardeko/voice/settings.hpp"

namespace vardeko::cli {
namespace {

constexpr std::string_view INSTALL_HELP = "Install the bridge as a background service and start it.";
constexpr std::string_view RESTART_HELP = "Restart the installed background service.";
constexpr std::string_view UNINSTALL_HELP = "Stop and remove the background service.";
constexpr std::string_view VOICE_HELP = "Retry or re-enable local voice transcription.";
constexpr std::string_view NO_VOICE_HELP = "Keep local voice transcription off on this install and later installs.";

constexpr std::string_view BEACON_SKIPPED = "warning: restart beacon skipped: ";

void warn(std::string_view line) {
  std::cout << std::flush;
  std::cerr << bot_credentials::redact(line) << "\n" << std::flush;
}

std::string system_name() {
  struct utsname name {};
  if (::uname(&name) != 0) return "";
  return name.sysname;
}

// On macOS the first install sets voice up by itself: no settings file yet,
// and nothing (not even a dangling link) in its place.
bool first_voice_setup_due(const InstallSteps& steps) {
  if ((steps.system_name ? *steps.system_name : system_name()) != "Darwin") return false;
  struct stat info {};
  return ::lstat(voice::settings_path().c_str(), &info) != 0;
}

std::string two_decimals(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return text;
}

std::string log_file() { return config::state_paths().LOG_FILE.string(); }

}  // namespace

bool _send_restart_beacon_if_needed() {
  bool loaded = false;
  try {
    loaded = daemon_install::is_loaded();
  } catch (const std::exception& error) {
    warn(std::string(BEACON_SKIPPED) + "daemon status failed: " + error.what());
    return false;
  }
  if (!loaded || !state::restart_echo_enabled(config::DEFAULT_PROFILE)) return false;

  std::string token;
  try {
    token = keychain::get_token(config::DEFAULT_PROFILE);
  } catch (const bot_credentials::CredentialError& error) {
    if (error.code() != "missing") {
      warn(std::string(BEACON_SKIPPED) + "token lookup failed: " + error.what());
      return false;
    }
  } catch (const std::exception& error) {
    warn(std::string(BEACON_SKIPPED) + "token lookup failed: " + error.what());
    return false;
  }
  if (token.empty()) {
    warn(std::string(BEACON_SKIPPED) + "no default bot token.");
    return false;
  }

  std::optional<long long> owner;
  std::optional<std::string> api_base;
  try {
    owner = keychain::get_owner();
    api_base = profiles::get_profile(config::DEFAULT_PROFILE).api_base;
  } catch (const std::exception& error) {
    warn(std::string(BEACON_SKIPPED) + "owner lookup failed: " + error.what());
    return false;
  }
  if (!owner) {
    warn(std::string(BEACON_SKIPPED) + "no default owner.");
    return false;
  }

  try {
    access::Transaction held;
    auto ctx = access::authorize({.chat_type = "private", .chat_id = *owner, .from_id = *owner}, owner,
                                 {.profile = std::string(config::DEFAULT_PROFILE)});
    if (!ctx || ctx->role != "owner") return false;
  } catch (const std::exception& error) {
    warn(std::string(BEACON_SKIPPED) + "owner lookup failed: " + error.what());
    return false;
  }

  try {
    telegram::TelegramClient client(token, {.api_base = api_base});
    client.send_message(*owner, RESTART_BEACON_TEXT);
  } catch (const std::exception& error) {
    warn(std::string("warning: restart beacon failed: ") + error.what());
    return false;
  }
  return true;
}

void install(bool enable_voice, bool disable_voice, const InstallSteps& steps) {
  if (enable_voice && disable_voice) throw CLI::ValidationError(std::string(BOTH_VOICE_FLAGS_MESSAGE));
  const bool run_setup = enable_voice || (!disable_voice && first_voice_setup_due(steps));

  const bool beacon = _send_restart_beacon_if_needed();
  std::filesystem::path definition;
  try {
    definition = daemon_install::install({.program = steps.program});
  } catch (const daemon_install::DaemonError& error) {
    _fail(error.what());
  }
  if (beacon) std::cout << "restart beacon sent.\n";
  std::cout << "daemon installed and loaded: " << definition.string() << "\n";
  std::cout << "logs: " << log_file() << "\n";
  _echo_harness_report(std::cout);

  if (disable_voice) {
    try {
      steps.voice_off ? steps.voice_off() : voice_setup::off();
    } catch (const voice::VoiceError& error) {
      _fail(std::string("bridge ready; could not turn voice off: ") + error.what());
    }
    std::cout << "Voice off. This choice is saved for later installs.\n" << std::flush;
  }
  if (!run_setup) return;

  voice_setup::SetupOptions options{
      .install_missing = true,
      .progress = [](const std::string& line) { std::cout << line << "\n" << std::flush; },
  };
  voice_setup::SetupResult result;
  try {
    result = steps.voice_setup ? steps.voice_setup(options) : voice_setup::setup(options);
  } catch (const voice::VoiceError& error) {
    const std::string reason =
        steps.public_failure ? steps.public_failure(error.what()) : voice_setup::public_failure(error.what());
    warn("bridge ready; voice setup failed: " + reason);
    warn("Voice choices preserved. Retry separately: vardeko voice setup --yes");
    return;
  }
  std::cout << "Voice enabled. Self-test passed in " << two_decimals(result.seconds) << " s.\n";
  if (result.downloaded) std::cout << "Model downloaded and SHA-256 verified.\n";
  std::cout << std::flush;
}

void restart() {
  if (!daemon_install::is_loaded()) _fail(NOT_LOADED_MESSAGE);
  const bool beacon = _send_restart_beacon_if_needed();
  try {
    daemon_install::restart();
  } catch (const daemon_install::DaemonError& error) {
    _fail(error.what());
  }
  if (beacon) std::cout << "restart beacon sent.\n";
  std::cout << "daemon restarted.\n";
  std::cout << "logs: " << log_file() << "\n" << std::flush;
}

void uninstall() {
  const bool removed = daemon_install::uninstall();
  std::cout << (removed ? "daemon removed." : "daemon was not installed.") << "\n" << std::flush;
}

void add_service_commands(CLI::App& root) {
  CLI::App* install_cmd = root.add_subcommand("install", std::string(INSTALL_HELP));
  auto enable_voice = std::make_shared<bool>(false);
  auto disable_voice = std::make_shared<bool>(false);
  install_cmd->add_flag("--voice", *enable_voice, std::string(VOICE_HELP));
  install_cmd->add_flag("--no-voice", *disable_voice, std::string(NO_VOICE_HELP));
  install_cmd->callback([enable_voice, disable_voice] { install(*enable_voice, *disable_voice); });

  root.add_subcommand("restart", std::string(RESTART_HELP))->callback([] { restart(); });
  root.add_subcommand("uninstall", std::string(UNINSTALL_HELP))->callback([] { uninstall(); });
}

}  // namespace vardeko::cli
