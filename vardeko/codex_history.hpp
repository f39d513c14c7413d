#pragma once
// Codex conversation recovery: the error with which a prepared codex history
// refuses a launch or a prompt submission.
#include <stdexcept>
#include <string>

namespace vardeko::codex_history {

// "Codex conversation recovery could not proceed (<code>)."
class HistoryPreparationError : public std::runtime_error {
 public:
  explicit HistoryPreparationError(std::string code)
      : std::runtime_error("Codex conversation recovery could not proceed (" + code + ")."), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

}  // namespace vardeko::codex_history
