// The model and effort one turn on an orv route launches with, settled from
// the lane's saved dials (and, where a dial is "auto", a decision model's
// pick); the toolset of each turn.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/utf8.hpp"
#include "vardeko/decision_copy.hpp"
#include "vardeko/decision_paths.hpp"
#include "vardeko/orv_models/pages.hpp"
#include "vardeko/orv_routes/capabilities.hpp"
#include "vardeko/orv_toolset.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/qim_effort.hpp"
#include "vardeko/request_router_host.hpp"

namespace vardeko::processor {

namespace {

using orv_routes::RouteError;

bool listed(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string first_points(std::string_view text, std::size_t count) {
  std::u32string points = platform::utf8::decode(text);
  if (points.size() <= count) return std::string(text);
  points.resize(count);
  std::string out;
  for (char32_t c : points) platform::utf8::append(out, c);
  return out;
}

// The ids of a catalog page a decision may pick for the launch effort.
std::vector<std::string> catalog_candidates(const orv_routes::Route& r, const orv_models::ModelPage& page,
                                            const std::string& effort) {
  std::vector<std::string> out;
  if (page.state != "current") return out;
  for (const auto& record : page.models) {
    if (record.stale || !orv_routes::selectable_model(record.id)) continue;
    auto supported = [&](const char* key) {
      auto it = record.capabilities.find(key);
      return it != record.capabilities.end() && it->second == "supported";
    };
    if (!supported("textOutput") || !supported("tools")) continue;
    if (!listed(r.record_levels(record.id, &record), effort)) continue;
    out.push_back(record.id);
  }
  return out;
}

}  // namespace

bool MessageProcessor::_route_effort_assigned(const AuthContext& ctx) {
  try {
    return decision_copy::assignment_for("route.effort", &ctx).assigned;
  } catch (...) {
    return false;
  }
}

OrvDials MessageProcessor::_orv_route_dials_for_spawn(std::string_view text, const AuthContext& ctx,
                                                      const orv_routes::Route& r, std::string_view model,
                                                      std::string_view effort, std::string_view active,
                                                      std::string_view thread, const OrvDialsOptions& options) {
  _spawn_decision_meta.reset();
  const bool model_auto = model == "auto";
  const bool effort_auto = effort == "auto";
  r.validate_dials(model, effort);

  std::optional<std::string> launch_model;
  std::string launch_effort;
  std::vector<std::string> levels;
  bool from_route = false;
  if (effort_auto) {
    const orv_routes::ResolvedLaunch resolved = orv_routes::resolve_saved_auto(r, model);
    launch_effort = resolved.effort;
    levels = resolved.levels;
    launch_model = model_auto ? resolved.model : std::optional<std::string>(std::string(model));
    from_route = true;
  } else {
    launch_model = model_auto ? r.default_model : std::string(model);
    launch_effort = std::string(effort);
  }
  const bool assigned = effort_auto && _route_effort_assigned(ctx);

  std::optional<SpawnClassify> capture;
  if (model_auto || assigned) {
    std::vector<std::string> candidates;
    if (r.discovery()) {
      const auto page = orv_models::read_page(r, r.executable.value_or(""), {.limit = orv_models::CLI_PAGE_SIZE});
      for (const auto& record : page.models) {
        r._metadata.entries[record.id] =
            orv_models::ModelLookup{.record = record, .state = page.state, .fetched_at = page.fetched_at, .complete = true};
      }
      candidates = catalog_candidates(r, page, launch_effort);
    } else {
      for (const auto& id : r.models) {
        if (listed(r.levels(id), launch_effort)) candidates.push_back(id);
      }
    }
    try {
      const std::string current = options.stored_text ? *options.stored_text : std::string(text);
      const auto rows = qim_effort::prior_turns(_convlog.snapshot(ctx.user_id, active, thread, _port->name()), current);
      const std::string node = decision_paths::decision_node(ctx);
      auto partition = std::make_shared<const nlohmann::ordered_json>(decision_paths::partition(ctx, node));

      std::vector<std::string> extra_functions;
      std::map<std::string, std::shared_ptr<const nlohmann::ordered_json>> questions;
      Json concern_stamp;
      std::variant<ConcernFormUnset, Json> concern_form{CONCERN_FORM_UNSET};
      bool ask_concerns = false;
      Json host_context;
      const std::string capped = first_points(text, qim_effort::TEXT_MAX);
      if (!options.slash_origin && capped == text && !ctx.group_chat_id) {
        try {
          if (request_router_host::switch_on(_profile)) {
            auto [node_file, organs_file, routes_file] = request_router_host::_catalog_paths(options.working_dir);
            const std::optional<std::string> form = request_router_host::_concern_form(node, *partition);
            ask_concerns = form && std::find(request_router_host::_CONCERN_FORMS.begin(),
                                             request_router_host::_CONCERN_FORMS.end(),
                                             *form) != request_router_host::_CONCERN_FORMS.end();
            concern_form = form ? std::make_shared<const nlohmann::ordered_json>(*form)
                                : std::make_shared<const nlohmann::ordered_json>(nullptr);
            auto [pack, stamp] = request_router_host::prepare_pack(node_file, organs_file, routes_file,
                                                                   request_router_host::_concerns_path(),
                                                                   {.concern_form = form});
            concern_stamp = stamp;
            host_context =
                std::make_shared<const nlohmann::ordered_json>(request_router_host::_host_context(_profile, node));
            extra_functions = {"request.classify"};
            questions = {{"request.classify", pack}};
          }
        } catch (const RouteError&) {
          throw;
        } catch (const std::exception& error) {
          _log_event(_profile + " request router setup failed: " + error.what());
          extra_functions.clear();
          questions.clear();
          concern_stamp.reset();
          concern_form = CONCERN_FORM_UNSET;
          ask_concerns = false;
          host_context.reset();
        }
      }
      const qim_effort::SpawnResult result =
          qim_effort::spawn(text, {.harness = "orv",
                                   .valid_levels = levels,
                                   .valid_models = candidates,
                                   .want_effort = assigned && !levels.empty(),
                                   .want_model = model_auto && !candidates.empty(),
                                   .recent = rows,
                                   .registry = decision_paths::registry_file().string(),
                                   .node = node,
                                   .partition = partition,
                                   .extra_functions = extra_functions,
                                   .questions_for = questions,
                                   .host_context = host_context});
      if (!extra_functions.empty() && result.via_registry) {
        auto made = _spawn_classify_capture(capped, result.raw, concern_stamp, ask_concerns,
                                            {.concern_form = concern_form, .host_context = host_context});
        if (made) capture.emplace(*made);
      }
      const std::optional<std::string> route_model = launch_model;
      const std::string route_effort = launch_effort;
      std::optional<std::string> picked_model;
      if (model_auto && result.model && listed(candidates, result.model->level) &&
          listed(r.levels(result.model->level), route_effort)) {
        picked_model = result.model->level;
      }
      std::optional<std::string> picked_effort;
      if (assigned && result.effort && listed(levels, result.effort->level) && result.effort->level != "auto") {
        picked_effort = result.effort->level;
      }
      const std::string choice = picked_effort.value_or(route_effort);
      if (picked_model) {
        if (listed(r.levels(*picked_model), choice)) {
          launch_model = picked_model;
          launch_effort = choice;
        }
      } else {
        const auto route_levels = route_model ? r.levels(*route_model) : r.levels();
        launch_effort = listed(route_levels, choice) ? choice : route_effort;
      }
    } catch (const RouteError&) {
      throw;
    } catch (const std::exception&) {
      // A decision that fails leaves the route's own values.
    }
  }

  // A launch without a concrete model cannot be checked against the route.
  if (!launch_model) throw RouteError(std::string(orv_routes::UNRESOLVED));
  if (from_route && r.discovery()) {
    if (auto problem = r.selection_problem(*launch_model, launch_effort); problem && !problem->empty()) {
      throw RouteError("Not saved. " + *problem);
    }
    const std::string executable =
        r.executable && !r.executable->empty() ? *r.executable : orv_routes::program();
    orv_routes::validate_launch_args(executable, {*launch_model, launch_effort});
  } else {
    r.validate_dials(*launch_model, launch_effort);
  }
  return OrvDials(launch_effort, *launch_model, from_route, capture);
}

std::string MessageProcessor::_pick_orv_toolset(std::string_view text, const AuthContext& ctx,
                                                std::string_view harness, std::string_view active,
                                                std::string_view lane_thread) {
  if (harness != "orv" || ctx.group_chat_id) return ctx.group_chat_id ? "chat" : "coding";
  std::vector<qim_effort::Row> rows;
  try {
    rows = qim_effort::prior_turns(_convlog.snapshot(ctx.user_id, active, lane_thread, _port->name()), text);
  } catch (const std::exception& error) {
    _log_event(_profile + " orv toolset recent failed: " + error.what());
    rows.clear();
  }
  try {
    return orv_toolset::pick(text, rows, {.harness = std::string(harness), .group = false});
  } catch (const std::exception& error) {
    _log_event(_profile + " orv toolset pick failed: " + error.what());
    return "coding";
  }
}

}  // namespace vardeko::processor
