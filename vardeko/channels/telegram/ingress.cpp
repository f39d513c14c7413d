#include "vardeko/channels/telegram/ingress.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>

#include "platform/clock.hpp"
#include "vardeko/bot_api_server.hpp"
#include "vardeko/bot_discovery/ingress.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/credential_lifecycle/readable.hpp"
#include "vardeko/netfallback/pin.hpp"
#include "vardeko/poll_conflict.hpp"
#include "vardeko/polloutage.hpp"
#include "vardeko/pollstats.hpp"
#include "vardeko/state/core.hpp"
#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/errors.hpp"

namespace vardeko::channels::telegram {

using vardeko::telegram::Update;

namespace {

std::function<double(double, double)> seeded_uniform() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine](double low, double high) { return std::uniform_real_distribution<double>(low, high)(*engine); };
}

std::string fixed2(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", seconds);
  return buffer;
}

// The plain decimal of a whole number of seconds, else the shortest form.
std::string seconds_text(double seconds) {
  if (seconds == static_cast<double>(static_cast<long long>(seconds)))
    return std::to_string(static_cast<long long>(seconds));
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", seconds);
  return buffer;
}

// The bot id a token names: its digits before the first colon, above 0.
std::optional<long long> bot_id_of(std::string_view token) {
  std::string_view prefix = token.substr(0, token.find(':'));
  if (prefix.empty() || prefix.size() > 18) return std::nullopt;
  if (!std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  long long value = std::stoll(std::string(prefix));
  return value > 0 ? std::optional<long long>(value) : std::nullopt;
}

// The pause watcher of one batch: acknowledges a pause request every
// _PAUSE_ACK_POLL seconds until told to stop. It shares only the slug and
// its own state with the runner's thread, so it can be left to end by
// itself when it does not stop within the join budget.
class PauseWatcher {
 public:
  explicit PauseWatcher(std::string slug) : state_(std::make_shared<State>()) {
    state_->slug = std::move(slug);
    thread_ = std::thread([state = state_] {
      std::string name = std::string(PAUSE_THREAD_PREFIX) + state->slug;
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      try {
        while (!state->stop.is_set()) {
          bot_api_server::mark_poll_hold(state->slug);
          state->stop.wait(_PAUSE_ACK_POLL);
        }
      } catch (...) {
        // A failing acknowledgement ends the watcher only; the next hold
        // check acknowledges again.
      }
      state->done.set();
    });
  }
  ~PauseWatcher() { stop(); }
  PauseWatcher(const PauseWatcher&) = delete;
  PauseWatcher& operator=(const PauseWatcher&) = delete;

  // Tells the watcher to stop and waits for it at most 1 second.
  void stop() {
    if (!thread_.joinable()) return;
    state_->stop.set();
    if (state_->done.wait(1.0)) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

 private:
  struct State {
    std::string slug;
    platform::Event stop;
    platform::Event done;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace

std::string _error_type_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // A wrapper that carries a cause beside an error (WithCause<E>,
  // std::_Nested_exception<E>) goes by the name of the error it wraps.
  while (true) {
    auto open = name.find('<');
    if (open == std::string::npos) break;
    int depth = 0;
    std::size_t end = open + 1;
    for (; end < name.size(); ++end) {
      if (name[end] == '<') ++depth;
      if ((name[end] == ',' || name[end] == '>') && depth == 0) break;
      if (name[end] == '>') --depth;
    }
    name = name.substr(open + 1, end - open - 1);
  }
  if (auto last = name.rfind("::"); last != std::string::npos) name.erase(0, last + 2);
  return name;
}

TelegramPollingIngress::TelegramPollingIngress(std::shared_ptr<vardeko::telegram::TelegramClient> client,
                                               IngressOptions options)
    : _client(std::move(client)),
      _profile(std::move(options.profile)),
      _log_line(std::move(options.log)),
      _after_offset(options.after_offset ? std::move(options.after_offset) : [] { return false; }),
      _begin_batch(options.begin_batch ? std::move(options.begin_batch) : [] {}),
      _end_batch(options.end_batch ? std::move(options.end_batch) : [] {}),
      _on_start(options.on_start ? std::move(options.on_start) : [] {}),
      _on_interrupt(options.on_interrupt ? std::move(options.on_interrupt) : [] {}),
      _cycle(std::move(options.cycle)),
      _monotonic(options.monotonic ? std::move(options.monotonic) : [] { return platform::real_clock().monotonic(); }),
      _sleep(options.sleep ? std::move(options.sleep) : [](double s) { platform::real_clock().sleep(s); }),
      _stagger_s(std::max(options.stagger_s, 0.0)),
      _owner_id(options.owner_id),
      _before_poll(options.before_poll ? std::move(options.before_poll) : [] {}),
      _drain_idle(options.drain_idle ? std::move(options.drain_idle) : [] { return false; }),
      _uniform(options.uniform ? std::move(options.uniform) : seeded_uniform()) {
  if (!_log_line) throw ValueError("a Telegram polling ingress needs a log callback");
}

void TelegramPollingIngress::_drain_pin_logs() {
  for (const auto& line : netfallback::take_lines()) _log_line(line);
}

void TelegramPollingIngress::_note_poll_failure() {
  _drain_pin_logs();
  auto lines = polloutage::mark_fail(_profile, _monotonic(), {.deliver = polloutage::deliver, .log = _log_line});
  for (const auto& line : lines) _log_line(line);
}

profiles::Profile TelegramPollingIngress::_gate() {
  try {
    return profiles::get_profile(_profile);
  } catch (const profiles::ProfileError& e) {
    // A profile taken out of the registry never comes back under this
    // ingress; any other refusal of the registry may pass and is retried.
    if (std::string_view(e.what()) == profiles::_no_profile_message(_profile))
      throw IngressCredentialError("Bot profile '" + _profile + "' was removed; its polling stops.");
    throw;
  }
}

long long TelegramPollingIngress::run_once(const base::Dispatch& dispatch) {
  _before_poll();

  const profiles::Profile record = _gate();
  credential_lifecycle::assert_readable(record);
  if (!record.enabled) throw IngressCredentialError("Bot profile '" + _profile + "' was disabled; its polling stops.");
  CredentialBinding binding{record.credential_id, record.credential, record.generation};
  if (!_credential_binding) {
    _credential_binding = binding;
  } else if (binding != *_credential_binding) {
    throw IngressCredentialError("The bot credential of profile '" + _profile +
                                 "' changed since polling started; its polling stops.");
  }

  if (!_discovery_registered) {
    const std::string& token = _client->token();
    _discovery_generation = _discovery([&] {
      return bot_discovery::register_ingress(_profile, {.bot_id = bot_id_of(token), .token = token});
    });
    _discovery_registered = _discovery_generation.has_value();
  }
  const bool discovering = _discovery_generation && !_discovery_generation->empty();
  if (discovering) _discovery([&] {
      bot_discovery::heartbeat(_profile, *_discovery_generation);
      return true;
    });

  const std::optional<long long> offset = state::read_offset(_profile);
  const std::optional<long long> next_offset = offset ? std::optional<long long>(*offset + 1) : std::nullopt;
  const double poll_start = _monotonic();
  std::vector<Update> updates;
  try {
    updates = _client->get_updates(next_offset);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    const bool conflict = poll_conflict::is_getupdates_conflict(e.what());
    if (discovering) _discovery([&] {
        bot_discovery::heartbeat(_profile, *_discovery_generation, {.status = conflict ? "conflict" : "offline"});
        return true;
      });
    if (conflict) {
      if (poll_conflict::record(_profile)) _log(std::string(CONFLICT_MESSAGE));
    } else {
      poll_conflict::reset_streak(_profile);
    }
    _note_poll_failure();
    throw;
  }
  polloutage::mark_ok(_profile, _monotonic());
  _drain_pin_logs();
  _acknowledge_poll_pause();

  PauseWatcher watcher(_profile);
  long long processed = 0;
  try {
    processed = _run_received_batch(dispatch, offset, updates, poll_start);
  } catch (...) {
    watcher.stop();
    throw;
  }
  watcher.stop();
  return processed;
}

void TelegramPollingIngress::run_forever(const base::Dispatch& dispatch) {
  long long backoff = _BACKOFF_START;
  long long transient_streak = 0;
  if (_stagger_s > 0) _sleep(_stagger_s);
  const auto& settings = config::transport();
  _log(" bridge starting (poll_timeout=" + std::to_string(settings.POLL_TIMEOUT) +
       "s, socket_timeout=" + std::to_string(settings.POLL_TIMEOUT + settings.POLL_SOCKET_MARGIN) + "s)");
  _on_start();
  for (;;) {
    while (_hold_for_local_switch()) {
    }
    const double cycle_start = _monotonic();
    try {
      if (_cycle) {
        _cycle();
      } else {
        run_once(dispatch);
      }
      backoff = _BACKOFF_START;
      transient_streak = 0;
      _drain_pin_logs();
    } catch (const Interrupted&) {
      _log(" bridge stopping (interrupt)");
      _on_interrupt();
      return;
    } catch (const bot_credentials::CredentialError&) {
      throw;
    } catch (const vardeko::telegram::TransientTelegramError& e) {
      pollstats::record(e.what(), {.log = _log_line});
      _drain_pin_logs();
      if (transient_streak == 0)
        _log(" poll blip after " + fixed2(_monotonic() - cycle_start) + "s: " + e.what() +
             " (transient; retrying quietly)");
      ++transient_streak;
      const double jitter_high = static_cast<double>(std::max<long long>(settings.POLL_JITTER_MS, 0)) / 1000.0;
      _sleep(static_cast<double>(_TRANSIENT_NAP) + _uniform(0.0, jitter_high));
    } catch (const std::exception& e) {
      _log(" cycle error: " + _error_type_name(e) + ": " + e.what() + "; backing off " +
           seconds_text(static_cast<double>(backoff)) + "s");
      _drain_pin_logs();
      _sleep(static_cast<double>(backoff));
      backoff = std::min(backoff * 2, _BACKOFF_MAX);
      transient_streak = 0;
    }
  }
}

}  // namespace vardeko::channels::telegram
