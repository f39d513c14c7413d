#include "vardeko/config/turns.hpp"

#include <algorithm>

#include "platform/env.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::config {

namespace {

constexpr std::string_view OPENROUTER_CHAT_COMPLETIONS = "https://openrouter.ai/api/v1/chat/completions";

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The choice rule: the value (or the default when unset), lower-cased but not
// trimmed, when it is an allowed word; otherwise the default as given.
template <std::size_t N>
std::string choose(const std::optional<std::string>& raw, std::string_view fallback,
                   const std::array<std::string_view, N>& allowed) {
  std::string word = _lower(raw ? std::string_view(*raw) : fallback);
  if (is_one_of(word, allowed)) return word;
  return std::string(fallback);
}

std::string relock_default_from(const LoadContext& context, std::string_view env_name, std::string_view fallback) {
  return choose(context.get(env_name), fallback, VALID_RELOCK_MODES);
}

std::string normalized_or_empty(std::optional<std::string_view> mode) {
  return normalize_stream_mode(mode).value_or("");
}

}  // namespace

// --- Stream modes ---------------------------------------------------------------

std::optional<std::string> normalize_stream_mode(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string mode = _lower(_trim(*value));
  for (const auto& [older, canonical] : LEGACY_STREAM_ALIASES) {
    if (mode == older) {
      mode = std::string(canonical);
      break;
    }
  }
  if (is_one_of(mode, VALID_STREAM_MODES)) return mode;
  return std::nullopt;
}

bool streams_live_narration(std::optional<std::string_view> mode) {
  std::string m = normalized_or_empty(mode);
  return m == "chatty" || m == "full";
}

bool streams_step_lines(std::optional<std::string_view> mode) { return normalized_or_empty(mode) == "concise"; }

bool streams_reasoning(std::optional<std::string_view> mode) {
  std::string m = normalized_or_empty(mode);
  return m == "chatty" || m == "full";
}

StreamSettings _make_stream_settings(const LoadContext& c) {
  StreamSettings s{};
  auto raw = c.get("VARDEKO_STREAM");
  s.DEFAULT_STREAM_MODE = normalize_stream_mode(raw ? std::string_view(*raw) : "concise").value_or("concise");
  s.AGENT_PROGRESS_DELAY = _env_int(c, "VARDEKO_PROGRESS_DELAY", 2);
  s.AGENT_PROGRESS_INTERVAL = _env_int(c, "VARDEKO_PROGRESS_INTERVAL", 15);
  s.AGENT_PROGRESS_MAX = _env_int(c, "VARDEKO_PROGRESS_MAX", 240);
  s.AGENT_PROGRESS_MAXLEN = _env_int(c, "VARDEKO_PROGRESS_MAXLEN", 200);
  s.AGENT_STATUS_REPEAT_GAP = _env_int(c, "VARDEKO_STATUS_REPEAT_GAP", 120);
  s.AGENT_STEP_FIRST_DELAY = _env_int(c, "VARDEKO_STEP_FIRST_DELAY", 10);
  s.AGENT_STEP_GAP = _env_int(c, "VARDEKO_STEP_GAP", 45);
  s.AGENT_STEP_MAX = _env_int(c, "VARDEKO_STEP_MAX", 8);
  s.AGENT_STEP_MAXLEN = _env_int(c, "VARDEKO_STEP_MAXLEN", 140);
  s.AGENT_REASONING_MAXLEN = _env_int(c, "VARDEKO_REASONING_MAXLEN", 400);
  s.AGENT_TOOL_LINE_MAXLEN = _env_int(c, "VARDEKO_TOOL_LINE_MAXLEN", 160);
  return s;
}

// --- Relocking, quick acknowledgement, handoffs ---------------------------------

std::string _relock_default(std::string_view env_name, std::string_view fallback) {
  return choose(platform::env::get(env_name), fallback, VALID_RELOCK_MODES);
}

std::optional<std::string> normalize_ack_model(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string id = _trim(*value);
  if (id.empty() || id.find_first_of("\n ") != std::string::npos) return std::nullopt;
  if (id.find('/') == std::string::npos) {
    auto colon = id.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // "provider:model" is accepted for "provider/model"; later colons (a
    // variant such as ":free") stay as they are.
    id[colon] = '/';
  }
  auto slash = id.find('/');
  if (slash == 0 || slash + 1 == id.size()) return std::nullopt;
  return id;
}

TurnFeatureSettings _make_turn_feature_settings(const LoadContext& c) {
  TurnFeatureSettings s{};
  s.DEFAULT_RELOCK_ON_NEW = relock_default_from(c, "VARDEKO_RELOCK_ON_NEW", "off");
  s.DEFAULT_RELOCK_ON_RESTART = relock_default_from(c, "VARDEKO_RELOCK_ON_RESTART", "on");
  s.DEFAULT_RELOCK_ON_NODE_SWITCH = relock_default_from(c, "VARDEKO_RELOCK_ON_NODE_SWITCH", "on");
  s.DEFAULT_RELOCK_ON_THREAD_SWITCH = relock_default_from(c, "VARDEKO_RELOCK_ON_THREAD_SWITCH", "on");
  const StatePaths& paths = state_paths();
  s.RELOCK_FILES = {
      {"new", paths.RELOCK_ON_NEW_FILE},
      {"restart", paths.RELOCK_ON_RESTART_FILE},
      {"node-switch", paths.RELOCK_ON_NODE_SWITCH_FILE},
      {"thread-switch", paths.RELOCK_ON_THREAD_SWITCH_FILE},
  };
  s.RELOCK_DEFAULTS = {
      {"new", s.DEFAULT_RELOCK_ON_NEW},
      {"restart", s.DEFAULT_RELOCK_ON_RESTART},
      {"node-switch", s.DEFAULT_RELOCK_ON_NODE_SWITCH},
      {"thread-switch", s.DEFAULT_RELOCK_ON_THREAD_SWITCH},
  };

  s.INSTANT_ACK_AFTER = _env_int(c, "VARDEKO_INSTANT_ACK_AFTER", 1);
  s.OPENROUTER_URL = c.get("VARDEKO_OPENROUTER_URL").value_or(std::string(OPENROUTER_CHAT_COMPLETIONS));
  s.DEFAULT_ACK_MODE = choose(c.get("VARDEKO_ACK"), "off", VALID_ACK_MODES);
  s.ACK_CONTEXT_ENABLED = _env_flag(c, "VARDEKO_ACK_CONTEXT", "1", {"1", "true", "yes", "on"});
  s.DEFAULT_ACK_MODEL = c.get("VARDEKO_ACK_MODEL").value_or(std::string(BUILTIN_ACK_MODEL));
  s.DEFAULT_ACK_JUDGE = c.get("VARDEKO_ACK_JUDGE").value_or(std::string(BUILTIN_ACK_JUDGE));
  s.ACK_TIMEOUT = _env_int(c, "VARDEKO_ACK_TIMEOUT", 8);

  s.DEFAULT_HANDOFF_MODE = choose(c.get("VARDEKO_HANDOFF"), "instant", VALID_HANDOFF_MODES);
  return s;
}

}  // namespace vardeko::config
