#pragma once
// The raw outcome of one harness run, as the process execution hands it to
// the readers of the run's result.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::agent {

struct Outcome {
  std::optional<int> returncode{};  // the child's exit status
  // The event that ended the stream (after the late codex terminal merge);
  // null when none arrived.
  std::shared_ptr<const nlohmann::ordered_json> result_event{};
  std::string stderr_text{};            // the child's standard error
  std::optional<std::string> timed_out{};  // the kind of stop, when the bridge stopped the run early
  std::vector<std::string> relayed{};      // narration texts delivered live, in order
  double elapsed_s = 0.0;
  bool saw_tools = false;
  bool saw_stdout = false;
  bool effectful = false;
  bool prompt_sent = false;
};

}  // namespace vardeko::agent
