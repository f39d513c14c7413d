#include "vardeko/daemon/support.hpp"

#include <pthread.h>


#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/credential_upgrade_service_daemon.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/processor/processor.hpp"

namespace vardeko::daemon {
namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}

Hooks& installed() {
  static Hooks hooks;
  return hooks;
}

Hooks current() {
  std::lock_guard held(hooks_mutex());
  return installed();
}

}  // namespace

Hooks install_hooks(Hooks hooks) {
  std::lock_guard held(hooks_mutex());
  return std::exchange(installed(), std::move(hooks));
}

void _log(const std::string& message) {
  Hooks hooks = current();
  if (hooks.log) {
    hooks.log(message);
  } else {
    processor::_log(message);
  }
}

void _pause(double seconds) {
  Hooks hooks = current();
  if (hooks.sleep) {
    hooks.sleep(seconds);
  } else {
    platform::real_clock().sleep(seconds);
  }
}

double _monotonic() {
  Hooks hooks = current();
  if (hooks.monotonic) return hooks.monotonic();
  return platform::real_clock().monotonic();
}

nlohmann::ordered_json _reconcile(const std::optional<platform::env::Environment>& environment,
                                  bool pollers_stopped) {
  Hooks hooks = current();
  if (hooks.reconcile) return hooks.reconcile(environment, pollers_stopped);
  return credential_upgrade_service::daemon_reconcile(environment, {.pollers_stopped = pollers_stopped});
}

std::string kind_name(const std::exception& error) { return vardeko::error_class_name(error); }

std::string code_or_kind(const std::exception& error) {
  if (const auto* coded = dynamic_cast<const bot_credentials::CredentialError*>(&error)) {
    return std::string(coded->code());
  }
  return kind_name(error);
}

struct BackgroundThread::Shared {
  platform::Event done;
};

BackgroundThread::BackgroundThread(std::string name, std::function<void()> body)
    : name_(std::move(name)), shared_(std::make_shared<Shared>()) {
  std::thread thread([shared = shared_, name = name_, body = std::move(body)] {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    try {
      body();
    } catch (const std::exception& error) {
      std::cerr << "Exception in thread " << name << ": " << kind_name(error) << ": "
                << bot_credentials::redact(error.what()) << "\n"
                << std::flush;
    } catch (...) {
      std::cerr << "Exception in thread " << name << "\n" << std::flush;
    }
    shared->done.set();
  });
  thread.detach();
}

bool BackgroundThread::join(double seconds) const { return shared_->done.wait(seconds); }

bool BackgroundThread::alive() const { return !shared_->done.is_set(); }

}  // namespace vardeko::daemon
