// One agent turn of the processor, from its settled dials to the agent's
// result: the values the whole turn works with (lane, epochs, stored
// session, turn id, timeouts), what the agent is told (system note,
// handoff, recall and delivery blocks, recovery brief, request-router
// block), the refusals of a chat whose access went or of an orv route that
// may not run, and the agent run itself. The completion of the turn is in
// turn_completion.cpp; the request router's record of the turn is removed on
// every way out once the turn id exists.
#include <exception>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "vardeko/access/rules.hpp"
#include "vardeko/agent/stream_codex.hpp"
#include "vardeko/config/mcp.hpp"
#include "vardeko/config/turns.hpp"
#include "vardeko/group_chime.hpp"
#include "vardeko/handoff.hpp"
#include "vardeko/orv_routes/capabilities.hpp"
#include "vardeko/orv_routes/catalog.hpp"
#include "vardeko/orv_routes/errors.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/resident.hpp"
#include "vardeko/state/records.hpp"
#include "vardeko/state/sessions.hpp"
#include "vardeko/state/turns_timeouts.hpp"

namespace vardeko::processor {

std::string new_turn_id() {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string bytes = platform::crypto::random_bytes(8);
  std::string out;
  for (unsigned char b : bytes) {
    out += HEX[b >> 4];
    out += HEX[b & 0x0F];
  }
  return out;
}

namespace {

const state::Principal* principal_of(const AuthContext& ctx) { return ctx.principal ? &*ctx.principal : nullptr; }

bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

agent::AgentResult MessageProcessor::_run_agent_with_monitor(const std::string& text,
                                                             const std::optional<std::string>& session_id,
                                                             const agent::RunOptions& options) {
  if (_agent_run.has_value()) {
    const auto& run = std::any_cast<const AgentRun&>(_agent_run);
    if (run) return run(text, session_id, options);
  }
  return agent::run(text, session_id, options);
}

HarnessClearKey MessageProcessor::_harness_clear_key(const AuthContext& ctx, std::string_view active,
                                                     const std::optional<std::string>& thread,
                                                     std::string_view harness) const {
  return HarnessClearKey{.user_id = ctx.user_id,
                         .node = std::string(active),
                         .thread = non_empty(thread) ? *thread : std::string(access::DEFAULT_THREAD),
                         .harness = std::string(harness),
                         .channel = _port->name()};
}

void MessageProcessor::_bump_harness_clear(const AuthContext& ctx, std::string_view active,
                                           const std::optional<std::string>& thread, std::string_view harness) {
  ++_harness_clear_gen[_harness_clear_key(ctx, active, thread, harness)];
}

// Nothing is pending until the harness switching part installs its handoffs.
void MessageProcessor::_stage_inherited_handoff(const AuthContext&, std::string_view,
                                                const std::optional<std::string>&, std::string_view) {}

std::optional<PendingHandoff> MessageProcessor::_take_handoff(const AuthContext&, std::string_view, std::string_view,
                                                              std::string_view) {
  return std::nullopt;
}

void MessageProcessor::_clear_handoff(const AuthContext&, std::string_view, std::string_view) {}

agent::ToolRoundHook MessageProcessor::_qim_done_callback(std::string_view, const AuthContext&, std::string_view) {
  return {};
}

std::optional<std::string> MessageProcessor::_tarnix_skill_node(std::string_view,
                                                                const std::optional<std::string>&) {
  return std::nullopt;
}

std::string MessageProcessor::_run_turn_inner(std::string_view text, const AuthContext& ctx, const TurnArgs& args) {
  TurnValues values;
  const std::string channel = _port->name();
  const state::Principal* principal = principal_of(ctx);
  values.lane_thread = non_empty(args.thread) ? *args.thread : std::string(access::DEFAULT_THREAD);
  values.lane_epoch = _convlog.epoch(ctx.user_id, args.active, values.lane_thread, channel);
  {
    std::lock_guard hold(_turn_lock);
    auto it = _harness_clear_gen.find(_harness_clear_key(ctx, args.active, args.thread, args.harness));
    values.harness_epoch = it == _harness_clear_gen.end() ? 0 : it->second;
  }
  values.session_id = state::read_session_id(args.active, args.harness, {.principal = principal, .thread = args.thread});
  values.adopted_session = std::make_shared<std::optional<std::string>>(values.session_id);
  if (args.harness == "codex" && !non_empty(args.seat_ref) && !non_empty(config::TARNIX_NODE())) {
    auto [options, adopted] = _codex_history_options(ctx, {.active = args.active,
                                                           .thread = args.thread,
                                                           .source_id = values.session_id,
                                                           .tarnix_home = args.tarnix_home,
                                                           .working_dir = args.working_dir.value_or(""),
                                                           .control = args.control,
                                                           .lane_epoch = values.lane_epoch,
                                                           .expected_route_harness = args.harness});
    values.history_options = std::move(options);
    values.adopted_session = std::move(adopted);
  }
  values.turn_id = new_turn_id();
  values.outbox_dir = _outbox_root() / values.turn_id;

  std::string label;
  try {
    std::optional<std::string> refused = _launch_turn(text, ctx, args, values);
    label = refused ? *refused : _complete_turn(text, ctx, args, values);
  } catch (...) {
    _router_record_cleanup(values.turn_id);
    throw;
  }
  _router_record_cleanup(values.turn_id);
  return label;
}

void MessageProcessor::_router_record_cleanup(const std::string& turn_id) {
  try {
    if (_turn_services.delete_router_record) _turn_services.delete_router_record(_profile, turn_id);
  } catch (const std::exception& error) {
    _log_event(_profile + " request router record cleanup failed: " + error.what());
  }
}

std::optional<std::string> MessageProcessor::_launch_turn(std::string_view text, const AuthContext& ctx,
                                                          const TurnArgs& args, TurnValues& values) {
  const std::string channel = _port->name();
  const state::Principal* principal = principal_of(ctx);
  const std::string working_dir = args.working_dir.value_or("");
  const bool group = ctx.group_chat_id.has_value();
  auto [idle_timeout, max_timeout] = state::resolved_timeouts(principal);

  auto typing = _typing(ctx);

  auto vadavuru_loader = _turn_services.load_vadavuru ? _turn_services.load_vadavuru : bot_context::load_vadavuru;
  auto [vadavuru, record] = vadavuru_loader(
      {.profile = _profile, .channel = channel, .seat_ref = args.seat_ref, .home = args.tarnix_home});
  TurnNoteRequest note_request{.profile = _profile,
                               .principal = _addons_principal(ctx),
                               .node = args.active,
                               .thread = values.lane_thread,
                               .user_text = std::string(text),
                               .seated = non_empty(args.seat_ref) || non_empty(config::TARNIX_NODE()),
                               .channel = channel,
                               .tarnix_node = _tarnix_skill_node(args.active, args.seat_ref),
                               .bot_vadavuru = vadavuru,
                               .bot_record = record};
  ComposedTurnNote note;
  if (_turn_services.compose_turn_note) {
    note = _turn_services.compose_turn_note(note_request, *_port);
  } else {
    note.text = _port->build_system_note(_profile);
    if (!vadavuru.empty()) note.bot_context = vadavuru;
  }

  std::string system_note = note.text;
  auto append = [&system_note](std::string_view part) {
    system_note += "\n\n";
    system_note += part;
  };
  if (args.stream_mode == "concise") {
    append(config::STREAM_STEP_LINES_NOTE);
  } else if (args.stream_mode == "summary") {
    append(config::STREAM_FINAL_ONLY_NOTE);
  }
  if (non_empty(args.intake_note)) append(*args.intake_note);
  if (group) {
    append(group_chime::SAFETY_NOTE);
    if (non_empty(ctx.group_note)) append(*ctx.group_note);
  }

  _stage_inherited_handoff(ctx, args.active, args.thread, args.harness);
  std::optional<PendingHandoff> pending = _take_handoff(ctx, args.active, values.lane_thread, args.harness);

  std::optional<std::string> keep_block;
  if (!non_empty(args.seat_ref) && _turn_services.turn_recall_block) {
    try {
      keep_block = _turn_services.turn_recall_block(text, args.active, args.tarnix_home, working_dir);
    } catch (const std::exception& error) {
      _log_event(_profile + " learning recall failed: " + error.what());
      keep_block.reset();
    }
  }
  std::string delivery_block;
  if (args.admission && _turn_services.render_admission) delivery_block = _turn_services.render_admission(args.admission);
  if (!delivery_block.empty()) {
    keep_block = non_empty(keep_block) ? delivery_block + "\n\n" + *keep_block : delivery_block;
  }

  if (!_live_context(ctx)) {
    if (args.control) args.control->cancel();
    return std::string("stopped:revoked");
  }

  if (non_empty(args.orv_route)) {
    try {
      orv_routes::owner_check(ctx);
      orv_routes::Route route = orv_routes::route(*args.orv_route);
      if (args.orv_effort_from_route && route.discovery()) {
        if (auto problem = route.selection_problem(args.model, args.effort); problem && !problem->empty()) {
          throw orv_routes::RouteError("Not saved. " + *problem);
        }
        std::string executable = non_empty(route.executable) ? *route.executable : orv_routes::program();
        orv_routes::validate_launch_args(executable, {args.model, args.effort});
      } else {
        route.validate_dials(args.model, args.effort);
      }
    } catch (const orv_routes::RouteError& error) {
      _send(ctx, std::string("\u26A0\uFE0F ") + error.what());
      return std::string("refused:orv-route");
    }
  }

  std::string toolset = _pick_orv_toolset(text, ctx, args.harness, args.active, values.lane_thread);

  std::optional<std::string> recovery_brief;
  if (args.harness == "codex") {
    auto record = state::read_interruption(args.active, args.harness, {.principal = principal, .thread = args.thread});
    if (record) {
      agent::Event event = {{"outcome", record->outcome}, {"work", record->work}};
      std::string brief = agent::recovery_brief(&event);
      if (!brief.empty()) recovery_brief = brief;
    }
  }

  RouterOptions router{.user_id = ctx.user_id,
                       .active = args.active,
                       .thread = values.lane_thread,
                       .working_dir = working_dir,
                       .turn_id = values.turn_id,
                       .ctx = ctx,
                       .group = group,
                       .router_prior = args.router_prior,
                       .slash_origin = args.slash_origin};
  if (args.classify_raw) router.classify_raw.emplace<SpawnClassify>(*args.classify_raw);
  auto [owner_text, request_block] = _with_request_router(std::string(text), router);

  agent::RunOptions options;
  if (pending) {
    options.handoff = pending->text;
    options.handoff_from = pending->from_harness;
    options.handoff_when = handoff::when_label(pending->created_at);
  }
  options.recovery_brief = recovery_brief;
  options.harness = args.harness;
  options.working_dir = args.working_dir;
  options.node_id = args.active;
  options.seat_ref = args.seat_ref;
  options.seat_label = args.seat_label;
  options.effort = args.effort;
  options.model = args.model;
  options.provider = args.provider;
  if (non_empty(args.orv_route)) {
    options.orv_route = args.orv_route;
    options.orv_toolset = toolset;
  }
  options.stream_mode = args.stream_mode;
  options.on_progress = [this, ctx](const std::string& note_text) { return _relay_progress(ctx, note_text); };
  options.attachment_path = args.attachment_path;
  options.attachment_kind = args.attachment_kind;
  if (!args.attachment_paths.empty()) options.attachment_paths = args.attachment_paths;
  options.outbox_path = values.outbox_dir.string();
  options.steer_settings = args.steer_settings;
  options.orv_steer_file = args.orv_steer_file;
  options.control = args.control.get();
  options.system_note = system_note;
  options.bot_context = note.bot_context;
  options.resident_key =
      resident::lane_key(_profile, access::_id_text(ctx.user_id), args.active, values.lane_thread, args.harness, channel);
  options.fanout = args.fanout;
  options.idle_timeout = static_cast<double>(idle_timeout);
  options.max_timeout = std::optional<agent::Seconds>(agent::Seconds(max_timeout));
  if (args.harness == "orv") options.max_timeout_origin = state::max_timeout_origin(principal);
  options.turn_label = _profile + " " + args.active + " " + values.lane_thread;
  if (!group) options.on_tool_round = _qim_done_callback(text, ctx, args.harness);
  options.tool_scope = group ? "chat" : "full";
  options.profile = _profile;
  options.tarnix_home = args.tarnix_home;
  options.keep_block = keep_block;
  if (!request_block.empty()) options.request_block = request_block;
  if (values.history_options) values.history_options->apply(options);
  options.access_context = ctx;
  auto control = args.control;
  options.access_launch_guard = [this, ctx, control]() -> agent::ScopedGuard {
    return std::shared_ptr<channels::base::ScopedGuard>(_access_launch_guard(ctx, control));
  };
  options.orv_effort_from_route = args.orv_effort_from_route;

  values.result = _run_agent_with_monitor(owner_text, values.session_id, options);
  return std::nullopt;
}

}  // namespace vardeko::processor
