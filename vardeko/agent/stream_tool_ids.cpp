#include "vardeko/agent/stream_tool_ids.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "vardeko/agent/stream_util.hpp"

namespace vardeko::agent {

using namespace stream_util;

namespace {

ToolIds opens(const Json* id) { return {{text_form(id)}, {}}; }
ToolIds closes(const Json* id) { return {{}, {text_form(id)}}; }

bool non_empty_text(const Json* value) { return is_text(value) && !value->get_ref<const std::string&>().empty(); }

// A rule either answers with the pair or lets the next rule run (none).
std::optional<ToolIds> orv_block(const Event& event, const Json* type) {
  const Json* block = get(event, "block");
  const Json* session = get(event, "sessionId");
  if (!is_integer(block) || !is_text(session)) return std::nullopt;
  Json id = "orv:" + session->get<std::string>() + ":block:" + text_form(block);
  if (text_is(type, "tool_use_start")) return opens(&id);
  if (text_is(type, "tool_result")) return closes(&id);
  return std::nullopt;
}

std::optional<ToolIds> orv_tool_use(const Event& event, const Json* type) {
  const Json* id = get(event, "id");
  if (text_is(type, "tool_use") && is_text(id)) return opens(id);
  return std::nullopt;
}

std::optional<ToolIds> orv_tool_result(const Event& event, const Json* type) {
  if (!text_is(type, "tool_result")) return std::nullopt;
  const Json* id = first_given(event, {"tool_use_id", "toolUseId", "id"});
  if (!id) id = get(event, "id");
  if (is_text(id)) return closes(id);
  return std::nullopt;
}

ToolIds content_block_start(const Event& event) {
  const Json* block = get(event, "content_block");
  if (is_mapping(block) && text_is(get(*block, "type"), "tool_use")) {
    const Json* id = get(*block, "id");
    if (is_given(id)) return opens(id);
  }
  return {};
}

ToolIds progress(const Event& event) {
  const Json* id = first_given(event, {"toolUseID", "parentToolUseID"});
  if (non_empty_text(id)) return opens(id);
  const Json* data = get(event, "data");
  if (is_mapping(data)) {
    id = first_given(*data, {"toolUseID", "parentToolUseID"});
    if (non_empty_text(id)) return opens(id);
  }
  return {};
}

std::optional<ToolIds> codex_command(const Event& event, const Json* type) {
  static const Json empty = Json::object();
  const Json* item = get(event, "item");
  if (is_empty(item)) item = &empty;
  if (!is_mapping(item) || !text_is(get(*item, "type"), "command_execution")) return std::nullopt;
  const Json* id = get(*item, "id");
  if (is_empty(id)) return ToolIds{};
  if (text_is(type, "item.started")) return opens(id);
  if (text_is(type, "item.completed")) return closes(id);
  return std::nullopt;
}

ToolIds grok_tool_call(const Event& event, bool update) {
  const Json* call_id = get(event, "toolCallId");
  if (is_empty(call_id)) return {};
  const Json* status_value = get(event, "status");
  std::string status = is_given(status_value) ? text_form(status_value) : (update ? "" : "in_progress");
  if (status == "completed" || status == "failed" || status == "cancelled") return closes(call_id);
  if (!update) return opens(call_id);
  return {};
}

ToolIds claude_message(const Event& event, const Json* type) {
  const Json* message = get(event, "message");
  if (!is_mapping(message)) return {};
  const Json* content = get(*message, "content");
  if (!is_list(content)) return {};
  ToolIds ids;
  bool assistant = text_is(type, "assistant");
  bool user = text_is(type, "user");
  for (const Json& element : *content) {
    if (!element.is_object()) continue;
    if (assistant && text_is(get(element, "type"), "tool_use") && is_given(get(element, "id"))) {
      ids.started.push_back(text_form(get(element, "id")));
    } else if (user && text_is(get(element, "type"), "tool_result") && is_given(get(element, "tool_use_id"))) {
      ids.finished.push_back(text_form(get(element, "tool_use_id")));
    }
  }
  return ids;
}

}  // namespace

ToolIds _tool_ids(const Event& event) {
  const Json* type = get(event, "type");
  if (auto answer = orv_block(event, type)) return *answer;
  if (auto answer = orv_tool_use(event, type)) return *answer;
  if (auto answer = orv_tool_result(event, type)) return *answer;
  if (text_is(type, "stream_event")) {
    const Json* inner = get(event, "event");
    if (is_mapping(inner)) return _tool_ids(*inner);
  }
  if (text_is(type, "content_block_start")) return content_block_start(event);
  if (text_is(type, "progress")) return progress(event);
  if (auto answer = codex_command(event, type)) return *answer;
  if (text_is(type, "tool_call")) return grok_tool_call(event, false);
  if (text_is(type, "tool_call_update")) return grok_tool_call(event, true);
  return claude_message(event, type);
}

}  // namespace vardeko::agent
