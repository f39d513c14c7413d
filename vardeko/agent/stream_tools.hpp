#pragma once
// Tool calls announced in an event stream, and the lines that relay them (and
// the agent's reasoning) into the chat.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vardeko/agent/constants.hpp"
#include "vardeko/agent/records.hpp"
#include "vardeko/agent/stream_events.hpp"

namespace vardeko::agent {

// TOOL_INPUT_KEYS, BROKEN_CODE_FENCE, TOOL_PREFIX and TOOL_LINE_HARD_CAP are
// agent constants.

// The tool calls one event announces (claude, codex, opencode, orv, grok
// shapes), in the event's order.
std::vector<ToolRelayCall> _tool_calls_from_event(const Event& event);

// The one-line summary of a tool input (nullptr for none): the first
// non-blank text among TOOL_INPUT_KEYS of a mapping, or the trimmed text form
// of any other given value.
std::string _tool_input_summary(const Event* tool_input);

// The name under which a tool is shown ("bash" -> "Bash", "readFile" -> "Read File").
std::string _display_tool_name(std::string_view name);

// The summary redacted and cut to at most `maxlen` characters plus "…".
std::string _trim_tool_summary(std::string_view text, std::size_t maxlen);

// Every run of three backticks replaced by BROKEN_CODE_FENCE.
std::string _break_code_fences(std::string_view text);

// The Markdown tool line of one call: the bold label alone, with the summary
// as inline code, or with the summary in a fenced block. Never empty.
std::string _format_tool_relay(const ToolRelayCall& call, std::size_t maxlen);

// The tool lines of the event's calls, in order.
std::vector<std::string> _tool_lines_from_event(const Event& event, std::size_t maxlen);

// The tool lines of one event as one message, each behind TOOL_PREFIX; cut
// to TOOL_LINE_HARD_CAP characters plus "…". "" for no lines.
std::string _format_tool_burst(const std::vector<std::string>& lines);

// The reasoning line of a codex reasoning item or claude thinking blocks,
// redacted and cleaned to one line of at most `maxlen` characters; none when
// the event has none.
std::optional<std::string> _reasoning_from_event(const Event& event, std::size_t maxlen);

}  // namespace vardeko::agent
