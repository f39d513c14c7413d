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
#include "vardeko/convlog.hpp"
#include "vardeko/decision_notice.hpp"
#include "vardeko/orv_routes/catalog.hpp"
#include "vardeko/inflight.hpp"
#include "vardeko/sessionkill.hpp"
#include "vardeko/turnctl.hpp"
#include "vardeko/processor/commands.hpp"
#include "vardeko/processor/records.hpp"
#include "vardeko/processor/texts.hpp"
#include "vardeko/processor/turn_args.hpp"
#include "vardeko/processor/turn_run.hpp"
#include "vardeko/ack.hpp"
#include "vardeko/photo_batches/collector.hpp"
#include "vardeko/request_router_host.hpp"
#include "vardeko/external_delivery/admission.hpp"
#include "vardeko/botname.hpp"
#include "vardeko/botpic.hpp"
#include "vardeko/group_chime.hpp"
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
  // Stops the turn worker: a job already running finishes first.
  virtual ~MessageProcessor();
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

  // --- turn runner, turn loop, router wrapper, start-up and post-turn notices ---
  std::string _run_harness_turn_inner(std::string_view text, const AuthContext& ctx, const TurnArgs& args);
  // Runs the message's turn, then a follow-up turn for each batch of steering
  // messages left when a turn ends; the last outcome label.
  virtual std::string _harness_turn_loop(std::string_view text, const AuthContext& ctx, TurnArgs args);
  // Unsolicited delivery of a text to the bot's owner.
  std::optional<channels::base::ChannelPort::DeliveryResult> _send_owner_text(std::string_view text);
  // "the active node" when the context may not see the node's name, else the name in single quotes.
  virtual std::string _node_label(const AuthContext& ctx, std::string_view node);
  // Whether the profile's voice settings keep the audio of voice notes.
  virtual bool _voice_files_kept();
  // Deletes a turn's attachment inside the download folder unless it is to be kept.
  virtual void _cleanup_attachment(const std::optional<std::string>& path, bool retain);
  // The request router host's classification of one turn: (owner text, outcome).
  virtual std::pair<std::optional<std::string>, Json> _router_prepend(const std::optional<std::string>& text,
                                                                      const request_router_host::PrependOptions& options);
  // --- fast lane, external delivery admission, warnings, lane memory, image trimming ---
  // How the processor reads a lane's stored agent session. Each member may be
  // empty: the session then counts as not measurable (no percentage, no
  // size, nothing to trim).
  using SessionMeasure = std::function<std::optional<long long>(
      const std::string& harness, const std::optional<std::string>& session_id,
      const std::optional<std::filesystem::path>& cwd)>;
  struct ContextMeter {
    // The lane's working folder; empty = the active node's folder when it exists.
    std::function<std::optional<std::filesystem::path>(const AuthContext& ctx)> working_dir{};
    // The context window's fill, 0 to 100, or none.
    std::function<std::optional<long long>(const std::string& harness, const std::optional<std::string>& session_id,
                                           const std::optional<std::filesystem::path>& cwd,
                                           const std::optional<nlohmann::ordered_json>& usage,
                                           const std::optional<std::string>& model)>
        percent{};
    SessionMeasure session_size_bytes{};
    SessionMeasure session_image_bytes{};
    std::function<bool(const std::string& harness, const std::optional<std::string>& session_id,
                       const std::optional<std::filesystem::path>& cwd)>
        image_trim_pending{};
    // The number of images taken out.
    std::function<long long(const std::string& harness, const std::optional<std::string>& session_id,
                            const std::optional<std::filesystem::path>& cwd)>
        trim_session_images{};
  };

  static constexpr std::string_view ADMISSION_WARNING =
      "\xE2\x9A\xA0\xEF\xB8\x8F Latest external delivery context was unavailable. I will continue without it.";
  static constexpr std::string_view ADMISSION_RECOVERY_WARNING =
      "\xE2\x9A\xA0\xEF\xB8\x8F Latest external delivery context was unreadable. Run `vardeko delivery clear "
      "--all` to clear the saved data. I will continue without it.";

  // One run of the quick triage; never fails with the triage's own error.
  ack::TriageResult _fast_lane(std::string_view text, const AuthContext& ctx, const FastLaneOptions& options = {},
                               const ack::LaunchGuard& launch_guard = {});
  // The snapshot and the diagnostic log line; tells the user nothing.
  std::pair<Admission, std::optional<std::string>> _capture_admission_snapshot(const AuthContext& ctx);
  void _report_admission_snapshot(const AuthContext& ctx, const Admission& snapshot,
                                  const std::optional<std::string>& diagnostic_log);
  static std::optional<external_delivery::ReplyInfo> _reply_info(const InboundMessage& message);
  void _forget_external_delivery(const InboundMessage& message);
  // Whether the port tells out-of-turn delivery destinations (Telegram's does).
  virtual bool _port_has_delivery_destination() const;
  // The port's out-of-turn delivery destination of a message; the outer none
  // when the port has no such operation.
  virtual std::optional<std::optional<external_delivery::Destination>> _port_delivery_destination(
      const InboundMessage& message);
  // The record with the voice parts kept that belong to the lane.
  virtual std::optional<external_delivery::DeliveryRecord> _scope_voice_record(
      const external_delivery::Destination& destination, const external_delivery::DeliveryRecord& record,
      std::string_view node, std::string_view thread);
  // The folder of the user's active node when it exists here.
  std::optional<std::filesystem::path> _lane_working_dir(const AuthContext& ctx);
  // none = the context meter's session size.
  std::optional<long long> _lane_session_size(const AuthContext& ctx, const SessionMeasure& measure = {});
  // Lane memory keys: the cheap key has an empty harness.
  LaneKey _cheap_key(const AuthContext& ctx, std::string_view node, const std::optional<std::string>& thread) const;
  LaneKey _mark_key(const AuthContext& ctx, std::string_view node, const std::optional<std::string>& thread,
                    std::string_view harness) const;
  bool last_cheap(const LaneKey& cheap_key) const;
  void set_last_cheap(const LaneKey& cheap_key, bool cheap);
  std::string last_owner(const LaneKey& cheap_key) const;
  void set_last_owner(const LaneKey& cheap_key, std::string text);
  std::optional<ack::Marks> context_marks(const LaneKey& mark_key) const;
  std::optional<ack::Marks> size_marks(const LaneKey& mark_key) const;
  // --- spawn dials and orv route dials ---
  // What _effort_for_spawn takes besides the text and the context.
  struct EffortForSpawnOptions {
    std::string harness{};
    std::vector<std::string> valid_levels{};
    bool auto_effort = false;
    std::optional<std::string> attachment_kind{};
    bool has_attachment = false;
    std::vector<std::string> valid_models{};
    bool auto_model = false;
    std::string active{};
    std::string thread{};
    std::optional<std::filesystem::path> working_dir{};
    bool slash_origin = false;
  };
  // The effort and model an ordinary turn launches with, the intake note, the
  // effort router's selection (empty when none) and the classifier capture.
  struct EffortDecision {
    std::string effort{};
    std::string model{};
    std::optional<std::string> intake_note{};
    std::any qim_pick{};
    std::optional<SpawnClassify> classify{};
  };
  virtual EffortDecision _effort_for_spawn(std::string_view text, const AuthContext& ctx,
                                           const EffortForSpawnOptions& options);
  struct OrvDialsOptions {
    std::optional<std::filesystem::path> working_dir{};
    bool slash_origin = false;
    std::optional<std::string> stored_text{};
  };
  // The effort and model one turn on the route launches with; RouteError
  // when the route refuses the saved or the settled dials.
  virtual OrvDials _orv_route_dials_for_spawn(std::string_view text, const AuthContext& ctx,
                                              const orv_routes::Route& r, std::string_view model,
                                              std::string_view effort, std::string_view active,
                                              std::string_view thread, const OrvDialsOptions& options);
  // Whether a decision model is assigned to "route.effort" for the context; false on any error.
  virtual bool _route_effort_assigned(const AuthContext& ctx);
  // The decision details of the launch being settled (none between settlements).
  std::shared_ptr<const nlohmann::ordered_json> spawn_decision_meta() const { return _spawn_decision_meta; }
  // --- answering, steering and the turn queue ---
  // None when the user may work in the node and thread, else the refusal label
  // after its text went to the chat.
  std::optional<std::string> _check_lane_access(const AuthContext& ctx, std::string_view active,
                                                const std::optional<std::string>& thread);
  // "steered", "dropped:revoked", or none when the message needs a turn of its own.
  std::optional<std::string> _try_steer(std::string_view text, const AuthContext& ctx, std::string_view active,
                                        const std::optional<std::string>& thread, const Admission& admission);
  std::string _steer_text(std::string_view text, const Admission& admission);
  // The worker thread's body; returns after it took the stop marker.
  void _harness_loop();
  bool _on_harness_worker() const;
  // Retirement: drops every waiting job (each undoes its lane's pending count,
  // releases its photo batch and is logged), puts the stop marker and waits
  // up to `wait_seconds` for the worker. Returns the messages of the dropped
  // turn jobs so the runner can offer them again.
  std::vector<std::pair<AuthContext, std::string>> _retire_harness_queue(double wait_seconds = 5.0);
  // Queue elements put and not yet marked done (the runner's idle test).
  long long harness_unfinished() const;
  // The turn job of one answered message (harness_job.hpp): the job made for
  // the queue, its inner steps and its wrapper that releases the photo batch.
  struct QueuedTurn;
  std::function<std::string()> _make_harness_job(std::shared_ptr<const QueuedTurn> job);
  std::string _harness_job_inner(const QueuedTurn& job);
  std::string _harness_job(const QueuedTurn& job);
  // Services of the neighbouring parts the answering step and its job use.
  virtual std::optional<std::string> _settings_repair();
  virtual std::map<std::string, std::string> _turn_meta(const AuthContext& ctx, std::string_view active,
                                                       std::string_view harness,
                                                       const std::optional<std::string>& thread);
  virtual std::function<void()> _session_cancel_callback(const QueueLaneKey& lane, long long job_gen);
  virtual void _flush_retired(const AuthContext& ctx, const std::vector<std::string>& only);
  virtual void _announce_queued_start(const AuthContext& ctx, std::string_view text);
  // Whether a photo batch may still start its turn (its context found again
  // and its gate passed), and its release through the photo collector.
  virtual bool _photo_batch_may_start(const std::any& batch);
  virtual void _release_photo_batch(const std::any& batch);
  // The quick-acknowledgement memory of a lane (its cheap key).
  virtual bool _last_cheap_for(const AuthContext& ctx, std::string_view node, const std::string& thread);
  virtual void _set_last_cheap(const AuthContext& ctx, std::string_view node, const std::string& thread, bool cheap);
  virtual void _set_last_owner(const AuthContext& ctx, std::string_view node, const std::string& thread,
                               const std::string& text);
  virtual std::string _last_owner_for(const AuthContext& ctx, std::string_view node, const std::string& thread);
  // The compact and full text blocks of an admitted external delivery.
  virtual std::string _admission_compact(const external_delivery::AdmissionSnapshot& admission);
  virtual std::string _admission_full(const external_delivery::AdmissionSnapshot& admission);
  // The request router: whether it is on for this bot, and the recent turns
  // it is given from the lane's conversation log.
  virtual bool _router_switch_on();
  virtual Json _router_prior_turns(const std::vector<convlog::Entry>& entries, std::string_view text);
  // The name the bot answers under.
  virtual std::optional<std::string> _assistant_display_name();
  // --- agent turn launch, completion and outbox ---
  // The Codex history run options of a local Codex turn and the lane's
  // adopted-session cell (holding `source_id` until an adoption).
  std::pair<CodexHistoryOptions, AdoptedCell> _codex_history_options(const AuthContext& ctx,
                                                                     const CodexHistoryArgs& args);
  // Runs one agent turn through the processor's agent run.
  agent::AgentResult _run_agent_with_monitor(const std::string& text, const std::optional<std::string>& session_id,
                                             const agent::RunOptions& options);
  HarnessClearKey _harness_clear_key(const AuthContext& ctx, std::string_view active,
                                     const std::optional<std::string>& thread, std::string_view harness) const;
  // Raises the lane's harness-clear generation; the caller holds _turn_lock.
  void _bump_harness_clear(const AuthContext& ctx, std::string_view active, const std::optional<std::string>& thread,
                           std::string_view harness);
  // Deletes a turn's outbox folder (only inside the outbox root, never
  // through a link) when attachments are deleted after turns; never raises.
  void _cleanup_outbox(const std::filesystem::path& outbox_dir);
  // Sends the files the agent left in the turn's outbox folder; true when
  // every file was delivered. `voice_contexts` stays empty: outbox voice
  // notes go out as files.
  bool _deliver_outbox(const AuthContext& ctx, const std::filesystem::path& outbox_dir,
                       std::vector<std::any>& voice_contexts, const std::function<bool()>& context_allowed);
  void _notify_outbox_issue(const AuthContext& ctx, std::string_view text);
  // Neighbouring steps a turn passes through; a runner installs the real ones.
  virtual void _stage_inherited_handoff(const AuthContext& ctx, std::string_view active,
                                        const std::optional<std::string>& thread, std::string_view harness);
  virtual std::optional<PendingHandoff> _take_handoff(const AuthContext& ctx, std::string_view active,
                                                      std::string_view thread, std::string_view harness);
  virtual void _clear_handoff(const AuthContext& ctx, std::string_view active, std::string_view thread);
  virtual agent::ToolRoundHook _qim_done_callback(std::string_view text, const AuthContext& ctx,
                                                  std::string_view harness);
  virtual std::optional<std::string> _tarnix_skill_node(std::string_view active,
                                                        const std::optional<std::string>& seat_ref);
  void _remember_group_line(long long chat_id, long long sender_id, std::string_view text,
                            std::optional<std::string> message_id, bool is_agent);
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

  // --- stop and kill commands ---
  // /stop and /x. `_photo_node` is the node of the chat's open photo batch
  // (used when no active node is stored); `_defer_photo_reply` routes the
  // reply into the chat's photo status message instead of a new message.
  struct StopOptions {
    std::optional<std::string> _photo_node{};
    bool _defer_photo_reply = false;
  };
  virtual std::string _handle_stop(const AuthContext& ctx, const StopOptions& options);
  std::string _handle_stop(const AuthContext& ctx) { return _handle_stop(ctx, StopOptions{}); }
  // Frees a lane whose cancelled turn is still recorded although its process
  // is gone. Only the turn that was seen (`turn` with `control`) is cleared:
  // when another turn is recorded by now, nothing of it is touched. The
  // caller must not hold _turn_lock.
  struct ForceReleaseOptions {
    bool announce = true;
    std::shared_ptr<TurnControl> control{};
  };
  void _force_release_lane(const AuthContext& ctx, const std::optional<RunningTurn>& turn,
                           const ForceReleaseOptions& options);
  // /kill: ends the sender's current lane and its agent session for good.
  virtual std::string _handle_kill(std::string_view text, const AuthContext& ctx);
  // Stops the lane's turn, queued jobs and voice transcription without a
  // reply. The caller must not hold _turn_lock.
  void _cancel_lane_for_kill(const AuthContext& ctx, std::string_view node, const std::optional<std::string>& thread);
  // The stored history of one agent session; sessionkill::destroy.
  virtual sessionkill::DestroyReport _destroy_session(std::string_view harness,
                                                      const std::optional<std::string>& session_id,
                                                      const std::optional<std::filesystem::path>& cwd);
  // The harness that holds a lane's session.
  virtual void _remember_lane_harness(const AuthContext& ctx, std::string_view active,
                                      const std::optional<std::string>& thread, std::string_view harness);
  // --- slash-command dispatch, restart and queued-start notice ---
  // The fixed chain of command rows; the label of the handler that took the
  // command, or the dispatcher's own for the commands it carries out.
  std::string _handle_command_inner(std::string_view text, const InboundMessage& update, const AuthContext& ctx);
  // The commands the dispatcher carries out itself.
  std::string _handle_new(const InboundMessage& update, const AuthContext& ctx);
  std::string _handle_ping(const AuthContext& ctx);
  std::string _handle_whoami(const InboundMessage& update, const AuthContext& ctx);
  std::string _handle_claim(const AuthContext& ctx);
  // /help and /start; `command` is the word the label names.
  std::string _handle_help(std::string_view command, const AuthContext& ctx);
  // /restart: only records the restart; the runner starts it once the
  // update's offset is written.
  std::string _handle_restart(const AuthContext& ctx);
  // The photo lane of a chat, person and topic (JSON text of the profile,
  // conversation, actor and topic); the context's own message when none is given.
  std::string _photo_lane(const AuthContext& ctx, const std::optional<InboundMessage>& message = std::nullopt) const;
  // The route a turn of the batch's lane would take now; equal while nothing
  // of the route changed.
  using PhotoRoute = std::map<std::string, std::string>;
  virtual PhotoRoute _photo_local_route(const photo_batches::PhotoBatch& batch, const AuthContext& ctx);
  // Cancels the photo collection of the context's photo lane, when there is a collector.
  virtual void _cancel_photo_work(const AuthContext& ctx);
  // Steps of other parts that /new runs on the lane.
  virtual void _retire_quiet(const state::Principal* principal, std::string_view session_id, std::string_view harness,
                             std::string_view cwd);
  // Detaches the lane's sticky skills and sticky desktop skills.
  virtual void _clear_sticky_skills(const state::Principal& principal, std::string_view node, std::string_view thread);
  // The group chime commands.
  // /chime in a group: show the chime mode, or set it (owners only).
  virtual std::string _handle_chime(std::string_view text, const AuthContext& ctx);
  // /group from the owner in a private chat: the bot's groups.
  virtual std::string _handle_group_list(const AuthContext& ctx);
  // Command handlers of the setting, session, node, harness, model and
  // photo commands; each sends its own replies and returns its label.
  virtual std::string _handle_native_agent_run(std::string_view text, const AuthContext& ctx);
  virtual std::string _handle_photos(std::string_view text, const InboundMessage& update, const AuthContext& ctx);
  virtual std::string _handle_prune(std::string_view text, const AuthContext& ctx);
  virtual std::string _handle_context(const AuthContext& ctx);
  virtual std::string _handle_status(const AuthContext& ctx);
  virtual std::string _handle_session(std::string_view text, const AuthContext& ctx);
  virtual std::string _handle_compact(std::string_view text, const AuthContext& ctx);
  virtual std::string _handle_harness(std::string_view text, const AuthContext& ctx);
  virtual std::string _handle_login(std::string_view text, const AuthContext& ctx);
  virtual std::string _handle_logout(const AuthContext& ctx);
  virtual std::string _handle_node(std::string_view text, const AuthContext& ctx);
  virtual std::string _handle_thread(std::string_view text, const AuthContext& ctx);
  virtual std::string _handle_skill(std::string_view text, const AuthContext& ctx);
  virtual std::string _handle_effort(std::string_view text, const AuthContext& ctx);
  virtual std::string _handle_fanout(std::string_view text, const AuthContext& ctx);
  virtual std::string _handle_model(std::string_view text, const AuthContext& ctx);
  virtual std::string _handle_provider(std::string_view text, const AuthContext& ctx);
  virtual std::string _handle_stream(std::string_view text, const AuthContext& ctx);
  virtual std::string _handle_timeout(std::string_view text, const AuthContext& ctx);
  virtual std::string _handle_ack(std::string_view text, const AuthContext& ctx);
  virtual std::string _handle_intake(std::string_view text, const AuthContext& ctx);
  virtual std::string _handle_done(std::string_view text, const AuthContext& ctx);
  virtual std::string _handle_decision(std::string_view text, const AuthContext& ctx);
  virtual std::string _handle_admin(std::string_view text, const AuthContext& ctx);
  virtual std::string _handle_settings(std::string_view text, const AuthContext& ctx);
  // The command word as a skill of the user's lane; none when nothing matches
  // and `on_unknown` is "pass".
  virtual std::optional<std::string> _try_skill_slash(std::string_view text, const AuthContext& ctx,
                                                      std::string_view on_unknown);
  // The reply and label of a command whose handler this bridge does not have.
  std::string _command_not_available(const AuthContext& ctx, std::string_view command);
  // --- group chat intake, bursts, group turns and chime controls ---
  // A group message that intake authorized; its outcome label.
  std::string _handle_group_message(const InboundMessage& message, const AuthContext& ctx);
  // The sender's label in a group transcript: its registered label, else "member".
  std::string _member_label(long long sender_id);
  // (Re)starts the chat's quiet period; only the newest timer of a chat flushes.
  void _arm_group_timer(long long chat_id);
  void _cancel_group_timer(long long chat_id);
  // Runs on the timer's thread once the quiet period passed; its outcome label.
  std::string _flush_group_burst(long long chat_id, long long generation);
  // What the flush read of the chat under the group lock.
  struct GroupBurst {
    AuthContext ctx{};
    long long chat_id = 0;
    std::vector<group_chime::Row> lines{};
    long long waits = 0;
    bool agent_last = false;
    std::optional<double> spoke_at{};
    std::vector<double> speaks{};
    std::string mode{};
    double now = 0.0;
  };
  std::string _flush_group_burst_body(const GroupBurst& burst);
  struct SpawnGroupOptions {
    std::string posture{"answer"};
    std::string note{};
    // A mention, a reply to the bot or an unknown slash word: not counted
    // toward the hourly cap of unprompted turns.
    bool forced = false;
  };
  // One agent turn of the group over its remembered lines; "chime:silent"
  // for a context without a group chat id.
  std::string _spawn_group(const AuthContext& ctx, const SpawnGroupOptions& options);
  std::string _spawn_group_body(const AuthContext& ctx, const SpawnGroupOptions& options);
  // Cancels every quiet-period timer and waits for the timer threads; no
  // timer is armed afterwards. The runner calls it before it goes away.
  void shutdown_group_timers();
  // Whether some chat has a quiet-period timer that has not yet run out.
  bool group_timer_armed();
  // Timer threads started and not yet at their end.
  std::size_t group_timer_threads();
  // --- bot runner: poll cycle, restart hand-off and credential retirement ---
  // Whether any group chat's quiet-period timer is armed (the group intake's
  // timers, read under _group_lock); a runner is not idle while one is.
  virtual bool _group_timers_armed();
  // A background session clean-up thread ("vardeko-retire" of transcript
  // retirement, "vardeko-prune" of /prune) as the runner waits for it.
  struct CleanupWorker {
    std::string name{};
    std::function<bool()> alive{};
    // Waits at most that many seconds for the thread to end; true once it has.
    std::function<bool(double)> join_for{};
  };
  // The transcript-retirement threads, then the prune thread, that exist now.
  virtual std::vector<CleanupWorker> _cleanup_workers();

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
  // --- spawn dials and orv route dials ---
  // The in-memory conversation log of every lane.
  convlog::ConvLog _convlog;
  // Rate limit of decision fallback notices.
  decision_notice::NoticeGate _decision_notices;
  // Decision details of the launch being settled, under _spawn_resolve_lock; null = none.
  std::shared_ptr<nlohmann::ordered_json> _spawn_decision_meta{};

  // --- turn runner and turn loop ---
  // Photo batches passed into a lane's running turn, released when it ends; under _turn_lock.
  std::map<QueueLaneKey, std::vector<std::shared_ptr<photo_batches::PhotoBatch>>> _photo_live{};
  std::shared_ptr<photo_batches::PhotoBatchCollector> _photo_collector{};
  // --- fast lane, external delivery admission, warnings, lane memory, image trimming ---
  // The lane memory: one small lock around the four maps.
  mutable std::mutex _lane_memory_lock;
  std::map<LaneKey, bool> _last_cheap{};
  std::map<LaneKey, std::string> _last_owner{};
  std::map<LaneKey, ack::Marks> _context_marks{};
  std::map<LaneKey, ack::Marks> _size_marks{};
  ContextMeter _context_meter{};
  // Seconds before the instant acknowledgement; none = INSTANT_ACK_AFTER.
  std::optional<double> _instant_ack_after{};
  // --- answering and the turn queue ---
  // The FIFO of turn jobs (queue.hpp); an empty element is the stop marker.
  struct HarnessQueue;
  static std::shared_ptr<HarnessQueue> _new_harness_queue();
  std::shared_ptr<HarnessQueue> _harness_queue{_new_harness_queue()};
  // Serialises starting the worker, so two never run for one processor.
  std::mutex _harness_worker_lock;
  std::atomic<bool> _harness_worker_alive{false};
  std::atomic<std::thread::id> _harness_worker_id{};
  // Under _turn_lock: per-lane stop generations, jobs queued and not started,
  // the gate holder of the lane's admitted turn and the sessions its turn retires.
  std::map<QueueLaneKey, long long> _stop_gen{};
  std::map<QueueLaneKey, long long> _pending{};
  std::map<QueueLaneKey, std::string> _turn_holders{};
  std::map<QueueLaneKey, std::shared_ptr<std::vector<std::string>>> _retire_ids{};

  // --- agent turn launch, completion and outbox ---
  // Under _turn_lock: harness-clear generations (absent = 0).
  std::map<HarnessClearKey, long long> _harness_clear_gen{};
  // Under _group_lock: the newest lines of each group chat.
  struct GroupLine {
    long long sender_id = 0;
    std::string text{};
    std::optional<std::string> message_id{};
    bool is_agent = false;
  };
  std::map<long long, std::vector<GroupLine>> _group_lines{};
  TurnServices _turn_services{};
  // One agent turn: launch (turn_launch.cpp) and completion (turn_completion.cpp).
  std::optional<std::string> _launch_turn(std::string_view text, const AuthContext& ctx, const TurnArgs& args,
                                          TurnValues& values);
  std::string _complete_turn(std::string_view text, const AuthContext& ctx, const TurnArgs& args,
                             TurnValues& values);
  std::string _deliver_turn(std::string_view text, const AuthContext& ctx, const TurnArgs& args,
                            TurnValues& values, bool session_kept, bool previous_continues);
  void _router_record_cleanup(const std::string& turn_id);
  // --- bot name and picture commands ---
  // One lock per bot profile, shared by the rename and picture commands.
  botname::RenameGate _rename_gate;
  botpic::PicWaits _pic_waits;
  // Albums refused for /pic, oldest first; at most 32.
  std::vector<botpic::WaitKey> _pic_albums{};
  // Discards the photo collector's open batch of the message's album; none
  // while no photo collector exists.
  std::function<void(const InboundMessage&)> _discard_open_photo_album{};
  // --- group chat intake, bursts and group turns ---
  // All under _group_lock, keyed by group chat id. A timer thread waits out
  // one quiet period; the timer map holds each chat's armed one.
  struct GroupTimer;
  std::map<long long, std::shared_ptr<GroupTimer>> _group_timers{};
  std::map<long long, group_chime::Aliases> _group_aliases{};
  std::map<long long, long long> _group_generation{};
  std::map<long long, long long> _group_waits{};
  std::map<long long, std::vector<double>> _group_speaks{};
  std::map<long long, std::string> _group_last_role{};
  std::map<long long, double> _group_spoke_at{};
  std::map<long long, AuthContext> _group_ctx{};
  // Every timer whose thread was started and not yet joined; closed once
  // the timers are shut down.
  std::vector<std::shared_ptr<GroupTimer>> _group_timer_threads{};
  bool _group_timers_closed = false;
  double _chime_quiet_s = group_chime::QUIET_S;
  // The clock of quiet periods and of when the bot spoke in a group.
  const platform::Clock* _group_clock = &platform::real_clock();
  // The chime decision model.
  std::function<group_chime::ChimeResult(const nlohmann::ordered_json&, const group_chime::ClassifyOptions&)>
      _chime_classify = group_chime::classify;

  // --- stop and kill commands ---
  // Status texts waiting for the photo status sender, oldest first: key ->
  // (context, text); under _photo_status_lock.
  std::vector<std::pair<std::string, std::pair<AuthContext, std::string>>> _photo_status_pending{};
  // The harness that holds each lane's session; under _turn_lock.
  std::map<QueueLaneKey, std::string> _lane_session_harness{};

  // --- bot runner: poll cycle, restart hand-off and credential retirement ---
  // True while the runner handles one received batch of updates; changed
  // and read under _photo_lock, so a collector made inside a batch is opened
  // for that batch at once.
  bool _photo_poll_active = false;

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
