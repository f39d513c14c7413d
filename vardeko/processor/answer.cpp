// Answering one message: the checks of its settings, node and thread, the
// admission of its chat's out-of-turn deliveries, the turn dials, steering
// into a running turn of the same lane, the conversation log, the quick
// acknowledgement, and otherwise one turn job on the processor's queue.
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "vardeko/access/records.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/processor/harness_job.hpp"
#include "vardeko/state/turns_model.hpp"

namespace vardeko::processor {
namespace {

constexpr std::string_view ACTION_ANSWER = "answer";
constexpr std::string_view FAST_PREFIX = "\u26A1 ";

std::string node_unmounted_text(std::string_view active) {
  return "\u26A0\uFE0F Active node '" + std::string(active) +
         "' is shared and isn't mounted on this Mac, so there is nothing to run against. Pick another with /node.";
}

std::string node_missing_text(std::string_view active) {
  return "\u26A0\uFE0F Active node '" + std::string(active) + "' isn't available on this Mac. Pick another with /node.";
}

std::string id_text(const UserId& id) {
  if (const auto* number = std::get_if<long long>(&id)) return std::to_string(*number);
  return std::get<std::string>(id);
}

bool has_content(std::string_view text) { return !strip_space(text).empty(); }

}  // namespace

std::string MessageProcessor::_answer(std::string_view text, const AuthContext& ctx, const AnswerOptions& options) {
  if (auto repair = _settings_repair(); repair && !repair->empty()) {
    _send(ctx, *repair);
    return "settings:repair";
  }
  _request_classify_raw(Json{});
  bool slash_origin = ctx.inbound && strip_space(ctx.inbound->text.value_or("")).starts_with("/");
  const auto& cancelled = options.cancelled;
  if (cancelled && cancelled->is_set()) return "stopped:voice";

  Routing routing = options.routing ? *options.routing : _resolve_routing(ctx);
  const std::string& active = routing.active;
  const std::optional<std::string>& thread = routing.thread;
  std::string checked_thread = thread && !thread->empty() ? *thread : std::string(access::DEFAULT_THREAD);
  if (auto refusal = _check_lane_access(ctx, active, thread)) return *refusal;

  Admission admission = options.admission ? options.admission : _admission_snapshot(ctx);
  std::string fast_delivery = admission ? _admission_compact(*admission) : std::string();

  std::optional<std::string> tarnix_home = routing.registry.home;
  const nodes::Node* node = nodes::node_entry(routing.registry.nodes, active);
  std::optional<std::string> seat_ref = node ? node->seat_ref() : std::nullopt;
  bool seated = seat_ref && !seat_ref->empty();
  std::optional<std::string> seat_label;
  if (seated) seat_label = ctx.channel + ":" + id_text(ctx.user_id);
  std::optional<std::string> working_dir;
  if (!seated) working_dir = nodes::resolve(active, &routing.registry);
  if (node && node->unmounted_share()) {
    _send(ctx, node_unmounted_text(active));
    return "answered:node-unmounted";
  }
  if (!seated) {
    std::error_code error;
    if (!working_dir || working_dir->empty() || !std::filesystem::is_directory(*working_dir, error)) {
      _send(ctx, node_missing_text(active));
      return "answered:node-missing";
    }
  }

  auto read = _read_spawn_dials(ctx, seat_ref);
  if (auto* refusal = std::get_if<std::string>(&read)) return *refusal;
  const SpawnDials dials = std::get<SpawnDials>(read);

  bool has_attachment = options.attachment_path.has_value() || !options.attachment_paths.empty();
  if (!has_attachment && !options.fanout && !ctx.group_chat_id && !_on_harness_worker()) {
    if (auto steered = _try_steer(text, ctx, active, thread, admission)) return *steered;
  }

  const std::string channel = _port->name();
  const bool is_image = options.attachment_kind == "image";
  std::string ack_input =
      has_content(text) ? std::string(text)
                        : std::string("(the owner sent ") + (is_image ? "an image" : "a file") + ")";
  std::string context_block;
  if (_ack_context_active(ctx)) {
    try {
      context_block = _convlog.compose(ctx.user_id, active, checked_thread, _assistant_display_name(), channel);
    } catch (const std::exception& error) {
      _log_event(_profile + " convlog compose failed: " + error.what());
      context_block.clear();
    }
  }
  if (!fast_delivery.empty() && _ack_context_active(ctx)) {
    context_block = context_block.empty() ? fast_delivery : context_block + "\n\n" + fast_delivery;
  }
  std::string record_text = strip_space(text);
  if (has_attachment && options.attachment_kind != "transcribed_audio") {
    std::string marker = is_image ? "[image]" : "[file]";
    record_text = strip_space(marker + " " + record_text);
  }
  _convlog.record(ctx.user_id, active, checked_thread, "owner", record_text, std::nullopt, channel);

  RouterPrior router_prior = ROUTER_PRIOR_UNSET;
  if (!ctx.group_chat_id && !slash_origin && !text.starts_with("/")) {
    try {
      if (_router_switch_on()) {
        router_prior = _router_prior_turns(_convlog.snapshot(ctx.user_id, active, checked_thread, channel),
                                           record_text);
      }
    } catch (const std::exception&) {
      // An empty list: the turn does not look for recent turns again.
      router_prior = std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json::array());
    }
  }
  if (!options.photo_batch.has_value()) _activity_once(ctx);

  std::optional<long long> percent = _lane_context_percent(ctx);
  std::optional<std::string> lock;
  if (_passcode_gate_enabled()) lock = _lane_unlocked(ctx) ? "unlocked" : "locked";
  std::vector<std::pair<std::string, std::string>> facts{
      {"node", active},
      {"harness", dials.harness},
      {"model", dials.harness == "grok" || dials.harness == "codex"
                    ? state::shown_model(dials.harness, ctx.principal ? &*ctx.principal : nullptr)
                    : dials.model},
      {"effort", dials.stored_effort},
      {"stream", dials.stream_mode},
      {"thread", checked_thread}};
  if (lock) facts.emplace_back("lock", *lock);
  if (percent) facts.emplace_back("context", std::to_string(*percent) + "%");

  ack::TriageResult verdict = ack::HANDOFF_SILENT();
  bool instant_sent = false;
  if (!options.fanout && !ctx.group_chat_id && !options.photo_batch.has_value()) {
    std::tie(verdict, instant_sent) =
        _fast_lane_with_watchdog(ack_input, ctx,
                                 FastLaneOptions{.context = context_block,
                                                 .facts = facts,
                                                 .last_cheap = _last_cheap_for(ctx, active, checked_thread),
                                                 .last_owner = _last_owner_for(ctx, active, checked_thread)});
  }
  _set_last_owner(ctx, active, checked_thread, strip_space(text));

  if (verdict.action == ACTION_ANSWER && verdict.text && !verdict.text->empty()) {
    if (!has_attachment) {
      try {
        _send(ctx, std::string(FAST_PREFIX) + *verdict.text);
      } catch (const channels::base::ChannelError& error) {
        _log_event(_profile + " failed to deliver fast-lane answer: " + error.what());
        return "answered:fast-lane-send-failed";
      }
      if (_ack_context_active(ctx)) {
        _convlog.record(ctx.user_id, active, checked_thread, convlog::ASSISTANT_ROLE, *verdict.text, std::nullopt,
                        channel);
      }
      _set_last_cheap(ctx, active, checked_thread, true);
      _emit_context_warn(ctx, active, checked_thread, dials.harness, percent);
      _emit_session_size_warn(ctx, active, checked_thread, dials.harness);
      return "answered:fast-lane";
    }
    // A quick answer cannot speak to an attachment: the agent takes it.
    verdict = ack::HANDOFF_SILENT();
  }

  _set_last_cheap(ctx, active, checked_thread, false);
  _emit_context_warn(ctx, active, checked_thread, dials.harness, percent);
  _emit_session_size_warn(ctx, active, checked_thread, dials.harness);

  auto finalized = _finalize_spawn(
      ctx, text, dials,
      FinalizeOptions{.active = active,
                      .thread = checked_thread,
                      .working_dir = working_dir ? std::optional<std::filesystem::path>(*working_dir) : std::nullopt,
                      .attachment_kind = options.attachment_kind,
                      .attachment_path = options.attachment_path,
                      .attachment_paths = options.attachment_paths,
                      .slash_origin = slash_origin,
                      .echo_qim = options.echo_qim,
                      .stored_text = record_text});
  if (auto* refusal = std::get_if<std::string>(&finalized)) return *refusal;
  SpawnSignature arrival_signature = _spawn_signature(ctx);

  if (verdict.text && !verdict.text->empty() && !instant_sent) {
    try {
      _send(ctx, std::string(FAST_PREFIX) + *verdict.text);
    } catch (const channels::base::ChannelError& error) {
      _log_event(_profile + " fast-ack send failed: " + error.what());
    }
  }

  QueueLaneKey lane = _queue_lane(ctx, active, checked_thread);
  if (cancelled && cancelled->is_set()) return "stopped:voice";

  long long job_gen = 0;
  bool queued_behind = false;
  {
    std::lock_guard guard(_turn_lock);
    auto gen = _stop_gen.find(lane);
    job_gen = gen == _stop_gen.end() ? 0 : gen->second;
    long long pending = ++_pending[lane];
    queued_behind = !cancelled && (_running_turn.has_value() || pending > 1);
  }
  auto job = std::make_shared<const QueuedTurn>(QueuedTurn{.ctx = ctx,
                                                           .text = std::string(text),
                                                           .record_text = record_text,
                                                           .lane = lane,
                                                           .job_gen = job_gen,
                                                           .queued_behind = queued_behind,
                                                           .active = active,
                                                           .thread = thread,
                                                           .checked_thread = checked_thread,
                                                           .working_dir = working_dir,
                                                           .tarnix_home = tarnix_home,
                                                           .seat_ref = seat_ref,
                                                           .seat_label = seat_label,
                                                           .attachment_path = options.attachment_path,
                                                           .attachment_kind = options.attachment_kind,
                                                           .attachment_paths = options.attachment_paths,
                                                           .fanout = options.fanout,
                                                           .slash_origin = slash_origin,
                                                           .echo_qim = options.echo_qim,
                                                           .router_prior = router_prior,
                                                           .admission = admission,
                                                           .cancelled = cancelled,
                                                           .photo_batch = options.photo_batch,
                                                           .arrival_signature = arrival_signature,
                                                           .launch = std::get<SpawnLaunch>(finalized)});
  return _submit_harness(_make_harness_job(std::move(job)));
}

}  // namespace vardeko::processor
