#pragma once
// What the daemon's runs share: the log line writer, the pauses and clock its
// loops wait with (tests replace them), the name of an error's kind for log
// lines, and background threads that never keep the process alive.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/env.hpp"

namespace vardeko::daemon {

struct Hooks {
  std::function<void(const std::string&)> log{};  // none: processor::_log
  std::function<void(double)> sleep{};            // none: a real pause
  std::function<double()> monotonic{};            // none: the steady clock
  // none: credential_upgrade_service::daemon_reconcile
  std::function<nlohmann::ordered_json(const std::optional<platform::env::Environment>&, bool)> reconcile{};
};

// Installs `hooks` and answers the ones they replace.
Hooks install_hooks(Hooks hooks);

class ScopedHooks {
 public:
  explicit ScopedHooks(Hooks hooks) : previous_(install_hooks(std::move(hooks))) {}
  ~ScopedHooks() { install_hooks(std::move(previous_)); }
  ScopedHooks(const ScopedHooks&) = delete;
  ScopedHooks& operator=(const ScopedHooks&) = delete;

 private:
  Hooks previous_;
};

void _log(const std::string& message);
void _pause(double seconds);
double _monotonic();
nlohmann::ordered_json _reconcile(const std::optional<platform::env::Environment>& environment,
                                  bool pollers_stopped);

// The unqualified class name of `error` ("TelegramError", "ProfileError").
std::string kind_name(const std::exception& error);
// The error's credential code when it has one, else its class name.
std::string code_or_kind(const std::exception& error);

// A background thread with a name: it never keeps the process alive, and an
// error that escapes its body ends it alone, reported on standard error with
// the thread's name.
class BackgroundThread {
 public:
  BackgroundThread(std::string name, std::function<void()> body);
  const std::string& name() const { return name_; }
  // Waits at most `seconds` for the thread to end; whether it has.
  bool join(double seconds) const;
  bool alive() const;

 private:
  struct Shared;
  std::string name_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vardeko::daemon
