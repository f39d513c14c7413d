#pragma once
// The turn completion watch: follows one running agent turn through the
// session files that the harness tool itself writes, and tells, apart from
// the harness's standard output, whether the turn finished and what it
// replied. The reading of each harness's files is the watch's reader.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::turnstore {

class Watch {
 public:
  // The finished-turn event of the watched turn as the harness's session
  // files show it, or null while the turn has not finished there.
  using Reader = std::function<std::shared_ptr<const nlohmann::ordered_json>(const Watch&)>;

  // `cwd` none or empty: no folder; `session_id` is kept only when non-empty
  // (as given, not trimmed).
  Watch(std::string harness, std::optional<std::filesystem::path> cwd, std::optional<std::string> session_id,
        double started_at, Reader reader = nullptr);

  // Records the turn's session id once: the first non-blank text, trimmed.
  void note_session(std::string_view session_id);
  // The finished event, or null: always null without a folder or a session
  // id, and for harnesses other than claude, codex and grok.
  std::shared_ptr<const nlohmann::ordered_json> probe() const;

  const std::string& harness() const { return harness_; }
  const std::optional<std::filesystem::path>& cwd() const { return cwd_; }
  const std::optional<std::string>& session_id() const { return session_id_; }
  double started_at() const { return started_at_; }

 private:
  std::string harness_;
  std::optional<std::filesystem::path> cwd_;
  std::optional<std::string> session_id_;
  double started_at_;
  Reader reader_;
};

}  // namespace vardeko::turnstore
