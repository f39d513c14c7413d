#pragma once
// Handing the framed prompt to a harness child: the last access check and the
// write both happen inside a submission window, and a child that does not
// read its input cannot hold the turn past that window.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/agent/records.hpp"
#include "vardeko/procs.hpp"

namespace vardeko::agent {

// Where the prompt goes: a writable text stream. Failures of the stream are
// OSErrors (a broken pipe once the reader is gone).
class PromptStream {
 public:
  virtual ~PromptStream() = default;
  virtual void write(std::string_view text) = 0;
  virtual void flush() = 0;
};

// A child's standard input as a prompt stream; it writes straight through,
// so there is nothing to flush.
class ChildInput : public PromptStream {
 public:
  explicit ChildInput(procs::Process& proc) : proc_(proc) {}
  void write(std::string_view text) override { proc_.write_stdin(text); }
  void flush() override {}

 private:
  procs::Process& proc_;
};

// A scoped guard: calling the factory acquires it (and may block or throw),
// dropping the returned token releases it.
using ScopedGuard = std::shared_ptr<void>;
using GuardFactory = std::function<ScopedGuard()>;

struct SubmitOptions {
  GuardFactory submission_guard{};     // the last check before the write; none: no guard
  std::optional<double> max_timeout{};  // length of the submission window; none: no window
  std::function<void()> cancel{};       // stops the run; may run on the timer's thread
  std::function<bool()> cancelled{};    // whether the run was stopped; none: never
  std::function<void(const std::string& prompt, bool sent)> on_submission{};
};

// Writes `prompt` whole to `stream` and flushes it, inside a window of
// `max_timeout` seconds that also bounds the access-lock waits of the guard
// on this thread. The stream is never closed here.
PromptSubmission _submit_prompt(PromptStream& stream, const std::string& prompt, const SubmitOptions& options);

}  // namespace vardeko::agent
