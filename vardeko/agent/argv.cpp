#include "vardeko/agent/argv.hpp"

#include <algorithm>

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/agent/constants.hpp"
#include "vardeko/cli_catalog.hpp"
#include "vardeko/config/efforts.hpp"
#include "vardeko/config/harness.hpp"
#include "vardeko/config/mcp.hpp"
#include "vardeko/config/models.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/config/prompts.hpp"
#include "vardeko/config/providers.hpp"
#include "vardeko/harness_access.hpp"

namespace vardeko::agent {
namespace {

using Argv = std::vector<std::string>;

bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

bool is_omit(const std::optional<std::string>& effort) { return effort && *effort == EFFORT_OMIT; }

// Outside values sit where the tool expects an option's value or a
// positional word; one that looks like an option would change what the tool
// does, so it is refused rather than passed.
const std::string& checked(const std::string& value, std::string_view what) {
  if (value.starts_with('-')) {
    throw UnsafeArgument("refusing a " + std::string(what) + " that begins with \"-\"");
  }
  if (value.find('\0') != std::string::npos) {
    throw UnsafeArgument("refusing a " + std::string(what) + " that holds a NUL character");
  }
  return value;
}

void append(Argv& argv, std::initializer_list<std::string> items) { argv.insert(argv.end(), items); }
void append(Argv& argv, const Argv& items) { argv.insert(argv.end(), items.begin(), items.end()); }

std::string program_of(const ArgvOptions& o) {
  const std::optional<std::string>* given = &o.claude_bin;
  if (o.harness == "codex") given = &o.codex_bin;
  if (o.harness == "opencode") given = &o.opencode_bin;
  if (o.harness == "orv") given = &o.orv_bin;
  if (o.harness == "grok") given = &o.grok_bin;
  if (o.harness != "codex" && o.harness != "opencode" && o.harness != "orv" && o.harness != "grok" &&
      o.harness != "claude") {
    given = nullptr;  // an id outside the five has no executable option of its own
  }
  if (given && non_empty(*given)) return **given;
  auto found = config::harness_bin(o.harness);
  if (found && !found->empty()) return *found;
  return o.harness;
}

std::string system_note_of(const ArgvOptions& o) {
  return o.system_note ? *o.system_note : config::TELEGRAM_SYSTEM_NOTE();
}

Argv claude_form(const std::string& program, const std::optional<std::string>& session_id, const ArgvOptions& o) {
  Argv argv{program, "-p", "--output-format", "stream-json", "--verbose"};
  if (o.resident) append(argv, {"--input-format", "stream-json"});
  argv.push_back("--include-partial-messages");
  bool chat = o.tool_scope == "chat";
  append(argv, chat ? harness_access::chat_only_argv("claude") : harness_access::full_access_argv("claude"));
  if (non_empty(o.mcp_config_path) && !chat) {
    append(argv, {"--allowedTools", std::string(config::TARNIX_MCP_ALLOW_RULE), "--mcp-config", *o.mcp_config_path});
  }
  append(argv, {"--append-system-prompt", system_note_of(o)});
  append(argv, {"--model", checked(config::claude_model_id(o.model ? *o.model : config::AGENT_MODEL()), "model")});
  append(argv, {"--effort", checked(non_empty(o.effort) ? *o.effort : config::AGENT_EFFORT(), "effort")});
  if (non_empty(o.steer_settings)) append(argv, {"--settings", *o.steer_settings});
  if (non_empty(session_id)) append(argv, {"--resume", checked(*session_id, "session id")});
  return argv;
}

Argv codex_form(const std::string& program, const std::optional<std::string>& session_id, const ArgvOptions& o) {
  bool chat = o.tool_scope == "chat";
  std::string codex_model = o.codex_model ? *o.codex_model : config::CODEX_MODEL();
  Argv argv{program};
  if (!chat) append(argv, harness_access::full_access_argv("codex"));
  argv.push_back("exec");
  if (chat) append(argv, harness_access::chat_only_argv("codex"));
  if (non_empty(session_id)) append(argv, {"resume", checked(*session_id, "session id")});
  append(argv, {"--json", "--skip-git-repo-check"});
  if (!codex_model.empty()) {
    auto id = cli_catalog::resolve_model_token("codex", codex_model);
    if (!id) throw cli_catalog::UnlistedModel("codex", codex_model);
    append(argv, {"--model", checked(*id, "model")});
  }
  if (!is_omit(o.effort)) {
    std::string effort = o.effort ? *o.effort : config::CODEX_EFFORT();
    auto levels = config::codex_efforts_for_model(codex_model);
    if (std::find(levels.begin(), levels.end(), effort) != levels.end()) {
      append(argv, {"-c", "model_reasoning_effort=\"" + effort + "\""});
    }
  }
  append(argv, {"-c", "developer_instructions=" + _toml_basic_string(system_note_of(o))});
  if (o.image_paths) {
    for (const auto& path : *o.image_paths) append(argv, {"--image", checked(path, "image path")});
  } else if (non_empty(o.image_path)) {
    append(argv, {"--image", checked(*o.image_path, "image path")});
  }
  argv.push_back("-");
  return argv;
}

// The first word of an opencode command, its leading "/" removed; none when
// no word remains.
std::optional<std::string> command_name(std::string_view slash) {
  while (!slash.empty() && slash.front() == '/') slash.remove_prefix(1);
  std::u32string points = platform::utf8::decode(slash);
  auto begin = std::find_if(points.begin(), points.end(), [](char32_t c) { return !platform::unicode::is_space(c); });
  if (begin == points.end()) return std::nullopt;
  auto end = std::find_if(begin, points.end(), [](char32_t c) { return platform::unicode::is_space(c); });
  return platform::utf8::encode(std::u32string(begin, end));
}

Argv opencode_form(const std::string& program, const std::optional<std::string>& session_id, const ArgvOptions& o) {
  Argv argv{program, "run", "--format", "json"};
  if (o.tool_scope != "chat") append(argv, harness_access::full_access_argv("opencode"));
  if (non_empty(o.slash)) {
    if (auto name = command_name(*o.slash)) append(argv, {"--command", checked(*name, "command name")});
  }
  bool print_logs = o.opencode_print_logs.value_or(config::opencode().OPENCODE_PRINT_LOGS);
  if (print_logs) {
    std::string level = non_empty(o.opencode_log_level) ? *o.opencode_log_level : config::opencode().OPENCODE_LOG_LEVEL;
    append(argv, {"--print-logs", "--log-level", checked(level, "log level")});
  }
  std::string model = o.opencode_model ? *o.opencode_model : config::OPENCODE_MODEL();
  if (!model.empty()) {
    std::optional<std::string_view> provider;
    if (o.opencode_provider) provider = *o.opencode_provider;
    append(argv, {"-m", checked(config::opencode_model_id(model, provider), "model")});
  }
  if (non_empty(session_id)) append(argv, {"-s", checked(*session_id, "session id")});
  std::string effort = non_empty(o.effort) ? *o.effort : config::OPENCODE_EFFORT();
  if (effort != "default") append(argv, {"--variant", checked(effort, "effort")});
  return argv;
}

Argv orv_form(const std::string& program, const std::optional<std::string>& session_id, const ArgvOptions& o) {
  bool chat = o.tool_scope == "chat";
  std::string model = o.orv_model ? *o.orv_model : config::ORV_MODEL();
  std::string effort = non_empty(o.effort) ? *o.effort : config::ORV_EFFORT();
  std::string db = config::state_paths().ORV_DB.string();
  Argv argv;
  if (non_empty(o.orv_route)) {
    argv = {program, "run", "--sdk", "--route", checked(*o.orv_route, "route"), "--json", "--stdin",
            "--input-format", "json"};
    append(argv, {"--db", db});
    append(argv, {"--model", checked(model, "model")});
    append(argv, {"--effort", checked(effort, "effort")});
    append(argv, {"--toolset", chat ? std::string("chat") : checked(o.orv_toolset, "toolset")});
    append(argv, {"--permission-mode", chat ? std::string("default") : config::ORV_PERMISSION_MODE()});
    if (o.orv_deadline_ms) append(argv, {"--deadline-ms", std::to_string(std::max(*o.orv_deadline_ms, 1LL))});
  } else {
    std::optional<std::string_view> provider;
    if (o.orv_provider) provider = *o.orv_provider;
    auto [runtime_provider, model_id] = config::orv_run_target(model, provider);
    argv = {program, "run", "--json", "--stdin"};
    append(argv, {"--provider", checked(runtime_provider, "provider")});
    append(argv, {"--model", checked(model_id, "model")});
    append(argv, {"--effort", checked(effort, "effort")});
    if (chat) {
      append(argv, harness_access::chat_only_argv("orv"));
    } else {
      append(argv, {"--permission-mode", config::ORV_PERMISSION_MODE()});
    }
    append(argv, {"--db", db});
  }
  if (non_empty(session_id)) append(argv, {"--resume", checked(*session_id, "session id")});
  if (non_empty(o.orv_steer_file)) append(argv, {"--steer-file", *o.orv_steer_file});
  return argv;
}

Argv grok_form(const std::string& program, const std::optional<std::string>& session_id, const ArgvOptions& o) {
  std::string grok_model = o.grok_model ? *o.grok_model : config::GROK_MODEL();
  auto grok_id = cli_catalog::resolve_model_token("grok", grok_model);
  if (!grok_id) throw cli_catalog::UnlistedModel("grok", grok_model);
  Argv argv{program, "--output-format", "streaming-json"};
  append(argv, o.tool_scope == "chat" ? harness_access::chat_only_argv("grok") : harness_access::full_access_argv("grok"));
  append(argv, {"--prompt-file", "/dev/stdin", "--model", checked(*grok_id, "model")});
  if (auto effort = _grok_effort_for_model(grok_model, o.effort); effort && !effort->empty()) {
    append(argv, {"--effort", checked(*effort, "effort")});
  }
  append(argv, {"--rules", system_note_of(o)});
  if (non_empty(session_id)) {
    append(argv, {"--resume", checked(*session_id, "session id")});
  } else if (non_empty(o.grok_session_id)) {
    append(argv, {"--session-id", checked(*o.grok_session_id, "session id")});
  }
  return argv;
}

}  // namespace

std::vector<std::string> build_argv(const std::optional<std::string>& session_id, const ArgvOptions& options) {
  std::string program = program_of(options);
  if (options.harness == "grok") return grok_form(program, session_id, options);
  if (options.harness == "orv") return orv_form(program, session_id, options);
  if (options.harness == "opencode") return opencode_form(program, session_id, options);
  if (options.harness == "codex") return codex_form(program, session_id, options);
  return claude_form(program, session_id, options);
}

std::optional<std::string> _grok_effort_for_model(std::string_view grok_model,
                                                  const std::optional<std::string>& effort) {
  if (is_omit(effort)) return std::nullopt;
  auto levels = config::grok_efforts_for_model(grok_model);
  std::string chosen = effort ? *effort : config::GROK_EFFORT();
  if (std::find(levels.begin(), levels.end(), chosen) != levels.end()) return chosen;
  return std::nullopt;
}

std::string _toml_basic_string(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace vardeko::agent
