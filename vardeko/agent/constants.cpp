#include "vardeko/agent/constants.hpp"

#include "vardeko/config/timeouts.hpp"

namespace vardeko::agent {

const platform::regex::Regex& SKILL_HEADER_RE() {
  static const platform::regex::Regex re(
      R"(^SKILL (?P<name>[A-Za-z0-9][A-Za-z0-9_.:/-]*)(?: \(pack directory: [^\n]+\))?$)");
  return re;
}

const NameSet& SUBAGENT_TOOL_NAMES() {
  static const NameSet names{"subagent", "agent", "workflow", "task", "spawn_subagent", "spawn_agent"};
  return names;
}

const NameSet& SUBAGENT_ITEM_TYPES() {
  static const NameSet names{"subagent", "agent", "spawned_agent", "task", "explorer", "worker"};
  return names;
}

long long CHILD_EXIT_GRACE() { return config::timeouts().AGENT_CHILD_EXIT_GRACE; }

const NameSet& STDIN_NOTE_HARNESSES() {
  static const NameSet names{"orv"};
  return names;
}

const std::vector<std::string>& TOOL_INPUT_KEYS() {
  static const std::vector<std::string> keys{"command", "file_path", "path",    "prompt",
                                             "description", "query", "pattern", "url"};
  return keys;
}

const std::vector<std::pair<std::string, std::string>>& TOOL_DISPLAY_NAMES() {
  static const std::vector<std::pair<std::string, std::string>> names{
      {"bash", "Bash"},           {"shell", "Shell"},         {"run_terminal_command", "Shell"},
      {"read", "Read"},           {"read_file", "Read"},      {"write", "Write"},
      {"edit", "Edit"},           {"search_replace", "Edit"}, {"grep", "Grep"},
      {"glob", "Glob"},           {"list_dir", "List"},       {"task", "Subagent"},
      {"agent", "Subagent"},      {"spawn_subagent", "Subagent"}, {"spawn_agent", "Subagent"},
      {"workflow", "Workflow"},   {"web_search", "Web"},      {"websearch", "Web"},
      {"web_fetch", "Fetch"},     {"webfetch", "Fetch"},      {"open_page", "Fetch"},
      {"todowrite", "Todos"},     {"todo_write", "Todos"},
  };
  return names;
}

const NameSet& EFFECTFUL_ITEM_TYPES() {
  static const NameSet names{"command_execution", "mcp_tool_call", "collab_tool_call", "file_change"};
  return names;
}

const NameSet& RECOVERY_TOOLSETS() {
  static const NameSet names{"chat", "web", "ops", "coding"};
  return names;
}

const std::vector<std::string>& RECOVERY_SECRET_MARKERS() {
  static const std::vector<std::string> markers{"sk-",    "secret", "password", "credential",
                                                "bearer", "api_key", "apikey"};
  return markers;
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& RECOVERY_LIMIT_FIELDS() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> fields{
      {"segment_limit", {"segmentLimit", "segment_limit", "segmentModelCallLimit"}},
      {"logical_limit", {"logicalLimit", "logical_limit", "logicalModelCallLimit"}},
      {"segment_count", {"segmentCount", "segment_count", "segmentsUsed"}},
  };
  return fields;
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& RECOVERY_NESTED_LIMITS() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> fields{
      {"segment_limit", {"segment", "segmentLimit", "segment_limit"}},
      {"logical_limit", {"logical", "logicalLimit", "logical_limit"}},
      {"segment_count", {"segments", "segmentCount", "segment_count"}},
  };
  return fields;
}

const platform::regex::Regex& SECRET_PATH_BITS() {
  static const platform::regex::Regex re(
      R"((?i)(?:^|/)(?:\.ssh|\.gnupg|\.aws|\.netrc|\.npmrc|\.pypirc|id_rsa|id_ed25519|credentials|token\.json|transcript\.key)(?:/|$))");
  return re;
}

const platform::regex::Regex& SECRET_FIELD_RE() {
  static const platform::regex::Regex re(
      R"((?i)\b([A-Z0-9_-]*(?:TOKEN|SECRET|PASSWORD|PASSCODE|API[_-]?KEY|AUTH)[A-Z0-9_-]*)(\s*[:=]\s*)([^\s,;]+))");
  return re;
}

const platform::regex::Regex& BOT_TOKEN_RE() {
  static const platform::regex::Regex re(R"(\b\d{6,}:[A-Za-z0-9_-]{20,}\b)");
  return re;
}

// Anthropic keys begin "sk-ant-"; the other providers' keys "sk-".
const platform::regex::Regex& API_KEY_RE() {
  static const platform::regex::Regex re(R"(\b(?:sk-ant-[A-Za-z0-9_-]{8,}|sk-[A-Za-z0-9_-]{20,})\b)");
  return re;
}

const platform::regex::Regex& BEARER_RE() {
  static const platform::regex::Regex re(R"((?i)\b(Bearer\s+)[A-Za-z0-9._~+/=-]{16,})");
  return re;
}

const platform::regex::Regex& URL_QUERY_RE() {
  static const platform::regex::Regex re(R"(\b(https?://[^\s?]+)\?[^\s]+)");
  return re;
}

const platform::regex::Regex& USER_PATH_RE() {
  static const platform::regex::Regex re(R"((?<![\w.-])/[U]sers/[^\s"'`]+)");
  return re;
}

const platform::regex::Regex& HIGH_ENTROPY_RE() {
  static const platform::regex::Regex re(R"((?<![A-Za-z0-9_/=+-])[A-Za-z0-9_-]{40,64}(?![A-Za-z0-9_-]))");
  return re;
}

const platform::regex::Regex& RECOVERY_TOKEN() {
  static const platform::regex::Regex re(R"(^[A-Za-z0-9_.:-]{1,64}$)");
  return re;
}

const std::vector<Parameter>& RUN_SIGNATURE() {
  static const std::vector<Parameter> parameters = [] {
    std::vector<Parameter> out{{"text", false}, {"session_id", false}};
    for (const char* name :
         {"harness",         "working_dir",     "node_id",      "claude_bin",          "codex_bin",
          "opencode_bin",    "orv_bin",         "grok_bin",     "idle_timeout",        "max_timeout",
          "max_timeout_origin", "on_progress",  "effort",       "model",               "provider",
          "orv_route",       "orv_toolset",     "stream_mode",  "attachment_path",     "attachment_paths",
          "attachment_kind", "outbox_path",     "steer_settings", "orv_steer_file",    "control",
          "seat_ref",        "seat_label",      "slash",        "resident_key",        "fanout",
          "system_note",     "turn_label",      "handoff",      "handoff_from",        "handoff_when",
          "keep_block",      "request_block",   "recovery_brief", "on_tool_round",     "profile",
          "tool_scope",      "launch_guard",    "submission_guard", "expected_session_id", "codex_home",
          "access_context",  "orv_effort_from_route", "tarnix_home", "bot_context"}) {
      out.push_back({name, true});
    }
    return out;
  }();
  return parameters;
}

const std::vector<Parameter>& RUN_OWN_PARAMETERS() {
  static const std::vector<Parameter> parameters{
      {"text", false},
      {"session_id", false},
      {"history_state_root", true},
      {"history_lane_key", true},
      {"on_history_prepared", true},
      {"history_launch_guard", true},
      {"access_launch_guard", true},
  };
  return parameters;
}

std::vector<Parameter> run_published_parameters() {
  static const NameSet driver_own{"expected_session_id", "launch_guard", "submission_guard", "codex_home"};
  static const NameSet own_extra{"on_history_prepared", "access_launch_guard"};
  std::vector<Parameter> out;
  for (const auto& parameter : RUN_SIGNATURE()) {
    if (!driver_own.contains(parameter.name)) out.push_back(parameter);
  }
  for (const auto& parameter : RUN_OWN_PARAMETERS()) {
    if (parameter.name.starts_with("history_") || own_extra.contains(parameter.name)) out.push_back(parameter);
  }
  return out;
}

}  // namespace vardeko::agent
