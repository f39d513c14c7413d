#include "vardeko/agent/stream_events.hpp"

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/json_reader.hpp"
#include "platform/utf8.hpp"
#include "vardeko/agent/stream_util.hpp"
#include "vardeko/orv_routes/routes.hpp"

namespace vardeko::agent {

using namespace stream_util;

namespace {

// A key given twice keeps the place of its first appearance and its last value.
Json last_value_wins(platform::json::Members&& members) {
  Json object = Json::object();
  for (auto& [key, value] : members) object[key] = std::move(value);
  return object;
}

bool non_empty_text(const Json* value) { return is_text(value) && !value->get_ref<const std::string&>().empty(); }

// A block number: an integer of at least 0 as written (no boolean, no 1.0).
bool is_block(const Json* value) {
  if (!is_integer(value)) return false;
  return value->is_number_unsigned() || value->get<long long>() >= 0;
}

bool valid_block_event(const Event& event, std::string_view type) {
  if (!is_block(get(event, "block"))) return false;
  if (!is_text(get(event, "sessionId"))) return false;
  if ((type == "tool_use_start" || type == "tool_result") && !is_text(get(event, "tool"))) return false;
  if (type == "tool_use_input_delta" && !is_text(get(event, "delta"))) return false;
  return true;
}

bool valid_tool_use(const Event& event) {
  if (!non_empty_text(get(event, "id")) || !non_empty_text(get(event, "name"))) return false;
  const Json* input = get(event, "input");
  return !input || input->is_object();
}

bool valid_tool_result_without_block(const Event& event) {
  const Json* id = get(event, "tool_use_id");
  if (is_empty(id)) id = get(event, "toolUseId");
  if (is_empty(id)) id = get(event, "id");
  return is_text(id);
}

bool valid_lifecycle(const Event& event, std::string_view type, std::string_view route_id) {
  const Json* session = get(event, "sessionId");
  if (type == "turn.continuing") {
    if (!non_empty_text(session) || !non_empty_text(get(event, "activeSessionId"))) return false;
    if (has(event, "logicalTurnId") && !non_empty_text(get(event, "logicalTurnId"))) return false;
  } else if (type == "turn.error") {
    if (session && !session->is_null() && !non_empty_text(session)) return false;
    if (!is_text(get(event, "code")) || !is_text(get(event, "error"))) return false;
  } else if (!non_empty_text(session)) {
    return false;
  }
  if (type == "turn.completed" && !is_text(get(event, "reply"))) return false;

  const auto& expected = orv_routes::EXPECTED();
  auto route = expected.find(route_id);
  if (route == expected.end()) return false;
  const std::array<std::pair<const char*, std::string_view>, 3> identity{{
      {"route", route_id}, {"provider", route->second.first}, {"auth", route->second.second}}};
  for (const auto& [key, wanted] : identity) {
    if (type == "turn.error" && !has(event, key)) continue;
    if (!text_is(get(event, key), wanted)) return false;
  }
  for (const char* key : {"model", "effort", "toolset", "permissionMode", "activeSessionId"}) {
    if (has(event, key) && !non_empty_text(get(event, key))) return false;
  }
  const Json* resumed = get(event, "resumed");
  if (resumed && !resumed->is_boolean()) return false;
  return true;
}

}  // namespace

std::optional<Event> _safe_json(std::string_view line) {
  std::string text = strip(platform::utf8::to_valid(line));
  // The JSON reader stops at a NUL byte as if the text ended there; a raw
  // NUL is never part of one JSON text, so such a line is not an event.
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  try {
    Event value = platform::json::loads(text, {.object_builder = last_value_wins});
    if (!value.is_object()) return std::nullopt;
    return value;
  } catch (...) {
    // Anything that is not one JSON object is not an event.
    return std::nullopt;
  }
}

bool _valid_orv_machine_event(const Event& event, std::string_view route_id) {
  const Json* type_value = get(event, "type");
  if (!is_text(type_value)) return false;
  const std::string& type = type_value->get_ref<const std::string&>();
  if (type == "text_delta" || type == "thinking_delta") {
    return is_text(get(event, "text")) && non_empty_text(get(event, "sessionId"));
  }
  if (type == "tool_use_start" || type == "tool_use_input_delta" || type == "tool_use_done" ||
      (type == "tool_result" && has(event, "block"))) {
    return valid_block_event(event, type);
  }
  if (type == "tool_use") return valid_tool_use(event);
  if (type == "tool_result") return valid_tool_result_without_block(event);
  if (type != "session.started" && type != "turn.continuing" && type != "turn.error" && type != "turn.completed") {
    return true;
  }
  return valid_lifecycle(event, type, route_id);
}

bool _orv_turn_error_route_matches(const Event& event, std::string_view route_id) {
  if (!event.is_object() || route_id.empty()) return false;
  const auto& expected = orv_routes::EXPECTED();
  auto route = expected.find(route_id);
  if (route == expected.end()) return false;
  return text_is(get(event, "route"), route_id) && text_is(get(event, "provider"), route->second.first) &&
         text_is(get(event, "auth"), route->second.second);
}

}  // namespace vardeko::agent
