#pragma once
// The bot runner of one Telegram bot profile. It is that bot's message
// processor and the composition root around it: the constructor builds the
// Telegram port, the group roster, the access policy and the long-poll
// ingress, and ties the processor's hooks and the ingress's callbacks to its
// own methods. Nothing runs and nothing is sent until run_forever.
//
// The daemon builds one runner per runnable profile through the channel
// registry (install_runner_maker), on the thread that then runs it; the
// ingress calls every callback on that thread. A runner whose credential was
// replaced is taken out of service for good by retire_credentials.
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vardeko/channels/registry.hpp"
#include "vardeko/channels/telegram/adapter.hpp"
#include "vardeko/channels/telegram/ingress.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/telegram/records.hpp"

namespace vardeko::telegram {
class TelegramClient;
}

namespace vardeko::bridge {

using processor::AuthContext;
using processor::InboundMessage;

// --- module values, fixed the first time they are asked ---------------------------
// The lifetime of a passcode unlock in seconds, and in words.
long long UNLOCK_TTL_SECONDS();
const std::string& UNLOCK_TTL_TEXT();
// The processor's command table with its first row replaced by the "pw" row
// of UNLOCK_TTL_TEXT(); every other row keeps its place.
const processor::CommandRows& BOT_COMMANDS();

// The log writer of the bridge (the processor's _log): the command line, the
// daemon and the local Bot API server management write through it too.
void _log(const std::string& message);

// Texts of the restart hand-off.
inline constexpr std::string_view RESTART_FAILED_TEXT = "\xE2\x9A\xA0\xEF\xB8\x8F Couldn't restart the daemon: ";

// The owner id as it is handed in: a number, or (refused) a truth value or text.
using OwnerIdValue = std::variant<long long, bool, std::string>;

struct BridgeOptions {
  std::string profile{config::DEFAULT_PROFILE};
  // How one agent turn runs and the quick triage; none = the bridge's own.
  std::any agent_run{};
  std::any ack_triage{};
  // Wall-clock seconds; none = the system clock.
  std::function<double()> now{};
  double stagger_s = 0.0;

  // Seams of the runner's surroundings; none = the real ones.
  // Every log line of the runner, its processor and its ingress.
  std::function<void(const std::string&)> log{};
  // The bridge program the restart hand-off starts ("<program> restart").
  std::function<std::string()> vardeko_bin{};
  // The ingress's clock and sleep.
  std::function<double()> monotonic{};
  std::function<void(double)> sleep{};
  // Changes the processor's options before it is built (tests).
  std::function<void(processor::MessageProcessorOptions&)> customize{};
};

class Bridge : public processor::MessageProcessor, public channels::registry::DaemonRunner {
 public:
  // Throws ValueError for an owner id that is not a whole number above 0 and
  // for a malformed profile slug, before anything is built.
  Bridge(std::shared_ptr<vardeko::telegram::TelegramClient> client, const OwnerIdValue& owner_id,
         BridgeOptions options = {});
  ~Bridge() override;

  // --- the poll cycle ---------------------------------------------------------------
  // The ingress's loop with handle_update; returns after an interrupt.
  void run_forever() override;
  // One poll cycle; how many updates had their offsets written.
  long long run_once() override;
  // The start steps of polling (the ingress's on_start).
  void _start_polling();
  // Hands one update to the processor's intake; its outcome label.
  std::string handle_update(const std::variant<vardeko::telegram::Update, InboundMessage>& update);
  // The bracket of one received batch (begin_batch / end_batch).
  void _begin_photo_poll();
  void _end_photo_poll();
  // A reply address for contexts without an inbound message: the user's
  // private chat with this bot.
  channels::base::ChannelAddress _address(const AuthContext& ctx) override;
  // A cut-off turn's notice always goes to the user's private chat.
  std::optional<InboundMessage> _recovery_message(const inflight::InterruptedTurn& record) const override;

  // --- the restart hand-off (after every written offset) -------------------------
  bool _launch_restart_after_offset() override;

  // --- credential switch ------------------------------------------------------------
  // Whether the runner has no work left (asked while polling is held).
  bool _upgrade_idle();
  // Takes the runner out of service; true once every worker thread ended.
  bool retire_credentials() override;
  // The supervisor asks through the runner interface whether the menu is out;
  // the processor keeps the answer.
  std::optional<bool> commands_ready() const override { return processor::MessageProcessor::commands_ready(); }

  // --- views ------------------------------------------------------------------------
  long long owner_id() const { return _owner_id; }
  double stagger_s() const { return _stagger_s; }
  const std::shared_ptr<vardeko::telegram::TelegramClient>& client() const { return _client; }
  channels::telegram::TelegramPollingIngress& ingress() { return *_ingress; }
  bool credential_retired() const { return _credential_retired.load(); }

 protected:
  std::shared_ptr<vardeko::telegram::TelegramClient> _client;
  long long _owner_id = 0;
  double _stagger_s = 0.0;
  std::shared_ptr<channels::telegram::TelegramChannelAdapter> _telegram_port;
  std::unique_ptr<channels::telegram::TelegramPollingIngress> _ingress;
  std::function<std::string()> _vardeko_bin;
  std::function<void(const std::string&)> _log_line;

 private:
  // What the checks let through and the parts built from it, in the order
  // they are made: the port, the roster, the policy.
  struct Prepared;
  explicit Bridge(Prepared prepared);
  static Prepared prepare(std::shared_ptr<vardeko::telegram::TelegramClient> client, const OwnerIdValue& owner_id,
                          BridgeOptions options);
  static processor::MessageProcessorOptions processor_options(Prepared& prepared, Bridge* self);
  // Runs one start step; an error is logged and the next step runs.
  void start_step(const char* name, const std::function<void()>& step);
};

// Lets the channel registry build a Bridge for the "telegram" channel; the
// port maker already installed is kept.
void install_runner_maker();

}  // namespace vardeko::bridge
