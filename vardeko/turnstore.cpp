#include "vardeko/turnstore.hpp"

#include "vardeko/agent/stream_util.hpp"

namespace vardeko::turnstore {

Watch::Watch(std::string harness, std::optional<std::filesystem::path> cwd, std::optional<std::string> session_id,
             double started_at, Reader reader)
    : harness_(std::move(harness)), started_at_(started_at), reader_(std::move(reader)) {
  if (cwd && !cwd->empty()) cwd_ = std::move(cwd);
  if (session_id && !session_id->empty()) session_id_ = std::move(session_id);
}

void Watch::note_session(std::string_view session_id) {
  if (session_id_) return;
  std::string trimmed = agent::stream_util::strip(session_id);
  if (!trimmed.empty()) session_id_ = std::move(trimmed);
}

std::shared_ptr<const nlohmann::ordered_json> Watch::probe() const {
  if (!cwd_ || !session_id_ || session_id_->empty()) return nullptr;
  if (harness_ != "grok" && harness_ != "codex" && harness_ != "claude") return nullptr;
  return reader_ ? reader_(*this) : nullptr;
}

}  // namespace vardeko::turnstore
