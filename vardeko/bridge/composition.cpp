// The runner's construction: the checks of its owner and profile, the parts
// it builds and every callback it hands to the processor and the ingress.
#include <utility>

#include "vardeko/access/records.hpp"
#include "vardeko/bridge/bridge.hpp"
#include "vardeko/channels/telegram/policy.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/group_roster.hpp"
#include "vardeko/harness_auth.hpp"
#include "vardeko/processor/commands.hpp"
#include "vardeko/processor/status.hpp"
#include "vardeko/processor/texts.hpp"
#include "vardeko/steer/files.hpp"
#include "vardeko/telegram/client.hpp"

namespace vardeko::bridge {
namespace {

// The value as the error shows it: numbers plainly, truth values as words,
// texts quoted.
std::string debug_form(const OwnerIdValue& value) {
  if (const auto* number = std::get_if<long long>(&value)) return std::to_string(*number);
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "True" : "False";
  const std::string& text = std::get<std::string>(value);
  char quote = (text.find('\'') != std::string::npos && text.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, quote);
  for (char c : text) {
    if (c == '\\' || c == quote) out += '\\';
    out += c;
  }
  out += quote;
  return out;
}

long long checked_owner(const OwnerIdValue& value) {
  const auto* number = std::get_if<long long>(&value);
  if (!number || *number <= 0) {
    throw ValueError("owner_id must be a positive private-chat id (got " + debug_form(value) +
                     "); run: vardeko auth claim");
  }
  return *number;
}

}  // namespace

// --- module values ----------------------------------------------------------------------

long long UNLOCK_TTL_SECONDS() { return processor::UNLOCK_TTL_SECONDS(); }

const std::string& UNLOCK_TTL_TEXT() { return processor::UNLOCK_TTL_TEXT(); }

const processor::CommandRows& BOT_COMMANDS() {
  static const processor::CommandRows rows = [] {
    processor::CommandRows table = processor::BOT_COMMANDS();
    std::pair<std::string, std::string> pw{"pw", processor::_pw_command_description(UNLOCK_TTL_TEXT())};
    if (table.empty()) {
      table.push_back(std::move(pw));
    } else {
      table.front() = std::move(pw);
    }
    return table;
  }();
  return rows;
}

void _log(const std::string& message) { processor::_log(message); }

// --- construction -----------------------------------------------------------------------

struct Bridge::Prepared {
  std::shared_ptr<vardeko::telegram::TelegramClient> client{};
  long long owner_id = 0;
  BridgeOptions options{};
  std::shared_ptr<channels::telegram::TelegramChannelAdapter> port{};
  std::shared_ptr<group_roster::TelegramRoster> roster{};
  std::shared_ptr<channels::telegram::TelegramAccessPolicy> policy{};
};

Bridge::Prepared Bridge::prepare(std::shared_ptr<vardeko::telegram::TelegramClient> client,
                                 const OwnerIdValue& owner_id, BridgeOptions options) {
  Prepared prepared;
  prepared.owner_id = checked_owner(owner_id);
  auto slug = access::validate_slug(options.profile, {.label = "Profile"});
  if (!slug.ok) throw ValueError(slug.message);
  if (options.stagger_s < 0.0 || options.stagger_s != options.stagger_s) options.stagger_s = 0.0;
  prepared.client = std::move(client);
  prepared.options = std::move(options);
  prepared.port = std::make_shared<channels::telegram::TelegramChannelAdapter>(prepared.client,
                                                                               prepared.options.profile);
  prepared.roster = std::make_shared<group_roster::TelegramRoster>(prepared.client);
  prepared.policy = std::make_shared<channels::telegram::TelegramAccessPolicy>(
      prepared.owner_id,
      channels::telegram::AccessPolicyOptions{.profile = prepared.options.profile, .roster = prepared.roster});
  return prepared;
}

processor::MessageProcessorOptions Bridge::processor_options(Prepared& prepared, Bridge* self) {
  const std::string owner_text = std::to_string(prepared.owner_id);
  auto log = prepared.options.log;
  processor::MessageProcessorOptions options{
      .port = prepared.port,
      .profile = prepared.options.profile,
      .policy = prepared.policy,
      .owner_address = channels::base::ChannelAddress{.channel = "telegram",
                                                      .profile = prepared.options.profile,
                                                      .conversation_id = owner_text,
                                                      .actor_id = owner_text,
                                                      .conversation_kind = "private"},
      .agent_run = prepared.options.agent_run,
      .ack_triage = prepared.options.ack_triage,
      .now = prepared.options.now,
      .log = [log](const std::string& line) { log ? log(line) : _log(line); },
      .commands = [] { return BOT_COMMANDS(); },
      .binary_refusal = [] { return processor::_vardeko_binary_refusal(); },
      .unlock_ttl = UNLOCK_TTL_SECONDS(),
      .restart_after_ack = [self](const AuthContext&) { return self->_launch_restart_after_offset(); },
      .owner_id = prepared.owner_id,
  };
  if (prepared.options.customize) prepared.options.customize(options);
  return options;
}

Bridge::Bridge(std::shared_ptr<vardeko::telegram::TelegramClient> client, const OwnerIdValue& owner_id,
               BridgeOptions options)
    : Bridge(prepare(std::move(client), owner_id, std::move(options))) {}

Bridge::Bridge(Prepared prepared)
    : MessageProcessor(processor_options(prepared, this)),
      _client(prepared.client),
      _owner_id(prepared.owner_id),
      _stagger_s(prepared.options.stagger_s),
      _telegram_port(prepared.port) {
  auto log = prepared.options.log;
  _log_line = [log](const std::string& line) { log ? log(line) : _log(line); };
  _vardeko_bin = prepared.options.vardeko_bin ? prepared.options.vardeko_bin
                                              : std::function<std::string()>([] { return steer::vardeko_bin(); });
  _ingress = std::make_unique<channels::telegram::TelegramPollingIngress>(
      _client,
      channels::telegram::IngressOptions{
          .profile = profile(),
          .log = [this](const std::string& line) { _log_line(line); },
          .after_offset = [this] { return _launch_restart_after_offset(); },
          .begin_batch = [this] { _begin_photo_poll(); },
          .end_batch = [this] { _end_photo_poll(); },
          .on_start = [this] { _start_polling(); },
          .on_interrupt =
              [this] {
                shutdown_photos();
                harness_auth::shutdown();
              },
          .cycle = [this] { return run_once(); },
          .monotonic = prepared.options.monotonic,
          .sleep = prepared.options.sleep,
          .stagger_s = _stagger_s,
          .owner_id = _owner_id,
          .before_poll = [this] { _revoke_running_access(); },
          .drain_idle = [this] { return _upgrade_idle(); },
      });
}

// The group timers run flushes that call back into this runner; they end
// while it is still whole.
Bridge::~Bridge() { shutdown_group_timers(); }

// --- the registry's Telegram runner ----------------------------------------------------

void install_runner_maker() {
  channels::registry::TelegramMakers current = channels::registry::install_telegram_makers({});
  current.daemon = [](const channels::registry::Client& client, long long owner_id, std::string_view profile,
                      const channels::registry::DaemonOptions& options)
      -> std::unique_ptr<channels::registry::DaemonRunner> {
    return std::make_unique<Bridge>(client, owner_id,
                                    BridgeOptions{.profile = std::string(profile), .stagger_s = options.stagger_s});
  };
  channels::registry::install_telegram_makers(std::move(current));
}

namespace {
// The registry builds runners as soon as the runner is part of the program.
[[maybe_unused]] const bool _runner_maker_installed = (install_runner_maker(), true);
}  // namespace

}  // namespace vardeko::bridge
