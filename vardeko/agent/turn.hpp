#pragma once
// One agent turn from the caller's side: `run` takes the message, the
// session to resume and the turn's dials, runs the harness (claude, codex,
// opencode, orv or grok) with its time budget, launch mode, continuations
// and the one retry of an empty resumed session, and returns the turn's
// AgentResult with the fixed chat reply of every failure it recognises.
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vardeko/access/records.hpp"
#include "vardeko/agent/consume.hpp"
#include "vardeko/agent/records.hpp"
#include "vardeko/agent/stream_closing.hpp"
#include "vardeko/agent/submit.hpp"
#include "vardeko/codex_history.hpp"
#include "vardeko/turnctl.hpp"

namespace vardeko::agent {

// A number of seconds as the caller wrote it: whole ("600") or with a
// fraction ("600.0"); log lines and replies write it back the same way.
struct Seconds {
  double value = 0.0;
  bool whole = false;
  Seconds() = default;
  Seconds(int v) : value(v), whole(true) {}        // NOLINT: a plain number of seconds
  Seconds(long long v) : value(static_cast<double>(v)), whole(true) {}  // NOLINT
  Seconds(double v) : value(v), whole(false) {}    // NOLINT
  std::string text() const;
  bool operator==(const Seconds&) const = default;
};

// The maximum of a turn: DEFAULT_TIMEOUT (the configured maximum), a number
// of seconds, or none (no maximum; granted only to a continuous orv turn).
using TurnMaxTimeout = std::variant<DefaultTimeout, std::optional<Seconds>>;

inline constexpr std::string_view RECOVERY_BUSY_REPLY =
    "\u26A0\uFE0F Conversation recovery is temporarily busy. The requested work did not start. Try again shortly. "
    "Your conversation is saved.";
inline constexpr std::string_view RECOVERY_FAILED_REPLY =
    "\u26A0\uFE0F The conversation could not be recovered. The requested work did not start. `/new` starts a fresh "
    "conversation and loses this chat context.";
inline constexpr std::string_view CHANGED_BEFORE_LAUNCH_REPLY =
    "\u26A0\uFE0F The conversation changed before launch. The requested work did not start.";
inline constexpr std::string_view CODEX_TURN_FAILED_REPLY =
    "\u26A0\uFE0F The Codex turn failed. I did not retry it. Some work may have started.";

// The turn's options. Every option left out takes the driver's default;
// none of a folder, an executable, a model or a time means the configured one.
struct RunOptions {
  std::string harness{"claude"};
  // None: the configured WORKING_DIR; "": no folder (the bridge's own).
  std::optional<std::string> working_dir{};
  std::string node_id{};
  std::optional<std::string> claude_bin{};
  std::optional<std::string> codex_bin{};
  std::optional<std::string> opencode_bin{};
  std::optional<std::string> orv_bin{};
  std::optional<std::string> grok_bin{};
  std::optional<double> idle_timeout{};  // none: AGENT_IDLE_TIMEOUT
  TurnMaxTimeout max_timeout{DEFAULT_TIMEOUT};
  std::optional<std::string> max_timeout_origin{};
  ProgressCallback on_progress{};
  std::optional<std::string> effort{};
  std::optional<std::string> model{};
  std::optional<std::string> provider{};
  std::optional<std::string> orv_route{};
  std::string orv_toolset{"coding"};
  std::optional<std::string> stream_mode{"chatty"};
  std::optional<std::string> attachment_path{};
  std::optional<std::vector<std::string>> attachment_paths{};
  std::optional<std::string> attachment_kind{};
  std::optional<std::string> outbox_path{};
  std::optional<std::string> steer_settings{};
  std::optional<std::string> orv_steer_file{};
  turnctl::TurnControl* control = nullptr;
  std::optional<std::string> seat_ref{};
  std::optional<std::string> seat_label{};
  std::optional<std::string> slash{};
  std::optional<std::string> resident_key{};
  bool fanout = false;
  std::optional<std::string> system_note{};
  std::optional<std::string> turn_label{};
  std::optional<std::string> handoff{};
  std::optional<std::string> handoff_from{};
  std::optional<std::string> handoff_when{};
  std::optional<std::string> keep_block{};
  std::optional<std::string> request_block{};
  std::optional<std::string> recovery_brief{};
  ToolRoundHook on_tool_round{};
  std::optional<std::string> profile{};
  std::string tool_scope{"full"};
  std::optional<access::AuthContext> access_context{};
  bool orv_effort_from_route = false;
  std::optional<std::string> tarnix_home{};
  std::optional<std::string> bot_context{};

  // The codex history options of a local codex turn that resumes a session.
  std::optional<std::filesystem::path> history_state_root{};  // none: STATE_DIR
  std::optional<std::string> history_lane_key{};  // none: profile:node:session
  // The lane owner's acceptance of a prepared copy; false refuses it.
  std::function<bool(const codex_history::Prepared&)> on_history_prepared{};
  // The lane owner's guard that the lane still expects this session, held
  // while the harness starts; may raise HistoryPreparationError.
  std::function<ScopedGuard(const std::optional<std::string>&)> history_launch_guard{};
  // The caller's access guard, held while the prompt is written.
  GuardFactory access_launch_guard{};
};

// Runs one agent turn and blocks until it has ended.
AgentResult run(const std::string& text, const std::optional<std::string>& session_id = std::nullopt,
                const RunOptions& options = {});

// The installed codex tool's version ("0.46.0"); HistoryPreparationError
// "unsupported-version" when it cannot be told within 5 seconds.
std::string _codex_version(const std::string& program, const platform::env::Environment& env);

// --- the driver behind `run` ---------------------------------------------------------

// One launch as the driver hands it to the execution layer.
struct LaunchCall {
  std::vector<std::string> argv{};
  std::string prompt{};
  std::optional<double> timeout{};
  std::optional<std::string> cwd{};
  platform::env::Environment extra_env{};
  std::vector<std::string> abandoned_session_ids{};
};

// Everything the driver takes: the caller's options and the values only the
// entry sets (the launch and submission guards, the session a prepared
// history copy must land on, and that copy's CODEX_HOME).
struct DriverArguments {
  std::string text{};
  std::optional<std::string> session_id{};
  RunOptions options{};
  GuardFactory launch_guard{};
  GuardFactory submission_guard{};
  std::optional<std::string> expected_session_id{};
  std::optional<std::string> codex_home{};
  // The turn's monotonic clock in seconds (none: the real one). Every time
  // budget of the turn is measured on it.
  std::function<double()> clock{};
  // Runs one launch instead of the execution layer (none: the resident or
  // one-shot run); lets the outcome handling be driven by scripted runs.
  std::function<Outcome(const LaunchCall&)> launcher{};
};

AgentResult _run(const DriverArguments& arguments);

// The turn's working folder does not exist, so no harness could start in
// it; never reported as a missing program.
class WorkingFolderMissing : public std::runtime_error {
 public:
  explicit WorkingFolderMissing(const std::string& folder)
      : std::runtime_error("the working folder " + folder + " does not exist") {}
};

// Replies of the turn opening.
std::string unknown_harness_reply(std::string_view harness);
inline constexpr std::string_view INVALID_TIME_LIMIT_REPLY =
    "\u26A0\uFE0F The turn time limit must be a positive finite number.";

}  // namespace vardeko::agent
