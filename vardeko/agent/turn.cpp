// The entry of an agent turn: a local codex turn that resumes a session may
// first switch to an image-free copy of its conversation; the caller's
// launch guards are installed; failures of preparation and launch become
// fixed replies.
#include "vardeko/errors.hpp"
#include "vardeko/agent/turn.hpp"


#include <chrono>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/process.hpp"
#include "platform/regex.hpp"
#include "platform/utf8.hpp"
#include "vardeko/access/turn.hpp"
#include "vardeko/agent/child_env.hpp"
#include "vardeko/agent/constants.hpp"
#include "vardeko/agent/log.hpp"
#include "vardeko/config/harness.hpp"
#include "vardeko/config/mcp.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::agent {

namespace {

bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

// A UUID written in its canonical form: 8-4-4-4-12 lower-case hexadecimal.
bool canonical_uuid(std::string_view text) {
  static const platform::regex::Regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return form.full_match(text).has_value();
}

std::string codex_home_of(const platform::env::Environment& env) {
  auto home = env.find("CODEX_HOME");
  if (home != env.end() && !home->second.empty()) return home->second;
  auto user_home = env.find("HOME");
  std::string base = user_home != env.end() && !user_home->second.empty() ? user_home->second : "";
  if (base.empty()) {
    const char* own = std::getenv("HOME");
    base = own ? own : "";
  }
  return (std::filesystem::path(base) / ".codex").string();
}

// The error's type name as the code writes it ("std::runtime_error").
std::string type_name(const std::exception& error) { return vardeko::error_type_name(error); }

AgentResult failed(std::string_view reply, const std::optional<std::string>& session_id) {
  return AgentResult{.reply = std::string(reply), .session_id = session_id, .ok = false};
}

}  // namespace

std::string _codex_version(const std::string& program, const platform::env::Environment& env) {
  static const platform::regex::Regex version(R"(codex-cli (\d+\.\d+\.\d+)\s*)");
  try {
    auto result = platform::process::run({.argv = {program, "--version"},
                                          .env = env,
                                          .stderr_mode = platform::process::Stdio::pipe,
                                          .timeout = std::chrono::milliseconds(5000),
                                          .grace = std::chrono::milliseconds(0)});
    if (!result.timed_out && result.status.code == 0) {
      const std::string out = platform::utf8::to_valid(result.out);
      if (auto match = version.full_match(out)) return std::string(match->str(1));
    }
  } catch (const std::exception&) {
  }
  throw codex_history::HistoryPreparationError("unsupported-version");
}

AgentResult run(const std::string& text, const std::optional<std::string>& session_id, const RunOptions& options) {
  DriverArguments arguments{.text = text, .session_id = session_id, .options = options};
  const bool local_codex = options.harness == "codex" && !given(options.seat_ref) && !given(config::TARNIX_NODE());
  std::optional<codex_history::Prepared> prepared;

  if (local_codex && given(session_id) && codex_history::filesystem_supported() && canonical_uuid(*session_id)) {
    platform::env::Environment preflight;
    std::optional<std::string_view> profile;
    if (options.profile) profile = *options.profile;
    for (const auto& [name, value] : config::turn_send_env(profile)) preflight[name] = value;
    for (const auto& [name, value] : access::turn_send_env(options.access_context)) preflight[name] = value;
    const platform::env::Environment env = _child_env("codex", preflight);
    const std::string codex_home = codex_home_of(env);
    std::string program;
    if (given(options.codex_bin)) {
      program = *options.codex_bin;
    } else if (auto configured = config::harness_bin("codex"); given(configured)) {
      program = *configured;
    } else {
      program = "codex";
    }
    try {
      codex_history::PrepareOptions prepare{
          .codex_home = codex_home,
          .state_root = options.history_state_root ? *options.history_state_root : config::STATE_DIR(),
          .lane_key = options.history_lane_key
                          ? *options.history_lane_key
                          : options.profile.value_or("None") + ":" + options.node_id + ":" + *session_id,
          .version = [program, env] { return _codex_version(program, env); },
      };
      if (options.control) prepare.cancelled = [control = options.control] { return control->is_cancelled(); };
      prepared = codex_history::prepare(*session_id, prepare);
      if (prepared) {
        if (!options.on_history_prepared) throw codex_history::HistoryPreparationError("missing-lane-owner");
        if (!options.on_history_prepared(*prepared)) throw codex_history::HistoryPreparationError("lane-changed");
        arguments.session_id = prepared->session_id;
        arguments.expected_session_id = prepared->session_id;
        arguments.codex_home = codex_home;
      }
    } catch (const std::exception& error) {
      const auto* preparation = dynamic_cast<const codex_history::HistoryPreparationError*>(&error);
      const std::string code = preparation ? preparation->code() : "preparation-failed";
      prepared = std::nullopt;
      if (code != "missing-history") {
        _log("codex history preparation failed code=" + code);
        return failed(code == "journal-busy" ? RECOVERY_BUSY_REPLY : RECOVERY_FAILED_REPLY, session_id);
      }
    }
  }

  // The guard reads the session the turn holds when the harness starts: the
  // prepared copy's after a preparation, the caller's otherwise.
  if (local_codex && options.history_launch_guard) {
    arguments.launch_guard = [guard = options.history_launch_guard, session = arguments.session_id] {
      return guard(session);
    };
  }
  if (options.access_launch_guard) arguments.submission_guard = options.access_launch_guard;

  AgentResult result;
  try {
    result = _run(arguments);
  } catch (const codex_history::HistoryPreparationError& error) {
    _log("codex history launch prevented code=" + error.code());
    return failed(CHANGED_BEFORE_LAUNCH_REPLY, arguments.session_id);
  } catch (const std::exception& error) {
    if (!local_codex) throw;
    _log("codex turn failed category=" + type_name(error));
    return failed(CODEX_TURN_FAILED_REPLY, arguments.session_id);
  }
  if (!prepared) return result;
  AgentResult noticed = result;
  noticed.reply = result.reply.empty() ? std::string(RECOVERY_NOTICE) : std::string(RECOVERY_NOTICE) + "\n\n" + result.reply;
  return noticed;
}

}  // namespace vardeko::agent
