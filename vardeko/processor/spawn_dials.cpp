// The dials of one agent turn: read for a message, fingerprinted so a queued
// job can tell cheaply whether any changed, and settled into the launch.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "vardeko/cli_catalog.hpp"
#include "vardeko/config/efforts.hpp"
#include "vardeko/config/mcp.hpp"
#include "vardeko/agent/constants.hpp"
#include "vardeko/orv_routes/replies.hpp"
#include "vardeko/orv_routes/selection.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/state/store.hpp"
#include "vardeko/state/turns_harness.hpp"
#include "vardeko/state/turns_model.hpp"
#include "vardeko/state/turns_stream.hpp"

namespace vardeko::processor {

namespace {

constexpr std::string_view REMOTE_SEAT =
    "Explicit ORV routes run locally. Select a local node before using this Mac's credentials.";
constexpr std::string_view GOVERNED_LAUNCHER =
    "Explicit ORV routes cannot use owner credentials through the governed launcher. Credential delegation is not "
    "available.";

const state::Principal* principal_of(const AuthContext& ctx) { return ctx.principal ? &*ctx.principal : nullptr; }

std::string warning(const std::exception& error) { return std::string("\u26a0\ufe0f ") + error.what(); }

}  // namespace

std::variant<SpawnDials, std::string> MessageProcessor::_read_spawn_dials(const AuthContext& ctx,
                                                                          const std::optional<std::string>& seat_ref) {
  const state::Principal* principal = principal_of(ctx);
  SpawnDials dials;
  dials.harness = state::current_harness(principal);
  std::optional<orv_routes::Route> record;
  if (dials.harness == "orv") {
    try {
      auto selected = orv_routes::selected(principal);
      if (selected && !selected->empty()) {
        dials.route_id = selected;
        orv_routes::owner_check(ctx);
        if (seat_ref && !seat_ref->empty()) throw orv_routes::RouteError(std::string(REMOTE_SEAT));
        if (!config::TARNIX_NODE().value_or("").empty()) throw orv_routes::RouteError(std::string(GOVERNED_LAUNCHER));
        record = orv_routes::route(*selected);
        const auto status = orv_routes::auth_status(*record);
        const std::string& cs = status.credential_state;
        if (!(cs == "present" || (cs == "expired" && status.refreshable))) {
          const std::string code = cs == "missing"   ? "credential_missing"
                                   : cs == "expired" ? "auth_expired"
                                                     : "credential_unavailable";
          _send(ctx, orv_routes::error_reply(code, &*record));
          return std::string("refused:orv-auth");
        }
      }
    } catch (const orv_routes::RouteError& error) {
      _send(ctx, warning(error));
      return std::string("refused:orv-route");
    }
    if (dials.route_id) {
      if (auto refusal = _binary_refusal ? _binary_refusal() : std::nullopt) {
        _send(ctx, *refusal);
        return std::string("refused:vardeko-binary");
      }
    }
  }
  dials.stored_model = state::current_model(dials.harness, principal);
  dials.provider = state::current_provider(dials.harness, principal);
  dials.stored_effort = state::current_effort(dials.harness, principal);
  dials.stream_mode = state::current_stream_mode(principal);
  const std::string menu_model = state::model_for_menu(dials.harness, principal);
  dials.valid_efforts = config::valid_efforts_for_harness(dials.harness, menu_model);
  dials.valid_models = config::valid_models_for_harness(dials.harness);
  if (record) {
    try {
      std::tie(dials.stored_model, dials.stored_effort) = orv_routes::dials(*record, principal);
    } catch (const orv_routes::RouteError& error) {
      _send(ctx, warning(error));
      return std::string("refused:orv-route-dials");
    }
    dials.provider = std::nullopt;
    dials.valid_models = record->models;
    dials.valid_efforts =
        record->levels(dials.stored_model == "auto" ? record->default_model : dials.stored_model);
    dials.route_record = *record;
  }
  dials.model = dials.stored_model;
  dials.auto_effort = dials.stored_effort == config::EFFORT_AUTO;
  dials.auto_model = dials.stored_model == config::MODEL_AUTO;
  return dials;
}

SpawnSignature MessageProcessor::_spawn_signature(const AuthContext& ctx) {
  const state::Principal* principal = principal_of(ctx);
  const std::string harness = state::current_harness(principal);
  std::optional<std::string> route;
  std::optional<std::string> pair;
  if (harness == "orv") {
    try {
      route = orv_routes::selected(principal);
      if (route && !route->empty()) {
        auto [model, effort] = orv_routes::raw_dials(orv_routes::route(*route), principal);
        // One position for the pair; the separator cannot occur in a route dial's JSON form.
        pair = nlohmann::ordered_json::array({model, effort}).dump();
      }
    } catch (const orv_routes::RouteError&) {
      route = "unreadable";
      pair = std::nullopt;
    }
  }
  return SpawnSignature{harness,
                        state::current_model(harness, principal),
                        state::current_provider(harness, principal),
                        state::current_effort(harness, principal),
                        state::current_stream_mode(principal),
                        route,
                        pair};
}

std::variant<SpawnLaunch, std::string> MessageProcessor::_finalize_spawn(const AuthContext& ctx,
                                                                         std::string_view text,
                                                                         const SpawnDials& dials,
                                                                         const FinalizeOptions& options) {
  std::lock_guard hold(_spawn_resolve_lock);
  const state::Principal* principal = principal_of(ctx);
  const orv_routes::Route* route = std::any_cast<orv_routes::Route>(&dials.route_record);
  const std::string& harness = dials.harness;
  std::string effort;
  std::string model;
  bool effort_from_route = false;
  std::optional<std::string> intake_note;
  std::any qim_pick;
  std::optional<SpawnClassify> classify_raw;
  if (route) {
    try {
      OrvDials settled = _orv_route_dials_for_spawn(
          text, ctx, *route, dials.stored_model, dials.stored_effort, options.active, options.thread,
          {.working_dir = options.working_dir, .slash_origin = options.slash_origin, .stored_text = options.stored_text});
      effort = settled.effort();
      model = settled.model();
      effort_from_route = settled.from_route();
      if (settled.classify()) classify_raw.emplace(*settled.classify());
    } catch (const orv_routes::RouteError& error) {
      _send(ctx, warning(error));
      return std::string("refused:orv-route");
    }
  } else {
    EffortDecision decided = _effort_for_spawn(
        text, ctx,
        {.harness = harness,
         .valid_levels = dials.valid_efforts,
         .auto_effort = dials.auto_effort,
         .attachment_kind = options.attachment_kind,
         .has_attachment = options.attachment_path.has_value() || !options.attachment_paths.empty(),
         .valid_models = dials.valid_models,
         .auto_model = dials.auto_model,
         .active = options.active,
         .thread = options.thread,
         .working_dir = options.working_dir,
         .slash_origin = options.slash_origin});
    effort = decided.effort;
    model = decided.model;
    intake_note = decided.intake_note;
    qim_pick = decided.qim_pick;
    if (decided.classify) classify_raw.emplace(*decided.classify);
  }
  if (!options.echo_qim) qim_pick.reset();
  if (harness == "grok" || harness == "codex") {
    std::optional<std::string> proposed;
    if (dials.auto_model && !ctx.group_chat_id && _spawn_decision_meta) {
      auto band = _spawn_decision_meta->find("model_band_id");
      if (band != _spawn_decision_meta->end() && band->is_string()) proposed = band->get<std::string>();
    }
    const cli_catalog::Launch launch =
        cli_catalog::prepare_launch(harness, {.stored = state::read_model(harness, principal),
                                              .proposed = proposed,
                                              .effort = effort,
                                              .effort_disk = state::stored_effort_text(harness, principal),
                                              .pinned = state::read_pinned_model(harness, principal)});
    if (launch.refusal && !launch.refusal->empty()) {
      _send(ctx, *launch.refusal);
      return std::string("refused:catalog");
    }
    if (launch.notice && !launch.notice->empty()) _send(ctx, *launch.notice);
    if (launch.model && !launch.model->empty()) model = *launch.model;
    if (_spawn_decision_meta && !model.empty()) (*_spawn_decision_meta)["model_used"] = model;
    if (launch.omit_effort) {
      effort = std::string(agent::EFFORT_OMIT);
    } else if (launch.effort) {
      effort = *launch.effort;
    }
  }
  const std::optional<std::string> decision_line =
      decision_notice::line_for(_decision_notices, _spawn_decision_meta.get(), {.stream_mode = dials.stream_mode});
  return SpawnLaunch{.harness = harness,
                     .route_id = dials.route_id,
                     .model = model,
                     .effort = effort,
                     .provider = dials.provider,
                     .stream_mode = dials.stream_mode,
                     .intake_note = intake_note,
                     .qim_pick = qim_pick,
                     .decision_line = decision_line,
                     .effort_from_route = effort_from_route,
                     .classify_raw = classify_raw};
}

MessageProcessor::EffortDecision MessageProcessor::_effort_for_spawn(std::string_view, const AuthContext& ctx,
                                                                     const EffortForSpawnOptions& options) {
  // The turn-setting commands own the automatic effort and model decision;
  // until it is in place a turn launches with the user's effective values.
  _spawn_decision_meta.reset();
  const state::Principal* principal = principal_of(ctx);
  auto listed = [](const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  };
  std::string effort = state::current_effort(options.harness, principal);
  if (effort == config::EFFORT_AUTO || !listed(options.valid_levels, effort)) {
    if (listed(options.valid_levels, "medium")) effort = "medium";
  }
  std::string model = state::current_model(options.harness, principal);
  if (model == config::MODEL_AUTO || (!options.valid_models.empty() && !listed(options.valid_models, model))) {
    if (!options.valid_models.empty()) model = options.valid_models.front();
  }
  return {.effort = effort, .model = model};
}

}  // namespace vardeko::processor
