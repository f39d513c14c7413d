#pragma once
// The long-poll ingress of one Telegram bot: every chat message of the bot
// enters the system through it. One poll cycle checks the bot's credential,
// registers with user discovery, long-polls getUpdates from the stored offset
// and hands the updates, one at a time, to the dispatch callback, writing
// each handled update's id as the stored offset. The run loop repeats cycles,
// retrying transient failures quietly and backing off after others.
//
// The ingress runs on its bot runner's thread and calls every callback there;
// only the pause watcher of a batch runs beside it. All timing goes through
// the injected clock, sleep and random source.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/channels/base.hpp"
#include "vardeko/channels/telegram/definitions.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/profiles/profiles.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/telegram/records.hpp"

namespace vardeko::telegram {
class TelegramClient;
}

namespace vardeko::channels::telegram {

inline constexpr std::string_view CONFLICT_MESSAGE =
    " getUpdates conflict: this bot is already in use by another consumer. Create a new bot with @BotFather for "
    "this Mac user.";
// The pause watcher thread of a batch is this plus the profile slug.
inline constexpr std::string_view PAUSE_THREAD_PREFIX = "vardeko-poll-pause-";

// Ends the poll loop: the bot's profile was removed or disabled, or its
// credential changed since the loop's first cycle. Code "unavailable", like
// any credential refusal, but the text names the cause.
class IngressCredentialError : public bot_credentials::CredentialError {
 public:
  explicit IngressCredentialError(std::string message)
      : CredentialError("unavailable"), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

struct IngressOptions {
  std::string profile{config::DEFAULT_PROFILE};
  // Receives every log line; required.
  std::function<void(const std::string&)> log{};
  // Asked after each update's offset is written; true ends the batch there.
  std::function<bool()> after_offset{};
  std::function<void()> begin_batch{};
  std::function<void()> end_batch{};
  std::function<void()> on_start{};
  std::function<void()> on_interrupt{};
  // When given, each cycle of the run loop calls it instead of run_once.
  std::function<long long()> cycle{};
  // Monotonic seconds and a blocking sleep; the machine's when unset.
  std::function<double()> monotonic{};
  std::function<void(double)> sleep{};
  double stagger_s = 0.0;  // wait before the first cycle; below 0 counts as 0
  std::optional<long long> owner_id{};  // handed to user discovery
  // Called at the start of each poll and of each batch.
  std::function<void()> before_poll{};
  // Asked while a local-server switch holds polling.
  std::function<bool()> drain_idle{};
  // A uniform random number between the two bounds (the blip jitter);
  // a seeded generator when unset.
  std::function<double(double, double)> uniform{};
};

class TelegramPollingIngress : public base::IngressDriver {
 public:
  // Throws ValueError when `options.log` is missing.
  TelegramPollingIngress(std::shared_ptr<vardeko::telegram::TelegramClient> client, IngressOptions options);

  // One poll cycle; how many updates had their offset written.
  long long run_once(const base::Dispatch& dispatch) override;
  // Cycles until an interrupt (returns) or a credential refusal (throws it).
  void run_forever(const base::Dispatch& dispatch) override;

  // Handles the updates of one successful poll: `offset` is the stored
  // offset read before the poll, `poll_start` the clock before it.
  long long _run_received_batch(const base::Dispatch& dispatch, std::optional<long long> offset,
                                const std::vector<vardeko::telegram::Update>& updates, double poll_start);

  // Calls `method`; any ordinary failure is logged as "<slug> user discovery
  // unavailable" and gives none.
  template <class F>
  auto _discovery(F&& method) -> std::optional<decltype(method())>;

  // True while a switch of the local Bot API server holds polling (it waits
  // 0.2 s itself); false after re-pointing the client at the profile's base.
  bool _hold_for_local_switch();
  // Acknowledges a standing pause request.
  void _acknowledge_poll_pause();
  // Re-points the client at the profile's current API base.
  void _retarget_client();
  // Writes the network fallback's queued lines.
  void _drain_pin_logs();
  // Feeds a failed poll to the outage watch and writes its lines.
  void _note_poll_failure();

  // The credential binding seen at the first cycle.
  struct CredentialBinding {
    std::optional<std::string> credential_id{};
    std::optional<profiles::JsonValue> credential{};
    std::optional<std::string> generation{};
    bool operator==(const CredentialBinding&) const = default;
  };

  const std::string& profile() const { return _profile; }
  double stagger_s() const { return _stagger_s; }
  bool discovery_registered() const { return _discovery_registered; }
  const std::optional<std::string>& discovery_generation() const { return _discovery_generation; }
  const std::optional<CredentialBinding>& credential_binding() const { return _credential_binding; }

 private:
  void _log(const std::string& message) const { _log_line(_profile + message); }
  profiles::Profile _gate();

  std::shared_ptr<vardeko::telegram::TelegramClient> _client;
  std::string _profile;
  std::function<void(const std::string&)> _log_line;
  std::function<bool()> _after_offset;
  std::function<void()> _begin_batch, _end_batch, _on_start, _on_interrupt;
  std::function<long long()> _cycle;
  std::function<double()> _monotonic;
  std::function<void(double)> _sleep;
  double _stagger_s;
  std::optional<long long> _owner_id;
  std::function<void()> _before_poll;
  std::function<bool()> _drain_idle;
  std::function<double(double, double)> _uniform;
  bool _discovery_registered = false;
  std::optional<std::string> _discovery_generation{};
  std::optional<CredentialBinding> _credential_binding{};
};

// The fixed name of an error's type in log lines ("TelegramError",
// "ProfileError", ...): its class name without namespaces.
std::string _error_type_name(const std::exception& error);

template <class F>
auto TelegramPollingIngress::_discovery(F&& method) -> std::optional<decltype(method())> {
  try {
    return method();
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception&) {
    _log(" user discovery unavailable");
    return std::nullopt;
  }
}

}  // namespace vardeko::channels::telegram
