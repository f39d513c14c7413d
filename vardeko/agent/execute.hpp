#pragma once
// One agent turn in a fresh harness child: start it in a process group of
// its own under an optional launch guard, hand it the prompt, read its
// output through the consumption loop with the turn's relays, reap it and
// return the raw outcome.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "vardeko/agent/consume.hpp"
#include "vardeko/agent/records.hpp"
#include "vardeko/agent/stream_closing.hpp"
#include "vardeko/agent/submit.hpp"
#include "vardeko/apierrors/provider.hpp"
#include "vardeko/turnctl.hpp"
#include "vardeko/turnstore.hpp"

namespace vardeko::agent {

struct ExecuteOptions {
  std::string harness{};
  double idle_timeout = 0.0;            // bounds the poll interval only
  std::optional<double> max_timeout{};  // the turn's absolute limit; none: no limit
  ProgressCallback on_progress{};       // none disables every relay
  std::string stream_mode{"chatty"};
  std::function<double()> clock{};  // none: the monotonic clock
  apierrors::StderrMonitor* stderr_monitor = nullptr;
  std::optional<double> stall_timeout{};
  turnctl::TurnControl* control = nullptr;
  bool fanout = false;
  ToolRoundHook on_tool_round{};
  // Extra child environment; its "_VARDEKO_ORV_ROUTE" and
  // "_VARDEKO_ORV_RESUME" also tell the loop what orv turn to expect.
  std::optional<platform::env::Environment> extra_env{};
  GuardFactory launch_guard{};
  GuardFactory submission_guard{};
  std::optional<std::string> expected_session_id{};
  std::optional<double> progress_start{};
  std::optional<std::string> orv_toolset{};
  std::optional<std::vector<std::string>> abandoned_session_ids{};
  std::function<bool(const std::string&)> orv_session_elsewhere{};
  turnstore::Watch* store_watch = nullptr;
  std::function<void(const std::string& prompt, bool sent)> on_submission{};
};

// Runs the turn and returns once the child has been reaped. Start failures
// and a refused launch or submission (HistoryPreparationError) reach the
// caller.
Outcome _execute(const std::vector<std::string>& argv, const std::string& prompt, const std::optional<std::string>& cwd,
                 const ExecuteOptions& options);

// The loop's poll interval: at most 2 seconds, half the idle timeout and
// half the maximum, and never below 0.1 seconds.
double _poll_interval(double idle_timeout, std::optional<double> max_timeout);

// The stderr text of an outcome: the child's standard error trimmed, then
// the stream's error texts, empty pieces left out, one per line.
std::string _outcome_stderr(const std::vector<std::string>& chunks, const std::vector<std::string>& stream_errors);

}  // namespace vardeko::agent
