#include "vardeko/agent/stream_subagents.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/utf8.hpp"
#include "vardeko/agent/stream_text.hpp"
#include "vardeko/agent/stream_tools.hpp"
#include "vardeko/agent/stream_util.hpp"

namespace vardeko::agent {

using namespace stream_util;

namespace {

constexpr std::size_t TITLE_MAX = 80;

bool line_break(char32_t c) {
  return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || (c >= 0x1C && c <= 0x1E) || c == 0x85 ||
         c == 0x2028 || c == 0x2029;
}

std::string first_line(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto c = platform::utf8::next(text, pos);
    if (c && line_break(*c)) return std::string(text.substr(0, start));
  }
  return std::string(text);
}

bool closing_status(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

const Json& empty_mapping() {
  static const Json empty = Json::object();
  return empty;
}

std::string or_task(std::string text) { return text.empty() ? std::string("task") : text; }

void codex_item(const Event& event, const Json* type, std::vector<SubagentPhase>& phases) {
  const Json* item = get(event, "item");
  if (is_empty(item)) item = &empty_mapping();
  if (!is_mapping(item)) return;
  const Json* item_type = get(*item, "type");
  std::string type_text = text_form(item_type);
  if (!is_subagent_tool(type_text)) return;
  std::string uid = first_given_text(*item, {"id", "thread_id"});
  if (uid.empty()) return;
  std::string fallback = is_given(item_type) ? type_text : "task";
  std::string title = _subagent_title(first_given_text(*item, {"description", "prompt", "text"}), fallback);
  if (text_is(type, "item.started")) phases.push_back({uid, title, "start", ""});
  else if (text_is(type, "item.completed")) phases.push_back({uid, title, "done", _subagent_result_text(item)});
}

void grok_call(const Event& event, std::vector<SubagentPhase>& phases) {
  if (!is_subagent_tool(first_given_text(event, {"toolName", "title"}))) return;
  std::string uid = first_given_text(event, {"toolCallId"});
  if (uid.empty()) return;
  std::string fallback = or_task(first_given_text(event, {"toolName"}));
  phases.push_back({uid, _subagent_title_from_input(get(event, "rawInput"), fallback), "start", ""});
}

void grok_update(const Event& event, std::vector<SubagentPhase>& phases) {
  std::string uid = first_given_text(event, {"toolCallId"});
  if (uid.empty() || !closing_status(first_given_text(event, {"status"}))) return;
  std::string name = first_given_text(event, {"toolName", "title"});
  if (!name.empty() && !is_subagent_tool(name)) return;
  phases.push_back({uid, _subagent_title_from_input(get(event, "rawInput"), or_task(name)), "done",
                    _subagent_result_text(&event)});
}

void opencode_tool(const Event& event, std::vector<SubagentPhase>& phases) {
  const Json* part = get(event, "part");
  if (!is_mapping(part)) part = &empty_mapping();
  if (!text_is(get(*part, "type"), "tool")) return;
  std::string name = first_given_text(*part, {"tool"});
  if (!is_subagent_tool(name)) return;
  std::string uid = first_given_text(*part, {"id"});
  if (uid.empty()) uid = first_given_text(event, {"id"});
  if (uid.empty()) uid = name;
  const Json* state = get(*part, "state");
  if (!is_mapping(state)) state = &empty_mapping();
  phases.push_back({uid, _subagent_title_from_input(get(*state, "input"), name), "done", _subagent_result_text(state)});
}

const Json* message_content(const Event& event) {
  const Json* message = get(event, "message");
  if (!is_mapping(message)) return nullptr;
  const Json* content = get(*message, "content");
  return is_list(content) ? content : nullptr;
}

void claude_tool_uses(const Event& event, std::vector<SubagentPhase>& phases) {
  const Json* content = message_content(event);
  if (!content) return;
  for (const Json& element : *content) {
    if (!element.is_object() || !text_is(get(element, "type"), "tool_use")) continue;
    std::string name = first_given_text(element, {"name"});
    std::string uid = first_given_text(element, {"id"});
    if (!is_subagent_tool(name) || uid.empty()) continue;
    phases.push_back({uid, _subagent_title_from_input(get(element, "input"), name), "start", ""});
  }
}

void claude_tool_results(const Event& event, std::vector<SubagentPhase>& phases) {
  const Json* content = message_content(event);
  if (!content) return;
  for (const Json& element : *content) {
    if (!element.is_object() || !text_is(get(element, "type"), "tool_result")) continue;
    std::string uid = first_given_text(element, {"tool_use_id"});
    if (uid.empty()) continue;
    phases.push_back({uid, "", "done", _subagent_result_text(&element)});
  }
}

}  // namespace

std::string _normalize_tool_name(std::string_view name) {
  return replace_all(replace_all(lower(strip(name)), "-", "_"), " ", "");
}

bool is_subagent_tool(std::string_view name) {
  std::string normal = _normalize_tool_name(name);
  return SUBAGENT_TOOL_NAMES().count(normal) > 0 || SUBAGENT_ITEM_TYPES().count(normal) > 0 ||
         contains(normal, "subagent");
}

std::string _subagent_title(std::string_view summary, std::string_view fallback) {
  if (is_blank(summary)) return std::string(fallback);
  std::string line = _clean_narration(first_line(strip(summary)), TITLE_MAX);
  return line.empty() ? std::string(fallback) : line;
}

std::string _subagent_title_from_input(const Event* tool_input, std::string_view fallback) {
  if (is_mapping(tool_input)) {
    for (const char* key : {"description", "title", "name", "prompt"}) {
      const Json* value = get(*tool_input, key);
      if (is_text(value) && !is_blank(value->get_ref<const std::string&>())) {
        return _subagent_title(value->get_ref<const std::string&>(), fallback);
      }
    }
  }
  return _subagent_title(_tool_input_summary(tool_input), fallback);
}

std::string _subagent_result_text(const Event* payload) {
  if (is_text(payload)) return strip(payload->get_ref<const std::string&>());
  if (is_list(payload)) {
    std::vector<std::string> pieces;
    for (const Json& element : *payload) {
      std::string piece = _subagent_result_text(&element);
      if (!piece.empty()) pieces.push_back(std::move(piece));
    }
    return join(pieces, " ");
  }
  if (is_mapping(payload)) {
    for (const char* key : {"content", "text", "result", "output", "summary"}) {
      const Json* value = get(*payload, key);
      if (is_text(value) && !is_blank(value->get_ref<const std::string&>())) {
        return strip(value->get_ref<const std::string&>());
      }
      if (is_list(value)) {
        std::string joined = _subagent_result_text(value);
        if (!joined.empty()) return joined;
      }
    }
  }
  return "";
}

std::vector<SubagentPhase> _subagent_phases(const Event& event) {
  std::vector<SubagentPhase> phases;
  const Json* type = get(event, "type");
  codex_item(event, type, phases);
  if (text_is(type, "tool_call")) grok_call(event, phases);
  if (text_is(type, "tool_call_update")) grok_update(event, phases);
  if (text_is(type, "tool_use")) opencode_tool(event, phases);
  if (text_is(type, "assistant")) claude_tool_uses(event, phases);
  if (text_is(type, "user")) claude_tool_results(event, phases);
  return phases;
}

}  // namespace vardeko::agent
