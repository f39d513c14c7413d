#include "vardeko/daemon/managed.hpp"

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "vardeko/bot_api_server.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/credential_upgrade_service_daemon.hpp"
#include "vardeko/daemon/notices.hpp"
#include "vardeko/daemon/runners.hpp"
#include "vardeko/daemon/supervisor.hpp"
#include "vardeko/daemon/support.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/keychain.hpp"
#include "vardeko/lock.hpp"
#include "vardeko/polloutage.hpp"
#include "vardeko/pollstats.hpp"
#include "vardeko/profiles/profiles.hpp"
#include "vardeko/turngate/gate.hpp"

namespace vardeko::daemon {
namespace {

OwnerSender owner_sender_if_possible() {
  try {
    const profiles::Profile record = profiles::get_profile(config::DEFAULT_PROFILE);
    const std::optional<long long> owner = keychain::get_owner({.timeout = OWNER_READ_TIMEOUT_SECONDS});
    if (record.enabled && profiles::is_managed(record) && owner && *owner != 0) return _owner_notice_sender(*owner);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception&) {
    // No default profile or no readable owner: notices only reach the log.
  }
  return {};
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

}  // namespace

void _managed_daemon_run(bool imessage_enabled, std::optional<platform::env::Environment> upgrade_source_environment) {
  lock::single_instance held;
  bot_settings::record_installation_observation();
  turngate::reset();
  const OwnerSender sender = owner_sender_if_possible();
  ensure_local_server_logged();
  if (imessage_enabled) _start_imessage(sender);
  const std::string process_generation = platform::crypto::uuid4_hex();
  std::map<std::string, BackgroundThread> threads;
  double last_upgrade = 0.0;
  for (;;) {
    credential_upgrade_service::heartbeat(process_generation);
    if (_monotonic() >= last_upgrade + RECONCILE_INTERVAL_SECONDS) {
      try {
        nlohmann::ordered_json result = _reconcile(upgrade_source_environment, threads.empty());
        const auto disabled = result.find("disabled_pending");
        const bool pending = disabled != result.end() && disabled->is_boolean() && disabled->get<bool>();
        if (result.value("state", nlohmann::ordered_json()) == "complete" && !pending) {
          upgrade_source_environment.reset();
        }
      } catch (const credential_upgrade_service::DaemonCandidateHandoff&) {
        last_upgrade = _monotonic();
        throw;
      } catch (const Interrupted&) {
        throw;
      } catch (const std::exception& error) {
        _log(std::string(CREDENTIAL_UPDATE_WAITING) + code_or_kind(error));
      }
      last_upgrade = _monotonic();
    }
    std::vector<std::string> live;
    for (const profiles::Profile& profile : profiles::list_profiles()) {
      if (profile.enabled && profiles::is_managed(profile)) live.push_back(profile.slug);
    }
    polloutage::configure(live);
    pollstats::set_enabled(static_cast<long long>(live.size()));
    for (const profiles::Profile& profile : profiles::list_profiles()) {
      if (!profiles::is_managed(profile)) continue;
      auto found = threads.find(profile.slug);
      if (found != threads.end()) {
        if (found->second.alive()) continue;
        // A supervisor that an error ended would leave its bot without a
        // runner until the daemon restarts; it is started again instead.
        _log(profile.slug + std::string(SUPERVISOR_RESTARTED));
        threads.erase(found);
      }
      const std::string slug = profile.slug;
      threads.emplace(slug, BackgroundThread(std::string(THREAD_PREFIX) + slug, [slug, process_generation] {
                        _supervise_managed_profile(slug, process_generation);
                      }));
    }
    _pause(MANAGED_PAUSE_SECONDS);
  }
}

}  // namespace vardeko::daemon
