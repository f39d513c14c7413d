#pragma once
// One agent turn on the long-lived claude process of a chat lane: the lane's
// pooled process gets one JSON user line, its output goes through the
// consumption loop, and the process stays for the lane's next turn unless
// the turn ended for a reason.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "vardeko/agent/records.hpp"
#include "vardeko/agent/stream_closing.hpp"
#include "vardeko/agent/submit.hpp"
#include "vardeko/turnctl.hpp"
#include "vardeko/turnstore.hpp"

namespace vardeko::agent {

struct ResidentOptions {
  std::string harness{};
  double idle_timeout = 0.0;
  std::optional<double> max_timeout{};
  ProgressCallback on_progress{};
  std::string stream_mode{"chatty"};
  turnctl::TurnControl* control = nullptr;
  std::function<double()> clock{};  // none: the monotonic clock
  bool fanout = false;
  std::optional<platform::env::Environment> extra_env{};
  GuardFactory submission_guard{};
  turnstore::Watch* store_watch = nullptr;
  std::function<void(const std::string& prompt, bool sent)> on_submission{};
};

// The turn's raw outcome, or none when the turn should run one-shot instead
// (the process could not start or take input, or the write failed while the
// turn was not stopped). A missing program and a refused submission
// (HistoryPreparationError) reach the caller.
std::optional<Outcome> _execute_resident(const std::string& key, const std::vector<std::string>& argv,
                                         const std::string& prompt, const std::optional<std::string>& cwd,
                                         const ResidentOptions& options);

}  // namespace vardeko::agent
