// The turn outbox: the folder in which an agent leaves files for the chat.
// Each turn gets its own randomly named folder under the processor's outbox
// root; after the reply the files in it are sent within the per-turn caps,
// and the folder goes once nothing is left to send.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "vardeko/agent/stream_redact.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/processor/processor.hpp"

namespace vardeko::processor {
namespace fs = std::filesystem;

void MessageProcessor::_prepare_outbox_root() {
  std::error_code ec;
  fs::path root = _outbox_root();
  fs::create_directories(root, ec);
  if (!ec) fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) _log_event(_profile + " outbox root prepare failed: " + ec.message());
}

void MessageProcessor::_cleanup_outbox(const fs::path& outbox_dir) {
  if (!config::transport().DELETE_ATTACHMENTS_AFTER_TURN) return;
  std::error_code ec;
  fs::file_status status = fs::symlink_status(outbox_dir, ec);
  if (ec || !fs::exists(status)) return;  // the agent sent nothing
  fs::path root = fs::weakly_canonical(_outbox_root(), ec);
  fs::path parent = ec ? fs::path() : fs::weakly_canonical(outbox_dir.parent_path(), ec);
  if (ec || parent != root || outbox_dir.filename().empty()) {
    _log_event(_profile + " outbox cleanup skipped outside the outbox root: " + outbox_dir.string());
    return;
  }
  if (fs::is_symlink(status) || !fs::is_directory(status)) {
    _log_event(_profile + " outbox cleanup skipped for a non-folder: " + outbox_dir.string());
    return;
  }
  // remove_all takes links inside the folder away without following them.
  fs::remove_all(outbox_dir, ec);
  if (ec) _log_event(_profile + " outbox cleanup failed: " + ec.message());
}

void MessageProcessor::_notify_outbox_issue(const AuthContext& ctx, std::string_view text) {
  try {
    _send(ctx, agent::_redact_secrets(text));
  } catch (const channels::base::ChannelError& error) {
    _log_event(_profile + " outbox notice send failed: " + error.what());
  }
}

bool MessageProcessor::_deliver_outbox(const AuthContext& ctx, const fs::path& outbox_dir,
                                       std::vector<std::any>& voice_contexts,
                                       const std::function<bool()>& /*context_allowed*/) {
  // Voice notes in the outbox go out as files, so no spoken context is bound.
  voice_contexts.clear();
  std::error_code ec;
  fs::file_status status = fs::symlink_status(outbox_dir, ec);
  if (ec || !fs::exists(status)) return true;  // nothing to send
  if (fs::is_symlink(status) || !fs::is_directory(status)) {
    _log_event(_profile + " outbox refused: not a plain folder");
    _notify_outbox_issue(ctx, "\u26A0\uFE0F The outbox of that turn was not a plain folder; nothing was sent.");
    return false;
  }
  std::vector<fs::directory_entry> entries;
  for (const auto& entry : fs::directory_iterator(outbox_dir, ec)) entries.push_back(entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  const long long max_files = config::transport().MAX_OUTBOX_FILES;
  const long long max_bytes = _outbox_total_cap();
  long long sent_files = 0;
  long long sent_bytes = 0;
  bool failed = false;
  std::vector<std::string> dropped;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      // Links and anything but a regular file never leave the machine.
      dropped.push_back(name);
      continue;
    }
    const long long size = static_cast<long long>(info.st_size);
    if (sent_files >= max_files || (max_bytes > 0 && sent_bytes + size > max_bytes)) {
      dropped.push_back(name);
      continue;
    }
    try {
      if (!_send_media(ctx, entry.path(), std::nullopt)) {
        failed = true;  // the chat's access ended: nothing more goes out
        break;
      }
      ++sent_files;
      sent_bytes += size;
    } catch (const std::exception& error) {
      failed = true;
      _log_event(_profile + " outbox file send failed: " + error.what());
      _notify_outbox_issue(ctx, "\u26A0\uFE0F " + name + " could not be sent: " + error.what());
    }
  }
  if (!dropped.empty()) {
    std::string names;
    for (std::size_t i = 0; i < dropped.size(); ++i) names += (i ? ", " : "") + dropped[i];
    _notify_outbox_issue(ctx, "\u26A0\uFE0F " + std::to_string(dropped.size()) + " outbox file(s) not sent: " + names);
  }
  if (!failed && dropped.empty()) _cleanup_outbox(outbox_dir);
  return !failed;
}

}  // namespace vardeko::processor
