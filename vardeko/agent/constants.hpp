#pragma once
// The agent module's named constants: effort and skill-block markers,
// progress prefixes, name sets, intervals and exit codes, the tool display
// names, the redaction and recovery patterns (compiled once, shared by every
// thread), fixed texts, and the published parameter list of a turn.
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/regex.hpp"

namespace vardeko::agent {

using NameSet = std::set<std::string, std::less<>>;

// --- read by agent invocation building -------------------------------------------

// The effort that asks for no effort flag at all; an absent effort instead
// means the harness's configured default.
inline constexpr std::string_view EFFORT_OMIT = "";
// The lines around a marked skill block of a turn note.
inline constexpr std::string_view SKILL_BLOCK_OPEN = "<!-- vardeko-invoked-skill -->";
inline constexpr std::string_view SKILL_BLOCK_CLOSE = "<!-- /vardeko-skill -->";
// First line of the skill prefix given to a resumed codex session.
inline constexpr std::string_view CODEX_INVOKED_SKILL_LEAD =
    "INVOKED SKILL director brief (bridge-stated; follow it for the owner's message below):";
// The skill that is always on.
inline constexpr std::string_view ALWAYS_ON_SKILL_NAME = "vardeko";

// The header line of a skill block; the skill's name in the group "name".
const platform::regex::Regex& SKILL_HEADER_RE();

// --- read by process execution, event streams and the turn driver -------------------

inline constexpr std::string_view PROGRESS_PREFIX = "\U0001F4AD ";
inline constexpr std::string_view REASONING_PREFIX = "\U0001F9E0 ";
inline constexpr std::string_view TOOL_PREFIX = "\U0001F527 ";
inline constexpr std::string_view FANOUT_PREFIX = "\U0001F9E9 ";

const NameSet& SUBAGENT_TOOL_NAMES();
const NameSet& SUBAGENT_ITEM_TYPES();
inline constexpr double POLL_INTERVAL = 2.0;
// Seconds a child may take to exit after its final event: the configured
// AGENT_CHILD_EXIT_GRACE.
long long CHILD_EXIT_GRACE();
// Harnesses that receive the turn note on standard input.
const NameSet& STDIN_NOTE_HARNESSES();
// The exit status with which the orv runtime asks for a continuation.
inline constexpr int ORV_CONTINUATION_EXIT = 3;

// Input keys whose value summarises a tool call, in order of preference.
const std::vector<std::string>& TOOL_INPUT_KEYS();
// A backtick, a zero-width space and two backticks.
inline constexpr std::string_view BROKEN_CODE_FENCE = "`\u200B``";
// Tool name (lower case) -> display name.
const std::vector<std::pair<std::string, std::string>>& TOOL_DISPLAY_NAMES();
inline constexpr std::size_t TOOL_LINE_HARD_CAP = 900;
inline constexpr std::string_view CAPACITY_SENTENCE = "Selected model is at capacity. Please try a different model.";
const NameSet& EFFECTFUL_ITEM_TYPES();
// The codex recovery brief, with the placeholders {outcome} and {work}.
inline constexpr std::string_view CODEX_BRIEF =
    "Bridge note. The previous invocation on this lane ended unsuccessfully with {outcome}. Work state: {work}. "
    "Completion is unverified. Command-session handles from that invocation are not recovery ids. Inspect durable "
    "application state before continuing. The message below is the task. Do not replay the previous request unless "
    "this message asks for that.";
inline constexpr double TURN_STOP_GRACE_S = 3.0;
const NameSet& RECOVERY_TOOLSETS();
// Markers of values never written to the recovery log, in order.
const std::vector<std::string>& RECOVERY_SECRET_MARKERS();
// Field name -> event keys it is read from, in order of preference.
const std::vector<std::pair<std::string, std::vector<std::string>>>& RECOVERY_LIMIT_FIELDS();
const std::vector<std::pair<std::string, std::vector<std::string>>>& RECOVERY_NESTED_LIMITS();
inline constexpr std::string_view RECOVERY_NOTICE =
    "Recovered the conversation after an image-history error. Earlier images may need to be reopened.";

// Redaction and recovery patterns.
const platform::regex::Regex& SECRET_PATH_BITS();
const platform::regex::Regex& SECRET_FIELD_RE();
const platform::regex::Regex& BOT_TOKEN_RE();
const platform::regex::Regex& API_KEY_RE();
const platform::regex::Regex& BEARER_RE();
const platform::regex::Regex& URL_QUERY_RE();
const platform::regex::Regex& USER_PATH_RE();
const platform::regex::Regex& HIGH_ENTROPY_RE();
const platform::regex::Regex& RECOVERY_TOKEN();

// --- the published parameter list of a turn --------------------------------------------

struct Parameter {
  std::string name{};
  bool keyword_only = false;
  bool operator==(const Parameter&) const = default;
};

// The parameters of the internal turn operation, in order.
const std::vector<Parameter>& RUN_SIGNATURE();
// The parameters of the public turn operation itself (its further named
// options go on to the internal one).
const std::vector<Parameter>& RUN_OWN_PARAMETERS();
// What the public turn operation publishes: the internal parameters without
// the four that belong to the driver, then its own history options.
std::vector<Parameter> run_published_parameters();

}  // namespace vardeko::agent
