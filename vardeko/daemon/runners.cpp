#include "vardeko/daemon/runners.hpp"

#include <memory>

#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/channels/registry.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/daemon/cli_routines.hpp"
#include "vardeko/daemon/support.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/telegram/client.hpp"

namespace vardeko::daemon {

Runnable _runnable_profile_tokens() {
  Runnable runnable;
  for (const profiles::Profile& profile : profiles::enabled_profiles()) {
    std::string token;
    try {
      token = cli::_token_for_profile(profile.slug);
    } catch (const bot_credentials::CredentialError& error) {
      _log(profile.slug + std::string(PROFILE_SKIPPED) + std::string(error.code()));
      continue;
    }
    if (token.empty()) {
      _log(profile.slug + std::string(PROFILE_SKIPPED) + std::string(NO_BOT_TOKEN));
      continue;
    }
    runnable.emplace_back(profile, std::move(token));
  }
  return runnable;
}

namespace {

void run_one(const profiles::Profile& profile, const std::string& token, long long owner, double stagger_s) {
  auto client = cli::_telegram_client(token, profile.api_base);
  std::unique_ptr<channels::registry::DaemonRunner> runner =
      channels::registry::create_daemon("telegram", client, owner, profile.slug, {.stagger_s = stagger_s});
  runner->run_forever();
}

}  // namespace

void _run_profile_bridge(const profiles::Profile& profile, const std::string& token, long long owner,
                         double stagger_s) {
  try {
    run_one(profile, token, owner, stagger_s);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& error) {
    _log(profile.slug + std::string(BRIDGE_STOPPED) + kind_name(error) + ": " + error.what());
  }
}

void _launch_runners(const Runnable& runnable, long long owner) {
  const auto n = static_cast<long long>(runnable.size());
  if (n == 1) {
    run_one(runnable.front().first, runnable.front().second, owner, config::poll_stagger_seconds(0, 1));
    return;
  }
  std::vector<BackgroundThread> threads;
  for (long long index = 0; index < n; ++index) {
    const auto& [profile, token] = runnable[static_cast<std::size_t>(index)];
    const double delay = config::poll_stagger_seconds(index, n);
    threads.emplace_back(std::string(THREAD_PREFIX) + profile.slug,
                         [profile, token, owner, delay] { _run_profile_bridge(profile, token, owner, delay); });
  }
  for (;;) {
    for (const BackgroundThread& thread : threads) thread.join(RUNNER_JOIN_SECONDS);
    bool any_alive = false;
    for (const BackgroundThread& thread : threads) any_alive = any_alive || thread.alive();
    if (!any_alive) return;
  }
}

}  // namespace vardeko::daemon
