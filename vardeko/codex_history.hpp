#pragma once
// Codex conversation recovery as the agent turn needs it: before a local
// codex turn resumes a session, an image-free copy of its conversation may be
// prepared, and the turn then resumes that copy instead. The error with
// which a preparation, a launch or a prompt submission is refused.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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

// One prepared, image-free copy of a codex conversation.
struct Prepared {
  std::string session_id{};         // the copy's session id, resumed instead
  std::string source_session_id{};  // the session it was copied from
  bool operator==(const Prepared&) const = default;
};

struct PrepareOptions {
  std::string codex_home{};
  std::filesystem::path state_root{};
  std::string lane_key{};
  // The installed codex version; may raise HistoryPreparationError.
  std::function<std::string()> version{};
  // Whether the turn was cancelled meanwhile; none: never.
  std::function<bool()> cancelled{};
};

using Preparer = std::function<std::optional<Prepared>(const std::string& session_id, const PrepareOptions&)>;

// Whether safe history copies can be made here: only once a preparer is
// installed (the copy machinery is its own module).
bool filesystem_supported();

// None: the turn resumes its session unchanged. A record: the turn resumes
// the copy. Raises HistoryPreparationError with a code.
std::optional<Prepared> prepare(const std::string& session_id, const PrepareOptions& options);

// Installs the preparation service for the lifetime of the object and puts
// back the one before it afterwards.
class ScopedPreparer {
 public:
  explicit ScopedPreparer(Preparer preparer);
  ~ScopedPreparer();
  ScopedPreparer(const ScopedPreparer&) = delete;
  ScopedPreparer& operator=(const ScopedPreparer&) = delete;

 private:
  std::shared_ptr<const Preparer> previous_;
};

}  // namespace vardeko::codex_history
