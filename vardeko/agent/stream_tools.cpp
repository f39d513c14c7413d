#include "vardeko/agent/stream_tools.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/regex.hpp"
#include "platform/utf8.hpp"
#include "vardeko/agent/stream_redact.hpp"
#include "vardeko/agent/stream_text.hpp"
#include "vardeko/agent/stream_util.hpp"

namespace vardeko::agent {

using namespace stream_util;

namespace {

constexpr std::string_view DEFAULT_TOOL_NAME = "tool";
constexpr std::size_t LABEL_MAX = 32;
constexpr std::size_t SUMMARY_MIN = 24;
constexpr std::size_t LINE_MARKUP = 8;
constexpr std::string_view ELLIPSIS = "\u2026";

// The display names of the constants' table, looked up by name.
const std::map<std::string, std::string, std::less<>>& _TOOL_DISPLAY_NAMES() {
  static const std::map<std::string, std::string, std::less<>> table(TOOL_DISPLAY_NAMES().begin(),
                                                                      TOOL_DISPLAY_NAMES().end());
  return table;
}

// A tool name taken from a field: its trimmed text form, "tool" when that is empty.
std::string name_from(const Json* value) {
  std::string name = is_empty(value) ? "" : strip(text_form(value));
  return name.empty() ? std::string(DEFAULT_TOOL_NAME) : name;
}

// The content list of a claude message event, or nullptr.
const Json* message_content(const Event& event) {
  const Json* message = get(event, "message");
  if (!is_mapping(message)) return nullptr;
  const Json* content = get(*message, "content");
  return is_list(content) ? content : nullptr;
}

// The item of a codex item event; an empty item counts as an empty mapping.
const Json* item_of(const Event& event) {
  static const Json empty = Json::object();
  const Json* item = get(event, "item");
  return is_empty(item) ? &empty : item;
}

// Reasoning text of a codex item field: a text, or the texts of a list of
// parts (plain texts or mappings with a `text`) joined by spaces.
std::string reasoning_text_form(const Json* value) {
  if (is_empty(value)) return "";
  if (!is_list(value)) return strip(text_form(value));
  std::vector<std::string> pieces;
  for (const Json& part : *value) {
    const Json* text = part.is_object() ? get(part, "text") : &part;
    if (is_text(text) && !is_blank(text->get_ref<const std::string&>())) {
      pieces.push_back(strip(text->get_ref<const std::string&>()));
    }
  }
  return join(pieces, " ");
}

}  // namespace

std::string _tool_input_summary(const Event* tool_input) {
  if (is_mapping(tool_input)) {
    for (std::string_view key : TOOL_INPUT_KEYS()) {
      const Json* value = get(*tool_input, key);
      if (is_text(value) && !is_blank(value->get_ref<const std::string&>())) {
        return strip(value->get_ref<const std::string&>());
      }
    }
    return "";
  }
  if (is_empty(tool_input)) return "";
  return strip(text_form(tool_input));
}

std::vector<ToolRelayCall> _tool_calls_from_event(const Event& event) {
  const Json* type = get(event, "type");
  if (text_is(type, "tool_use_done")) {
    const Json* tool = get(event, "tool");
    if (is_text(tool)) return {{tool->get<std::string>(), _tool_input_summary(get(event, "input"))}};
    return {};
  }
  if (text_is(type, "item.started")) {
    const Json* item = item_of(event);
    if (is_mapping(item) && text_is(get(*item, "type"), "command_execution")) {
      const Json* command = get(*item, "command");
      return {{"shell", is_empty(command) ? "" : strip(text_form(command))}};
    }
    return {};
  }
  if (text_is(type, "tool_use")) {
    const Json* part = get(event, "part");
    if (is_mapping(part) && text_is(get(*part, "type"), "tool")) {
      const Json* state = get(*part, "state");
      const Json* input = is_mapping(state) ? get(*state, "input") : nullptr;
      return {{name_from(get(*part, "tool")), _tool_input_summary(input)}};
    }
    const Json* name = get(event, "name");
    if (is_text(name)) return {{name_from(name), _tool_input_summary(get(event, "input"))}};
    return {};
  }
  if (text_is(type, "tool_call")) {
    return {{name_from(first_given(event, {"toolName", "title"})), _tool_input_summary(get(event, "rawInput"))}};
  }
  if (text_is(type, "assistant")) {
    const Json* content = message_content(event);
    if (!content) return {};
    std::vector<ToolRelayCall> calls;
    for (const Json& element : *content) {
      if (!element.is_object() || !text_is(get(element, "type"), "tool_use")) continue;
      calls.push_back({name_from(get(element, "name")), _tool_input_summary(get(element, "input"))});
    }
    return calls;
  }
  return {};
}

std::string _display_tool_name(std::string_view name) {
  std::string raw = strip(name.empty() ? DEFAULT_TOOL_NAME : name);
  std::string key = replace_all(replace_all(lower(raw), "-", "_"), " ", "");
  const auto& table = _TOOL_DISPLAY_NAMES();
  if (auto row = table.find(key); row != table.end()) return row->second;
  static const platform::regex::Regex separators("[_-]+");
  static const platform::regex::Regex camel("([a-z])([A-Z])");
  std::string built = strip(separators.replace(raw, [](const platform::regex::Match&) { return std::string(" "); }));
  built = camel.replace(built, [](const platform::regex::Match& m) {
    return std::string(m.str(1)) + " " + std::string(m.str(2));
  });
  if (built.empty()) return std::string(DEFAULT_TOOL_NAME);
  return upper_first(built);
}

std::string _trim_tool_summary(std::string_view text, std::size_t maxlen) {
  std::string redacted = _redact_relay_text(strip(text));
  if (redacted.empty()) return "";
  std::u32string chars = platform::utf8::decode(redacted);
  if (chars.size() <= maxlen) return redacted;
  std::u32string cut = chars.substr(0, maxlen);
  const std::size_t threshold = maxlen / 3;
  std::size_t at = cut.rfind(U'\n');
  if (at == std::u32string::npos || at < threshold) at = cut.rfind(U' ');
  if (at != std::u32string::npos && at >= threshold) cut.resize(at);
  return rstrip_chars(platform::utf8::encode(cut), " ,;:") + std::string(ELLIPSIS);
}

std::string _break_code_fences(std::string_view text) { return replace_all(text, "```", BROKEN_CODE_FENCE); }

std::string _format_tool_relay(const ToolRelayCall& call, std::size_t maxlen) {
  std::string label = _clean_narration(_redact_secrets(_display_tool_name(call.name)), std::min(maxlen, LABEL_MAX));
  if (label.empty()) label = DEFAULT_TOOL_NAME;
  long long budget = static_cast<long long>(std::min(maxlen, TOOL_LINE_HARD_CAP)) -
                     static_cast<long long>(length(label)) - static_cast<long long>(LINE_MARKUP);
  if (budget < static_cast<long long>(SUMMARY_MIN)) budget = SUMMARY_MIN;
  std::string summary = _trim_tool_summary(call.summary, static_cast<std::size_t>(budget));
  std::string bold = "**" + label + "**";
  if (summary.empty()) return bold;
  if (contains(summary, "\n") || contains(summary, "`")) {
    return bold + "\n```text\n" + _break_code_fences(summary) + "\n```";
  }
  return bold + " \u00B7 `" + summary + "`";
}

std::vector<std::string> _tool_lines_from_event(const Event& event, std::size_t maxlen) {
  std::vector<std::string> lines;
  for (const auto& call : _tool_calls_from_event(event)) lines.push_back(_format_tool_relay(call, maxlen));
  return lines;
}

std::string _format_tool_burst(const std::vector<std::string>& lines) {
  if (lines.empty()) return "";
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += "\n";
    joined += TOOL_PREFIX;
    joined += lines[i];
  }
  if (length(joined) <= TOOL_LINE_HARD_CAP) return joined;
  return rstrip(platform::utf8::prefix(joined, TOOL_LINE_HARD_CAP)) + std::string(ELLIPSIS);
}

std::optional<std::string> _reasoning_from_event(const Event& event, std::size_t maxlen) {
  const Json* type = get(event, "type");
  std::string reasoning;
  if (text_is(type, "item.completed")) {
    const Json* item = item_of(event);
    if (!is_mapping(item) || !text_is(get(*item, "type"), "reasoning")) return std::nullopt;
    const Json* text = get(*item, "text");
    reasoning = reasoning_text_form(is_given(text) ? text : get(*item, "summary"));
  } else if (text_is(type, "assistant")) {
    const Json* message = get(event, "message");
    if (!is_mapping(message)) return std::nullopt;
    const Json* content = get(*message, "content");
    if (is_given(content) && !is_list(content)) return std::nullopt;
    std::vector<std::string> thoughts;
    if (is_list(content)) {
      for (const Json& element : *content) {
        if (!element.is_object() || !text_is(get(element, "type"), "thinking")) continue;
        const Json* thinking = get(element, "thinking");
        // Only text is thinking; the stream never puts anything else there.
        if (!is_text(thinking) || is_blank(thinking->get_ref<const std::string&>())) continue;
        thoughts.push_back(strip(thinking->get_ref<const std::string&>()));
      }
    }
    reasoning = join(thoughts, " ");
  } else {
    return std::nullopt;
  }
  std::string line = _clean_narration(_redact_relay_text(reasoning), maxlen);
  if (line.empty()) return std::nullopt;
  return line;
}

}  // namespace vardeko::agent
