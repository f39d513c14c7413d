#pragma once
// The message processor: one per bot profile and channel. This part holds the
// passcode lock as the processor runs it: which lanes are unlocked and until
// when (kept across restarts when the owner allows it), the window in which a
// chat message is taken as the passcode, failure counting with a lockout, the
// /pw and /lock commands, and the gate every private message passes.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vardeko/access/records.hpp"
#include "vardeko/channels/base.hpp"
#include "vardeko/channels/imessage_unlock.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/processor/texts.hpp"

namespace vardeko::processor {

using access::AuthContext;
using access::UserId;
using channels::base::InboundMessage;

// One conversation line: bot profile, user, node, thread and harness; the
// channel name in front on channels other than Telegram.
struct LaneKey {
  std::optional<std::string> channel{};
  std::string profile{};
  UserId user_id{};
  std::string node{};
  std::string thread{};
  std::string harness{};

  auto operator<=>(const LaneKey&) const = default;
  bool operator==(const LaneKey&) const = default;
};

// One user of one bot (and channel): failures count over all their lanes.
struct FailureKey {
  std::optional<std::string> channel{};
  std::string profile{};
  UserId user_id{};

  auto operator<=>(const FailureKey&) const = default;
  bool operator==(const FailureKey&) const = default;
};

// The relock mode ("on" or "off") of an event ("new", "restart",
// "node-switch", "thread-switch") for a bot profile.
using RelockMode = std::function<std::string(std::string_view event, std::string_view profile)>;
// Commands other than /pw and /lock: (message text, message, context) -> label.
using CommandHandler = std::function<std::string(std::string_view, const InboundMessage&, const AuthContext&)>;

struct MessageProcessorOptions {
  std::shared_ptr<channels::base::ChannelPort> port{};
  std::string profile{config::DEFAULT_PROFILE};
  // Seconds since the Unix epoch; none = the wall clock.
  std::function<double()> now{};
  // Unlock lifetime in seconds; none = _unlock_ttl_seconds() now.
  std::optional<long long> unlock_ttl{};
  // The owner chat id of the older single-owner setup, for live access checks.
  std::optional<long long> owner_id{};
  // The runner's log (one line per call); none = standard error.
  std::function<void(const std::string&)> log{};
  // None = the bot's stored relock choices (state::current_relock).
  RelockMode relock{};
  // The iMessage channel's grant store; none = no store file (nothing to
  // grant or withdraw, nobody unlocked there).
  std::shared_ptr<channels::imessage_unlock::UnlockStore> imessage_store{};
  // The node of a lane whose user has chosen none.
  std::string default_node{};
  // The rest of the command table.
  CommandHandler other_commands{};
};

// One passcode attempt: the label prefix of its outcome, and whether it came
// as a plain chat message (a "bare" passcode) rather than with /pw.
struct AttemptOptions {
  std::string label_prefix{"command:pw"};
  bool bare = false;
};

class MessageProcessor {
 public:
  explicit MessageProcessor(MessageProcessorOptions options);

  // --- lanes, sending and logging ---
  LaneKey _current_lane(const AuthContext& ctx, std::optional<std::string> node = {},
                        std::optional<std::string> harness = {}, std::optional<std::string> thread = {}) const;
  LaneKey _namespace_lane(LaneKey lane) const;
  void _send(const AuthContext& ctx, std::string_view text);
  void _log_event(const std::string& text);
  std::string _lock_prompt() const;
  std::string _secret_entry_refusal(const AuthContext& ctx);
  static std::string _command_name(std::string_view text);
  std::string _handle_command(std::string_view text, const InboundMessage& update, const AuthContext& ctx);

  // Publishes the owner menu (the bot's commands and "admin") to the bot's
  // owners and removes it from chats that are no longer owners.
  void _sync_owner_command_scopes(const channels::base::ChannelPort::CommandMenu& bot_commands);

  // --- lane unlock state ---
  bool _passcode_gate_enabled() const;
  bool _lane_unlocked(const AuthContext& ctx);
  // False when the unlock holds in this processor but could not be saved.
  bool _unlock_current_lane(const AuthContext& ctx, std::optional<std::string> revision = {});
  // iMessage: whether the store took the lock. Elsewhere: false when the lock
  // holds in this processor but could not be saved, else none.
  std::optional<bool> _lock_current_lane(const AuthContext& ctx);
  // False when a carried unlock could not be saved.
  bool _carry_unlock_between_harnesses(const AuthContext& ctx, std::string_view from_harness,
                                       std::string_view to_harness);
  bool _carry_unlock_between_nodes(const AuthContext& ctx, std::string_view from_node, std::string_view to_node);
  bool _carry_unlock_between_threads(const AuthContext& ctx, std::string_view from_thread,
                                     std::string_view to_thread);
  // False when the save failed with an operating-system error (logged).
  bool _persist_unlocks();
  void _restore_unlocks();
  std::string _unlocked_notice() const;
  bool _imessage_unlock_operation(const std::function<void(channels::imessage_unlock::UnlockStore&)>& operation);

  // --- unlock attempts, lockout and commands ---
  void _arm_awaiting(const AuthContext& ctx);
  void _disarm_awaiting(const AuthContext& ctx);
  std::string _awaiting_state(const AuthContext& ctx);
  void _notify_locked(const AuthContext& ctx);
  FailureKey _unlock_failure_key(const AuthContext& ctx) const;
  void _record_unlock_failure(const AuthContext& ctx);
  bool _locked_out(const AuthContext& ctx);
  void _reset_unlock_failures(const AuthContext& ctx);
  bool _unlock_attempts_on_record(const AuthContext& ctx);
  bool _delete_unlock_message(const InboundMessage& update);
  std::string _attempt_unlock(const AuthContext& ctx, const InboundMessage& update, std::string_view candidate,
                              const AttemptOptions& options = {});
  std::string _handle_pw(std::string_view text, const InboundMessage& update, const AuthContext& ctx);
  std::string _handle_lock(const AuthContext& ctx);
  // The passcode gate of a private message: an outcome label that ends the
  // message's handling, or none to go on with it.
  std::optional<std::string> _passcode_gate(const InboundMessage& update, const AuthContext& ctx);

  // --- views for the runner and tests ---
  std::optional<double> unlock_expiry(const LaneKey& lane) const;
  std::vector<LaneKey> unlocked_lanes() const;
  std::optional<double> awaiting_since(const LaneKey& lane) const;
  std::optional<UnlockFailure> unlock_failure(const FailureKey& key) const;
  long long unlock_ttl() const { return _unlock_ttl; }
  const std::string& profile() const { return _profile; }
  const std::set<long long>& owner_menu_chats() const { return _owner_menu_chats; }

 private:
  struct UnlockEntry {
    double expires_at = 0.0;
    // The passcode revision the unlock was proved under: a new passcode ends it.
    std::optional<std::string> revision{};
  };
  using UnlockMap = std::vector<std::pair<LaneKey, UnlockEntry>>;  // insertion order

  std::string relock(std::string_view event) const;
  bool is_port(std::string_view name) const;
  bool safe_secret_entry() const;
  bool carry(const LaneKey& from, const LaneKey& to);
  static UnlockMap::iterator find(UnlockMap& map, const LaneKey& lane);

  std::shared_ptr<channels::base::ChannelPort> _port;
  std::string _profile;
  std::function<double()> _now;
  long long _unlock_ttl;
  std::optional<long long> _owner_id;
  std::function<void(const std::string&)> _log;
  RelockMode _relock;
  std::shared_ptr<channels::imessage_unlock::UnlockStore> _imessage_store;
  std::string _default_node;
  CommandHandler _other_commands;

  mutable std::mutex _unlocked_mutex;
  UnlockMap _unlocked;
  std::map<FailureKey, UnlockFailure> _unlock_failures;
  std::map<LaneKey, double> _awaiting;
  std::set<long long> _owner_menu_chats;
};

}  // namespace vardeko::processor
