#pragma once
// The command line of each agent tool (claude, codex, opencode, orv, grok)
// for one turn: executable, output format, access flags, model, effort,
// session to resume and the tool-specific options. The prompt never travels
// on the command line; every form makes the tool read it from standard input.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vardeko::agent {

// A value from outside (a session id, a model or effort token, a route) that
// the tool would read as an option of its own: it begins with "-" or holds a
// NUL character. Nothing is started with it.
class UnsafeArgument : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The choices of one launch. None means the harness's configured default:
// the system note TELEGRAM_SYSTEM_NOTE, the models AGENT_MODEL, CODEX_MODEL,
// OPENCODE_MODEL, ORV_MODEL and GROK_MODEL. Only the executable of `harness`
// is consulted.
struct ArgvOptions {
  std::string harness{"claude"};
  std::optional<std::string> claude_bin{};
  std::optional<std::string> codex_bin{};
  std::optional<std::string> opencode_bin{};
  std::optional<std::string> orv_bin{};
  std::optional<std::string> grok_bin{};
  std::optional<std::string> system_note{};
  std::optional<std::string> model{};
  std::optional<std::string> codex_model{};
  std::optional<std::string> opencode_model{};
  std::optional<std::string> orv_model{};
  std::optional<std::string> orv_provider{};  // only without a route
  std::optional<std::string> orv_route{};     // selects the routed orv form
  std::string orv_toolset{"coding"};
  std::optional<std::string> opencode_provider{};
  std::optional<std::string> grok_model{};
  // None: the harness default; EFFORT_OMIT (""): no effort flag where the
  // harness honours it (codex, grok).
  std::optional<std::string> effort{};
  std::optional<std::string> image_path{};
  std::optional<std::vector<std::string>> image_paths{};  // when given (even empty) replaces image_path
  std::optional<bool> opencode_print_logs{};
  std::optional<std::string> opencode_log_level{};
  std::optional<std::string> steer_settings{};
  std::optional<std::string> orv_steer_file{};
  std::optional<long long> orv_deadline_ms{};
  std::optional<std::string> mcp_config_path{};
  std::optional<std::string> slash{};  // an opencode command such as "compact" or "/compact"
  bool resident = false;               // claude reads JSON messages on standard input
  std::string tool_scope{"full"};      // "chat" selects the chat-only flags
  std::optional<std::string> grok_session_id{};  // id for a new grok session
};

// The command line, executable first. Throws cli_catalog::UnlistedModel when
// the codex or grok catalog does not list the model, and UnsafeArgument for
// a session id, model, effort or other token that begins with "-".
std::vector<std::string> build_argv(const std::optional<std::string>& session_id, const ArgvOptions& options = {});

// The effort grok is given for a model, or none for no effort flag.
std::optional<std::string> _grok_effort_for_model(std::string_view grok_model,
                                                  const std::optional<std::string>& effort);

// `value` as a TOML basic string, quotes included.
std::string _toml_basic_string(std::string_view value);

}  // namespace vardeko::agent
