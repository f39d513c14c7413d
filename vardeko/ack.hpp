#pragma once
// The quick-acknowledgement model's verdict on one message: answer it at
// once, or hand it to the agent.
#include <optional>
#include <string>

namespace vardeko::ack {

struct TriageResult {
  std::string action{};  // "answer" or "handoff"
  std::optional<std::string> text{};
  std::optional<std::string> effort{};
  std::optional<std::string> confidence{};
  std::string source{"model"};

  bool operator==(const TriageResult&) const = default;
};

// Hand the message to the agent and say nothing.
inline const TriageResult& HANDOFF_SILENT() {
  static const TriageResult verdict{.action = "handoff"};
  return verdict;
}

}  // namespace vardeko::ack
