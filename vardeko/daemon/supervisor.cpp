#include "vardeko/daemon/supervisor.hpp"

#include <atomic>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/channels/registry.hpp"
#include "vardeko/credential_lifecycle/activation.hpp"
#include "vardeko/credential_upgrade_service_daemon.hpp"
#include "vardeko/daemon/cli_routines.hpp"
#include "vardeko/daemon/support.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/keychain.hpp"
#include "vardeko/profiles/profiles.hpp"
#include "vardeko/telegram/client.hpp"

namespace vardeko::daemon {
namespace {

using bot_credentials::CredentialError;

// What the activation callback of one pass reads when it is called.
struct PassState {
  std::string slug;
  std::string process_generation;
  std::optional<std::string> operation;
  channels::registry::DaemonRunner* daemon = nullptr;
  std::atomic<bool> menu_missing{false};
};

bool identity_matches(const nlohmann::ordered_json& identity, const std::optional<long long>& bot_id) {
  if (!bot_id || !identity.is_object()) return false;
  auto it = identity.find("id");
  if (it == identity.end()) return false;
  if (it->is_number_unsigned()) return it->get<unsigned long long>() == static_cast<unsigned long long>(*bot_id);
  return it->is_number_integer() && it->get<long long>() == *bot_id;
}

// True disarms the client's callback; false leaves it armed for the next answer.
bool activated(PassState& pass) {
  if (!pass.process_generation.empty()) {
    const bool ready = pass.daemon != nullptr && pass.daemon->commands_ready().value_or(false);
    if (!ready) {
      pass.menu_missing = true;
      throw CredentialError("unavailable");
    }
  }
  if (pass.operation) {
    credential_lifecycle::confirm_activation(pass.slug, *pass.operation, {.consumer_verified = true});
  }
  if (!pass.process_generation.empty()) {
    std::optional<bool> confirmed = credential_upgrade_service::confirm_profile(pass.slug, pass.process_generation);
    return !(confirmed && !*confirmed);
  }
  return true;
}

enum class PassEnd { ran, disabled };

// Steps of one pass up to the end of the runner. `client` and `daemon` are
// set as soon as they exist, so the clean-up finds them however this ends.
PassEnd run_pass(const std::shared_ptr<PassState>& pass, std::shared_ptr<telegram::TelegramClient>& client,
                 std::unique_ptr<channels::registry::DaemonRunner>& daemon) {
  const profiles::Profile record = profiles::get_profile(pass->slug);
  if (!record.enabled) {
    credential_lifecycle::confirm_stopped(pass->slug);
    _pause(SUPERVISOR_PAUSE_SECONDS);
    return PassEnd::disabled;
  }
  const std::string token = keychain::get_token(pass->slug, {.timeout = SUPERVISOR_READ_TIMEOUT_SECONDS});
  const std::optional<long long> owner = keychain::get_owner({.timeout = SUPERVISOR_READ_TIMEOUT_SECONDS});
  if (!owner) throw CredentialError("unavailable");
  client = cli::_telegram_client(token, record.api_base);
  client->bind_profile(record);
  if (!identity_matches(client->get_me(), record.bot_id)) throw CredentialError("conflict");
  daemon = channels::registry::create_daemon("telegram", client, *owner, pass->slug);
  if (record.credential_operation || !pass->process_generation.empty()) {
    pass->operation = record.credential_operation;
    pass->daemon = daemon.get();
    client->set_activation_callback([pass] { return activated(*pass); });
  }
  daemon->run_forever();
  return PassEnd::ran;
}

}  // namespace

void _supervise_managed_profile(const std::string& slug, const std::string& process_generation) {
  for (;;) {
    std::shared_ptr<telegram::TelegramClient> client;
    std::unique_ptr<channels::registry::DaemonRunner> daemon;
    bool workers_stopped = true;
    auto pass = std::make_shared<PassState>();
    pass->slug = slug;
    pass->process_generation = process_generation;
    // The runner's workers are retired while its client can still speak, so
    // the people whose queued messages it drops are told; then the client.
    auto clean_up = [&] {
      workers_stopped = daemon ? daemon->retire_credentials() : true;
      if (client) client->retire();
    };
    PassEnd end = PassEnd::ran;
    try {
      try {
        end = run_pass(pass, client, daemon);
      } catch (const Interrupted&) {
        throw;
      } catch (const std::exception& error) {
        if (pass->menu_missing) {
          _log(slug + std::string(COMMAND_MENU_NOT_PUBLISHED));
        } else {
          _log(slug + std::string(WAITING_FOR_CREDENTIAL) + code_or_kind(error));
        }
      }
    } catch (...) {
      clean_up();
      throw;
    }
    clean_up();
    if (end == PassEnd::disabled) continue;
    while (!workers_stopped) {
      _log(slug + std::string(WAITING_FOR_WORKERS));
      _pause(SUPERVISOR_PAUSE_SECONDS);
      workers_stopped = daemon->retire_credentials();
    }
    try {
      credential_lifecycle::confirm_stopped(slug);
    } catch (const CredentialError& error) {
      _log(slug + std::string(STOP_CLEANUP_PENDING) + std::string(error.code()));
    }
    _pause(SUPERVISOR_PAUSE_SECONDS);
  }
}

}  // namespace vardeko::daemon
