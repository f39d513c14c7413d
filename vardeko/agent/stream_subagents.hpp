#pragma once
// Subagent starts and completions in the event streams, with a short title
// and, for a completion, the subagent's result text.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "vardeko/agent/constants.hpp"
#include "vardeko/agent/stream_events.hpp"

namespace vardeko::agent {

// SUBAGENT_TOOL_NAMES and SUBAGENT_ITEM_TYPES (normalised names) are agent
// constants.

struct SubagentPhase {
  std::string uid{};     // the subagent's id in its stream; never empty
  std::string title{};   // one short line; empty in claude tool-result completions
  std::string phase{};   // "start" or "done"
  std::string detail{};  // the result text of a completion
  bool operator==(const SubagentPhase&) const = default;
};

// Trimmed, lower case, "-" as "_", spaces removed.
std::string _normalize_tool_name(std::string_view name);
// Whether a tool name or item type names a subagent.
bool is_subagent_tool(std::string_view name);
// The first line of `summary`, cleaned to 80 characters; `fallback` when
// nothing is left.
std::string _subagent_title(std::string_view summary, std::string_view fallback = "task");
// The title from a tool input's description, title, name or prompt, else from
// its input summary.
std::string _subagent_title_from_input(const Event* tool_input, std::string_view fallback = "task");
// The visible result text of a result payload (text, list of parts, mapping).
std::string _subagent_result_text(const Event* payload);
// The subagent phases one event carries, in order.
std::vector<SubagentPhase> _subagent_phases(const Event& event);

}  // namespace vardeko::agent
