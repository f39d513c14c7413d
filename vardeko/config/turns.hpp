#pragma once
// How much of a running agent turn the chat shows (stream modes) and how the
// narration is paced; the relock, quick-acknowledgement and handoff settings.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vardeko/config/core.hpp"

namespace vardeko::config {

// --- Stream modes ---------------------------------------------------------------

// From least to most shown.
inline constexpr std::array<std::string_view, 4> VALID_STREAM_MODES{"summary", "concise", "chatty", "full"};

// Older mode names still accepted as input, each with the mode it stands for.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> LEGACY_STREAM_ALIASES{{
    {"off", "summary"},
    {"notes", "chatty"},
    {"measured", "concise"},
    {"comprehensive", "full"},
}};

// Added to the agent's system note: the first in "concise" mode, the second
// in "summary" mode.
inline constexpr std::string_view STREAM_STEP_LINES_NOTE =
    "STREAM: This chat shows a few short mid-turn lines. The bridge cuts each line and may drop a line that "
    "names a command, a path, a tool, a function, or a file. The final reply is the message that carries the "
    "answer.";
inline constexpr std::string_view STREAM_FINAL_ONLY_NOTE =
    "STREAM: This chat does not show mid-turn text. The final reply is the only message.";

struct StreamSettings {
  // Always one of VALID_STREAM_MODES, never an older name.
  std::string DEFAULT_STREAM_MODE;
  long long AGENT_PROGRESS_DELAY, AGENT_PROGRESS_INTERVAL, AGENT_PROGRESS_MAX, AGENT_PROGRESS_MAXLEN,
      AGENT_STATUS_REPEAT_GAP, AGENT_STEP_FIRST_DELAY, AGENT_STEP_GAP, AGENT_STEP_MAX, AGENT_STEP_MAXLEN,
      AGENT_REASONING_MAXLEN, AGENT_TOOL_LINE_MAXLEN;
};

StreamSettings _make_stream_settings(const LoadContext& context);
inline const StreamSettings& stream_settings() { return loaded<StreamSettings, _make_stream_settings>(); }
inline const std::string& DEFAULT_STREAM_MODE() { return stream_settings().DEFAULT_STREAM_MODE; }

// Any typed or stored mode -> its canonical name: trimmed, lower-cased, older
// names mapped; none when it names no mode. A value that is not text is
// passed as none.
std::optional<std::string> normalize_stream_mode(std::optional<std::string_view> value);
// "chatty" and "full" narrate the turn live and show the agent's reasoning;
// "concise" shows step lines. Each takes raw or stored text.
bool streams_live_narration(std::optional<std::string_view> mode);
bool streams_step_lines(std::optional<std::string_view> mode);
bool streams_reasoning(std::optional<std::string_view> mode);

// --- Relocking -----------------------------------------------------------------

// "on": the event locks an unlocked lane again; "off": the unlock carries over.
inline constexpr std::array<std::string_view, 2> VALID_RELOCK_MODES{"on", "off"};
inline constexpr std::array<std::string_view, 4> VALID_RELOCK_EVENTS{"new", "restart", "node-switch",
                                                                     "thread-switch"};

// The relock default held by the environment variable `env_name` ("on" or
// "off" in any letter case, untrimmed), else `fallback` as given. Reads the
// process environment on every call.
std::string _relock_default(std::string_view env_name, std::string_view fallback);

// --- Quick acknowledgement ----------------------------------------------------

// "⚡ On it."
inline constexpr std::string_view INSTANT_ACK_TEXT = "\xE2\x9A\xA1 On it.";
inline constexpr std::array<std::string_view, 2> VALID_ACK_MODES{"on", "off"};
inline constexpr long long ACK_CONTEXT_ENTRY_MAXLEN = 500;
inline constexpr long long ACK_CONTEXT_MAX_ENTRIES = 10;
inline constexpr long long ACK_CONTEXT_MAXLEN = 3500;
inline constexpr long long ACK_CONTEXT_RETAIN = 40;
inline constexpr long long ACK_MAX_TOKENS = 300;
inline constexpr long long ACK_INPUT_MAXLEN = 1000;
inline constexpr long long ACK_REPLY_MAXLEN = 200;
inline constexpr long long ACK_ANSWER_MAXLEN = 1500;
// The built-in quick and judge models: the defaults when the environment
// names none, and what users fall back on when a configured id is rejected.
inline constexpr std::string_view BUILTIN_ACK_MODEL = "google/gemini-2.5-flash-lite";
inline constexpr std::string_view BUILTIN_ACK_JUDGE = "anthropic/claude-haiku-4.5";

// A provider/model id trimmed, with a colon accepted in place of the first
// slash; none when it is not of the form "provider/model" or holds a blank or
// a line feed. A value that is not text is passed as none.
std::optional<std::string> normalize_ack_model(std::optional<std::string_view> value);

// --- Handoffs -------------------------------------------------------------------

inline constexpr std::array<std::string_view, 2> VALID_HANDOFF_MODES{"instant", "ai"};
inline constexpr long long CONVLOG_ENTRY_MAXLEN = 1500;
inline constexpr long long HANDOFF_MAX_ENTRIES = 20;
inline constexpr long long HANDOFF_MAXLEN = 8000;
inline constexpr long long HANDOFF_TAIL_ENTRIES = 4;
inline constexpr long long HANDOFF_AI_TIMEOUT = 120;
// The section names are separated by " · " (U+00B7).
inline constexpr std::string_view HANDOFF_SUMMARY_PROMPT =
    "Write a handoff summary for another agent that will continue this conversation. Sections: Goal \xC2\xB7 "
    "Done \xC2\xB7 In progress \xC2\xB7 Next \xC2\xB7 Files touched \xC2\xB7 Open decisions. Plain text, under "
    "600 words. No preamble.";

// --- The installation's values -------------------------------------------------

struct TurnFeatureSettings {
  std::string DEFAULT_RELOCK_ON_NEW, DEFAULT_RELOCK_ON_RESTART, DEFAULT_RELOCK_ON_NODE_SWITCH,
      DEFAULT_RELOCK_ON_THREAD_SWITCH;
  // Keyed by the events, in the order of VALID_RELOCK_EVENTS.
  std::vector<std::pair<std::string, std::filesystem::path>> RELOCK_FILES;
  std::vector<std::pair<std::string, std::string>> RELOCK_DEFAULTS;

  long long INSTANT_ACK_AFTER, ACK_TIMEOUT;
  // Kept as configured; checked where requests are sent.
  std::string OPENROUTER_URL;
  std::string DEFAULT_ACK_MODE;
  bool ACK_CONTEXT_ENABLED;
  // Kept as configured; users judge them with normalize_ack_model.
  std::string DEFAULT_ACK_MODEL, DEFAULT_ACK_JUDGE;

  std::string DEFAULT_HANDOFF_MODE;
};

TurnFeatureSettings _make_turn_feature_settings(const LoadContext& context);
inline const TurnFeatureSettings& turn_features() {
  return loaded<TurnFeatureSettings, _make_turn_feature_settings>();
}

}  // namespace vardeko::config
