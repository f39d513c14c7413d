#pragma once
// The message processor: the channel-independent handler of one bot profile's
// chat traffic on one channel. One instance exists per channel runner; the
// Telegram runner and the iMessage runner extend it, hand it their channel
// port, access policy and owner address, and drive it through the public
// operations and the few methods they call from outside.
//
// Start-up, when a runner starts polling. The Telegram runner sets
// _async_harness and then calls, in this order: _ensure_harness_worker,
// _native_monitor_service (and starts the monitor it returns),
// _ensure_photo_collector (only when "photo-batches/<profile>" exists under
// _download_root), _prepare_outbox_root, _discard_stale_steers,
// register_commands, send_startup_beacon and _notify_interrupted_turn. The
// iMessage runner sets _async_harness and calls _ensure_harness_worker,
// _prepare_outbox_root and _discard_stale_steers. Both then hand every
// inbound message to handle_message.
//
// Locks: _turn_lock, _spawn_resolve_lock, _prune_lock, _group_lock and
// _photo_status_lock are plain; _photo_lock is re-entrant. The request
// classifier's capture is per thread (_request_classify_raw).
//
// This part holds the class's declaration, its construction, the passcode
// lock as the processor runs it (lanes unlocked and until when, the window in
// which a chat message is taken as the passcode, failure counting with a
// lockout, /pw and /lock, the gate every private message passes), the owner
// menu, the event log and the per-thread classifier capture.
#include <any>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/clock.hpp"
#include "vardeko/access/records.hpp"
#include "vardeko/channels/base.hpp"
#include "vardeko/channels/imessage_unlock.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/inflight.hpp"
#include "vardeko/turnctl.hpp"
#include "vardeko/processor/commands.hpp"
#include "vardeko/processor/records.hpp"
#include "vardeko/processor/texts.hpp"
#include "vardeko/processor/turn_args.hpp"
#include "vardeko/ack.hpp"
#include "vardeko/botname.hpp"
#include "vardeko/botpic.hpp"
#include "vardeko/voice/media.hpp"

namespace vardeko::processor {

using access::AuthContext;
using access::UserId;
using channels::base::InboundMessage;
using turnctl::TurnControl;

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

// The lane of queued and running turns: user, bot profile, node and thread;
// the channel name in front on channels other than Telegram.
struct QueueLaneKey {
  std::optional<std::string> channel{};
  UserId user_id{};
  std::string profile{};
  std::string node{};
  std::string thread{};

  auto operator<=>(const QueueLaneKey&) const = default;
  bool operator==(const QueueLaneKey&) const = default;
};

// A pending harness sign-in as intake sees it: its flow ("paste" or
// "device") and whether it has shown its opening text with the sign-in link.
struct PendingLoginView {
  std::string flow{};
  bool flushed = false;
  std::any record{};  // handed back to the code consumer unchanged
};

// The handlers that take a message over from intake; each answers the
// outcome label intake returns unchanged. They belong to the answering,
// command, attachment, photo and sign-in parts of the processor, which
// install them; a handler that is missing fails the message loudly.
struct IntakeHandlers {
  using Handler = std::function<std::string(const InboundMessage&, const AuthContext&)>;
  std::function<std::string(std::string_view, const InboundMessage&, const AuthContext&)> handle_photos{};
  Handler handle_group_message{};
  // None when the message is not for a waiting bot picture.
  std::function<std::optional<std::string>(const InboundMessage&, const AuthContext&, std::string_view text,
                                           std::string_view command)>
      take_pic{};
  Handler admit_photo{};
  Handler handle_attachment{};
  // The photo lane key of a context and message, and whether it has an open
  // photo collection; none while no photo collector exists.
  std::function<std::optional<bool>(const InboundMessage&, const AuthContext&)> photo_collection_open{};
  std::function<std::optional<PendingLoginView>(const LaneKey&)> pending_login{};
  std::function<std::string(const AuthContext&)> login_secret_refusal{};
  std::function<std::string(const PendingLoginView&, std::string_view, const InboundMessage&, const AuthContext&)>
      consume_login_code{};
  std::function<std::string(std::string_view, const AuthContext&)> answer{};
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

// The constructor's parameters, in the order a runner passes them, then the
// seams of this part.
struct MessageProcessorOptions {
  // The channel port every reply, file and voice note of this processor goes through.
  std::shared_ptr<channels::base::ChannelPort> port{};
  std::string profile{config::DEFAULT_PROFILE};
  // The channel's access policy that authorizes inbound messages.
  std::shared_ptr<channels::base::ChannelAccessPolicy> policy{};
  // The owner's conversation address, for owner notices.
  std::optional<channels::base::ChannelAddress> owner_address{};
  // The function that runs one agent turn and the quick-acknowledgement
  // triage; their call shapes belong to the turn queue and the quick lane.
  std::any agent_run{};
  std::any ack_triage{};
  // Seconds since the Unix epoch; none = the wall clock.
  std::function<double()> now{};
  // The log line writer; none = _log.
  std::function<void(const std::string&)> log{};
  // The command menu rows.
  std::function<CommandRows()> commands{};
  // The refusal shown while the bridge's own harness program cannot be
  // used, none when it can; none = _vardeko_binary_refusal, asked anew.
  std::function<std::optional<std::string>()> binary_refusal{};
  // Unlock lifetime in seconds; none = _unlock_ttl_seconds() now.
  std::optional<long long> unlock_ttl{};
  // The runner's hook for a restart asked for in the chat.
  std::function<bool(const AuthContext&)> restart_after_ack{};

  // The owner chat id of the older single-owner setup, for live access checks.
  std::optional<long long> owner_id{};
  // None = the bot's stored relock choices (state::current_relock).
  RelockMode relock{};
  // The iMessage channel's grant store; none = no store file (nothing to
  // grant or withdraw, nobody unlocked there).
  std::shared_ptr<channels::imessage_unlock::UnlockStore> imessage_store{};
  // The node of a lane whose user has chosen none.
  std::string default_node{};
  // The rest of the command table.
  CommandHandler other_commands{};
  // Where intake hands messages over.
  IntakeHandlers intake{};
};

// What a native voice note carries besides its bytes.
struct VoiceSend {
  std::string data{};
  std::string operation_id{};
  std::optional<voice_media::VoiceText> spoken{};
  bool remember_context = true;
};

// One passcode attempt: the label prefix of its outcome, and whether it came
// as a plain chat message (a "bare" passcode) rather than with /pw.
struct AttemptOptions {
  std::string label_prefix{"command:pw"};
  bool bare = false;
};

class MessageProcessor {
 public:
  // Above this many characters the queued-start notice shortens its preview
  // of the earlier message.
  static constexpr long long QUEUED_START_PREVIEW = 60;

  explicit MessageProcessor(MessageProcessorOptions options);
  virtual ~MessageProcessor() = default;
  MessageProcessor(const MessageProcessor&) = delete;
  MessageProcessor& operator=(const MessageProcessor&) = delete;

  // --- public operations -------------------------------------------------------
  // Intake of one inbound message; its outcome label.
  std::string handle_message(const InboundMessage& update);
  void register_commands();
  void shutdown_photos();
  void send_startup_beacon();

  // --- called by the runners, the agent-run monitor and the model commands ---
  std::optional<AuthContext> _authorize_message(const InboundMessage& message);
  bool _live_context(const AuthContext& ctx);
  void _revoke_running_access();
  std::filesystem::path _download_root() const;
  static InboundMessage _synthetic_message(const channels::base::ChannelAddress& address);
  std::string _lane_node(const AuthContext& ctx) const;
  void _ensure_photo_collector();
  void _prepare_outbox_root();
  void _discard_stale_steers();
  void _ensure_harness_worker();
  void _notify_interrupted_turn();

  // --- the request classifier's capture of the calling thread ---------------
  // None on a thread that never set it; setting it changes no other thread's.
  Json _request_classify_raw() const;
  void _request_classify_raw(Json raw);

  // --- storage roots and transfer caps ---
  std::filesystem::path _outbox_root() const;
  long long _upload_cap() const;
  long long _download_cap() const;
  long long _outbox_total_cap() const;

  // --- construction helpers ---
  bool _valid_address(const channels::base::ChannelAddress& address) const;
  CommandRows _command_metadata() const;

  // --- authorization and live access ---
  bool _context_matches(const AuthContext& ctx, const InboundMessage& message) const;
  std::string _deny_reason(const InboundMessage& message);
  virtual channels::base::ChannelAddress _address(const AuthContext& ctx);
  std::unique_ptr<channels::base::ScopedGuard> _delivery_transaction();
  // Runs the launch check on entry; the guard then holds nothing.
  std::unique_ptr<channels::base::ScopedGuard> _access_launch_guard(const AuthContext& ctx,
                                                                     const std::shared_ptr<TurnControl>& control = {});

  // --- lanes ---
  QueueLaneKey _queue_lane(const AuthContext& ctx, std::string_view node,
                           std::optional<std::string> thread = {}) const;
  QueueLaneKey _running_lane(const RunningTurn& turn) const;
  std::string _lane_default_node(const AuthContext& ctx) const;
  state::Principal _addons_principal(const AuthContext& ctx) const;

  // --- synthetic messages and restarts ---
  void _check_proactive() const;
  virtual std::optional<InboundMessage> _recovery_message(const inflight::InterruptedTurn& marker) const;
  virtual bool _launch_restart_after_offset();

  // --- sending, activity and menus ---
  std::optional<channels::base::ChannelPort::DeliveryResult> _send_media(const AuthContext& ctx,
                                                                          const std::filesystem::path& path,
                                                                          const std::optional<std::string>& data);
  std::any _send_voice(const AuthContext& ctx, const std::filesystem::path& path, const VoiceSend& voice);
  bool _relay_progress(const AuthContext& ctx, std::string_view note);
  std::function<void(const std::string&)> _local_copy_notice(const AuthContext& ctx);
  void _activity_once(const AuthContext& ctx);
  std::unique_ptr<channels::base::ScopedGuard> _typing(const AuthContext& ctx);
  void _refresh_command_menu();
  std::optional<long long> _bound_owner_id() const;
  std::optional<std::string> _binary_warning() const;
  std::optional<bool> commands_ready() const { return _commands_ready; }
  const std::optional<std::string>& menu_access_revision() const { return _menu_access_revision; }

  // --- lanes, sending and logging ---
  LaneKey _current_lane(const AuthContext& ctx, std::optional<std::string> node = {},
                        std::optional<std::string> harness = {}, std::optional<std::string> thread = {}) const;
  LaneKey _namespace_lane(LaneKey lane) const;
  std::optional<channels::base::ChannelPort::DeliveryResult> _send(const AuthContext& ctx, std::string_view text);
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

  // --- answering, queue and turn: the steps that call one another ----------
  // Each is virtual so a runner (or a test) can stand in for one step.
  // Answering a message; its outcome label.
  virtual std::string _answer(std::string_view text, const AuthContext& ctx, const AnswerOptions& options = {});
  virtual Routing _resolve_routing(const AuthContext& ctx);
  // Hands one job to the turn queue: "dispatched:harness" when queued, else the job's own label.
  virtual std::string _submit_harness(std::function<std::string()> job);
  // The dials read for a message, or a refusal label already sent.
  virtual std::variant<SpawnDials, std::string> _read_spawn_dials(const AuthContext& ctx,
                                                                  const std::optional<std::string>& seat_ref = {});
  virtual SpawnSignature _spawn_signature(const AuthContext& ctx);
  // The settled launch of a turn, or a refusal label already sent.
  virtual std::variant<SpawnLaunch, std::string> _finalize_spawn(const AuthContext& ctx, std::string_view text,
                                                                 const SpawnDials& dials,
                                                                 const FinalizeOptions& options);
  virtual std::string _pick_orv_toolset(std::string_view text, const AuthContext& ctx, std::string_view harness,
                                        std::string_view active, std::string_view lane_thread);
  // The quick-acknowledgement verdict and whether the instant "On it." was sent.
  virtual std::pair<ack::TriageResult, bool> _fast_lane_with_watchdog(std::string_view text, const AuthContext& ctx,
                                                                      const FastLaneOptions& options = {});
  virtual Admission _admission_snapshot(const AuthContext& ctx);
  virtual std::optional<long long> _lane_context_percent(const AuthContext& ctx);
  virtual void _emit_context_warn(const AuthContext& ctx, std::string_view node,
                                  const std::optional<std::string>& thread, std::string_view harness,
                                  std::optional<long long> percent);
  virtual void _emit_session_size_warn(const AuthContext& ctx, std::string_view node,
                                       const std::optional<std::string>& thread, std::string_view harness);
  virtual bool _ack_context_active(const AuthContext& ctx);
  virtual void _clear_concierge_lane(const AuthContext& ctx, std::string_view node,
                                     const std::optional<std::string>& thread,
                                     const std::optional<std::string>& harness = {});
  virtual void _trim_lane_images(const AuthContext& ctx, std::string_view active, std::string_view harness,
                                 const std::optional<std::string>& thread, const std::string& working_dir);
  // Runs one queued turn; its outcome label.
  virtual std::string _run_harness_turn(std::string_view text, const AuthContext& ctx, const TurnArgs& args);
  // One pass of the turn loop: the agent turn from its start to its outcome label.
  virtual std::string _run_turn_inner(std::string_view text, const AuthContext& ctx, const TurnArgs& args);
  // (owner text, request block); never raises.
  virtual std::pair<std::string, std::string> _with_request_router(const std::optional<std::string>& text,
                                                                    const RouterOptions& options);
  virtual void _send_qim_selection(const AuthContext& ctx, const std::any& pick);
  virtual void _send_decision_notice(const AuthContext& ctx, const std::optional<std::string>& line);
  virtual void _file_owner_turn(std::string_view text, const AuthContext& ctx, std::string_view node_id,
                                const std::optional<std::string>& tarnix_home, std::string_view conversation);

  // --- bot name and picture commands ---
  // /bot rename and /name; `command` is "bot" or "name".
  std::string _handle_bot_rename(std::string_view text, const AuthContext& ctx, std::string_view command);
  void _audit_rename(const AuthContext& ctx, std::string_view outcome, const std::optional<std::string>& prior,
                     const std::optional<std::string>& attempt, std::string_view detail = {});
  // The pending-picture step of intake: a label that ends the message, or
  // none to go on with it. `text` is stripped, `command` its command word.
  std::optional<std::string> _take_pic(const InboundMessage& update, const AuthContext& ctx, std::string_view text,
                                       std::string_view command);
  std::string _handle_pic(const InboundMessage& update, const AuthContext& ctx);
  std::string _apply_pic(const InboundMessage& update, const AuthContext& ctx,
                         const channels::base::AttachmentRef& attachment);
  std::string _pic_usage(const AuthContext& ctx);
  std::string _pic_album(const AuthContext& ctx, const InboundMessage& update);
  std::optional<botpic::WaitKey> _pic_album_token(const InboundMessage& update) const;
  void _remember_pic_album(const InboundMessage& update);
  void _drop_open_pic_album(const InboundMessage& update);
  void _discard_pic_file(const std::filesystem::path& path);
  void _audit_pic(const AuthContext& ctx, std::string_view outcome, std::string_view detail = {});
  botpic::WaitKey _pic_key(const AuthContext& ctx);

  // --- views for the runner and tests ---
  std::optional<double> unlock_expiry(const LaneKey& lane) const;
  std::vector<LaneKey> unlocked_lanes() const;
  std::optional<double> awaiting_since(const LaneKey& lane) const;
  std::optional<UnlockFailure> unlock_failure(const FailureKey& key) const;
  long long unlock_ttl() const { return _unlock_ttl; }
  const std::string& profile() const { return _profile; }
  const std::set<long long>& owner_menu_chats() const { return _owner_menu_chats; }
  const std::optional<channels::base::ChannelAddress>& owner_address() const { return _owner_address; }
  std::optional<std::string> binary_refusal() const { return _binary_refusal(); }

 protected:
  // Turns run through the harness worker (set by the runners at start-up).
  std::atomic<bool> _async_harness{false};
  // The turn running now, with its lock.
  std::mutex _turn_lock;
  std::mutex _spawn_resolve_lock;
  std::optional<RunningTurn> _running_turn{};
  long long _turn_steer_count = 0;
  std::optional<std::thread> _harness_worker{};
  std::mutex _prune_lock;
  std::mutex _group_lock;
  std::recursive_mutex _photo_lock;
  platform::Event _photo_events_stop;
  std::mutex _photo_status_lock;
  // The running turn's context and stop handle, and the voice-note reply now
  // being made with its lane and cancel signal; all under _turn_lock.
  std::optional<AuthContext> _running_context{};
  std::shared_ptr<TurnControl> _turn_control{};
  std::optional<AuthContext> _voice_context{};
  std::optional<std::pair<QueueLaneKey, std::shared_ptr<platform::Event>>> _voice_active{};
  // Set once the runner retired this bot's credential; never cleared.
  std::atomic<bool> _credential_retired{false};
  // A chat-requested restart waiting until its update's offset is written.
  std::optional<AuthContext> _restart_after_offset{};
  IntakeHandlers _intake{};
  // --- bot name and picture commands ---
  // One lock per bot profile, shared by the rename and picture commands.
  botname::RenameGate _rename_gate;
  botpic::PicWaits _pic_waits;
  // Albums refused for /pic, oldest first; at most 32.
  std::vector<botpic::WaitKey> _pic_albums{};
  // Discards the photo collector's open batch of the message's album; none
  // while no photo collector exists.
  std::function<void(const InboundMessage&)> _discard_open_photo_album{};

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
  std::shared_ptr<channels::base::ChannelAccessPolicy> _policy;
  std::optional<channels::base::ChannelAddress> _owner_address;
  std::any _agent_run;
  std::any _ack_triage;
  std::function<double()> _now;
  std::function<void(const std::string&)> _log_message;
  std::function<CommandRows()> _commands;
  std::function<std::optional<std::string>()> _binary_refusal;
  long long _unlock_ttl;
  std::function<bool(const AuthContext&)> _restart_callback;
  std::optional<long long> _owner_id;
  RelockMode _relock;
  std::shared_ptr<channels::imessage_unlock::UnlockStore> _imessage_store;
  std::string _default_node;
  CommandHandler _other_commands;
  // Keys this processor's slot in each thread's classifier captures; never
  // reused, so a thread never sees the capture of an earlier processor.
  const std::uint64_t _instance_id;

  mutable std::mutex _unlocked_mutex;
  UnlockMap _unlocked;
  std::map<FailureKey, UnlockFailure> _unlock_failures;
  std::map<LaneKey, double> _awaiting;
  std::set<long long> _owner_menu_chats;
  std::optional<bool> _commands_ready{};
  std::optional<std::string> _menu_access_revision{};
  mutable std::mutex _lane_defaults_mutex;
  mutable std::map<FailureKey, std::string> _lane_defaults;

  std::string _handle_message_inner(const InboundMessage& update);
};

// The processor's log writer when it is given none: one line on standard
// error, "[vardeko] ", the local time with its UTC offset to the second, a
// blank and the message with bot tokens masked.
void _log(const std::string& message);

}  // namespace vardeko::processor
