#pragma once
// The progress relay of one orv logical turn: every run of the turn (the
// first launch and its continuations) reports its lines here, and the relay
// paces and de-duplicates them over the whole turn before they reach the
// chat, so a continuation never shows again what an earlier run showed.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "vardeko/agent/stream_closing.hpp"

namespace vardeko::agent {

class OrvLogicalProgress {
 public:
  // `clock`: monotonic seconds.
  OrvLogicalProgress(ProgressCallback on_progress, std::function<double()> clock);

  // Sends the line on or drops it; true when it was sent and delivered.
  // An error of the callback reaches the caller.
  bool operator()(const std::string& line);

 private:
  ProgressCallback on_progress_;
  std::function<double()> clock_;
  std::map<std::string, long long> counts_;
  std::map<std::string, double> last_at_;
  std::map<std::string, std::optional<std::string>> last_text_;
  std::set<std::string> step_seen_;
  std::optional<double> step_last_at_;
  std::set<std::string> narration_seen_;
  std::optional<std::string> last_tool_line_;
};

}  // namespace vardeko::agent
