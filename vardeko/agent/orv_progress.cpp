#include "vardeko/agent/orv_progress.hpp"

#include "vardeko/agent/constants.hpp"
#include "vardeko/config/turns.hpp"
#include "vardeko/steps.hpp"

namespace vardeko::agent {

OrvLogicalProgress::OrvLogicalProgress(ProgressCallback on_progress, std::function<double()> clock)
    : on_progress_(std::move(on_progress)), clock_(std::move(clock)) {
  for (std::string_view prefix : {PROGRESS_PREFIX, REASONING_PREFIX}) {
    counts_[std::string(prefix)] = 0;
    last_at_[std::string(prefix)] = 0.0;
    last_text_[std::string(prefix)] = std::nullopt;
  }
}

bool OrvLogicalProgress::operator()(const std::string& line) {
  const double now = clock_();
  const auto& settings = config::stream_settings();
  auto send = [&] { return static_cast<bool>(on_progress_(line)); };
  for (std::string_view prefix_view : {PROGRESS_PREFIX, REASONING_PREFIX}) {
    if (!line.starts_with(prefix_view)) continue;
    const std::string prefix(prefix_view);
    long long& count = counts_[prefix];
    if (count >= settings.AGENT_PROGRESS_MAX) return false;
    const double gap = now - last_at_[prefix];
    if (count != 0 && gap < static_cast<double>(settings.AGENT_PROGRESS_INTERVAL)) return false;
    if (last_text_[prefix] == line && gap < static_cast<double>(settings.AGENT_STATUS_REPEAT_GAP)) return false;
    ++count;
    last_at_[prefix] = now;
    last_text_[prefix] = line;
    return send();
  }
  if (line.starts_with(steps::STEP_PREFIX)) {
    if (step_seen_.contains(line)) return false;
    if (static_cast<long long>(step_seen_.size()) >= settings.AGENT_STEP_MAX) return false;
    if (step_last_at_ && now - *step_last_at_ < static_cast<double>(settings.AGENT_STEP_GAP)) return false;
    step_seen_.insert(line);
    step_last_at_ = now;
    return send();
  }
  if (line.starts_with(TOOL_PREFIX)) {
    if (last_tool_line_ == line) return false;
    last_tool_line_ = line;
    return send();
  }
  if (narration_seen_.contains(line)) return false;
  narration_seen_.insert(line);
  return send();
}

}  // namespace vardeko::agent
