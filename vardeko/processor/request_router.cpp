// The request router wrapper: the request block that travels to the agent
// beside the owner's message. It replays the spawn step's captured
// "request.classify" answer instead of asking a decision model twice, and a
// router failure never stops the turn.
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "vardeko/errors.hpp"
#include "vardeko/decision_paths.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/qim_effort.hpp"

namespace vardeko::processor {
namespace {

constexpr std::string_view ALREADY_RAN = "request.classify already ran";

bool replayable(const Json& raw) {
  if (!raw || !raw->is_object()) return false;
  auto functions = raw->find("functions");
  return functions != raw->end() && functions->is_object() && functions->contains("request.classify");
}

// The error's own class name without its namespaces, as a reader of the log knows it.
std::string error_type(const std::exception& error) { return vardeko::error_class_name(error); }

}  // namespace

std::pair<std::optional<std::string>, Json> MessageProcessor::_router_prepend(
    const std::optional<std::string>& text, const request_router_host::PrependOptions& options) {
  auto [owner, outcome] = request_router_host::prepend(text, options);
  return {owner, std::make_shared<const nlohmann::ordered_json>(std::move(outcome))};
}

std::pair<std::string, std::string> MessageProcessor::_with_request_router(const std::optional<std::string>& text,
                                                                            const RouterOptions& options) {
  const std::string own_text = text.value_or("");
  if (options.group || options.slash_origin || own_text.starts_with('/')) return {own_text, ""};
  try {
    if (!request_router_host::switch_on(_profile)) return {own_text, ""};

    std::string recent;
    try {
      nlohmann::ordered_json rows;
      if (std::holds_alternative<RouterPriorUnset>(options.router_prior)) {
        rows = nlohmann::ordered_json::array();
        for (const auto& row : qim_effort::prior_turns(
                 _convlog.snapshot(options.user_id, options.active, options.thread, _port->name()), own_text)) {
          rows.push_back({{"role", row.role}, {"text", row.text}});
        }
      } else if (const auto& given = std::get<Json>(options.router_prior)) {
        rows = *given;
      }
      recent = request_router_host::bounded_recent(rows);
    } catch (const std::exception&) {
      recent.clear();
    }

    std::optional<std::string> node = options.node;
    Json partition = options.partition;
    if (options.ctx) {
      node = decision_paths::decision_node(*options.ctx);
      partition = std::make_shared<const nlohmann::ordered_json>(decision_paths::partition(*options.ctx, *node));
    }

    request_router_host::PrependOptions host{.profile = _profile,
                                             .recent = recent,
                                             .working_dir = options.working_dir,
                                             .turn_id = options.turn_id,
                                             .node = node,
                                             .partition = partition,
                                             .group = options.group};
    Json held;
    bool matching_capture = false;
    if (const auto* capture = std::get_if<SpawnClassify>(&options.classify_raw)) {
      if (capture->text == own_text) {
        matching_capture = true;
        if (capture->raw && capture->raw->is_object()) held = capture->raw;
        host.concern_stamp = capture->concern_stamp;
        if (const auto* form = std::get_if<Json>(&capture->concern_form)) host.concern_form = *form;
        host.ask_concerns = capture->ask_concerns;
        host.host_context = capture->host_context;
      }
    } else if (const auto* raw = std::get_if<Json>(&options.classify_raw)) {
      if (replayable(*raw)) held = *raw;
    }
    if (held || matching_capture) {
      host.decide = [held](const std::vector<std::string>&, const request_router_host::SharedJson&,
                           const request_router_host::DecideOptions&) -> request_router_host::SharedJson {
        if (!held) throw std::runtime_error(std::string(ALREADY_RAN));
        return held;
      };
    }
    host.captured_result = held;

    auto [owner, outcome] = _router_prepend(text, host);
    if (!request_router_host::switch_on(_profile)) return {own_text, ""};
    std::string block;
    if (outcome && outcome->is_object()) {
      auto found = outcome->find("block");
      if (found != outcome->end() && found->is_string()) block = found->get<std::string>();
    }
    return {owner.value_or(own_text), block};
  } catch (const std::exception& error) {
    _log_event(_profile + " request router failed: " + error_type(error));
  } catch (...) {
    _log_event(_profile + " request router failed: unknown");
  }
  try {
    if (request_router_host::switch_on(_profile)) {
      return {own_text, request_router_host::_down().at("block").get<std::string>()};
    }
  } catch (...) {
  }
  return {own_text, ""};
}

}  // namespace vardeko::processor

namespace vardeko::processor {

bool MessageProcessor::_router_switch_on() { return request_router_host::switch_on(_profile); }

Json MessageProcessor::_router_prior_turns(const std::vector<convlog::Entry>& entries, std::string_view text) {
  auto rows = std::make_shared<nlohmann::ordered_json>(nlohmann::ordered_json::array());
  for (const auto& row : qim_effort::prior_turns(entries, text)) rows->push_back({{"role", row.role}, {"text", row.text}});
  return rows;
}

}  // namespace vardeko::processor
