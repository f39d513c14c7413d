#include "vardeko/state/json.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iostream>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/json_writer.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::state {
namespace fs = std::filesystem;

std::optional<nlohmann::ordered_json> _load_json(const fs::path& path) {
  std::string text;
  try {
    text = platform::files::read_text(path);
  } catch (const platform::files::FileError&) {
    return std::nullopt;
  }
  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

void _require_replaceable(const fs::path& path) {
  std::error_code ec;
  auto link = fs::symlink_status(path, ec);
  if (link.type() == fs::file_type::not_found) return;  // a missing file may be created
  if (ec || fs::is_symlink(link)) throw OSError("unreadable state file", 0);
  auto value = _load_json(path);
  if (!value || !value->is_object()) throw OSError("unreadable state file", 0);
}

namespace {

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// A new name beside `path` that holds its bytes: a hard link where the file
// system has them (the writer's rename then leaves the old bytes there), else
// a copy written through an exclusive create. An existing name is never
// reused.
fs::path keep_copy(const fs::path& path, const std::string& bytes) {
  std::string base = path.filename().string() + ".damaged-" + utc_stamp();
  for (int attempt = 0;; ++attempt) {
    fs::path kept = path.parent_path() / (attempt == 0 ? base : base + "-" + std::to_string(attempt));
    if (::link(path.c_str(), kept.c_str()) == 0) return kept;
    if (errno == EEXIST) continue;
    int fd = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw OSError("cannot keep damaged state file " + path.string(), errno);
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int error = errno;
        ::close(fd);
        ::unlink(kept.c_str());
        throw OSError("cannot keep damaged state file " + path.string(), error);
      }
      written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      int error = errno;
      ::unlink(kept.c_str());
      throw OSError("cannot keep damaged state file " + path.string(), error);
    }
    return kept;
  }
}

}  // namespace

bool _keep_damaged(const fs::path& path) {
  std::error_code ec;
  auto link = fs::symlink_status(path, ec);
  if (link.type() == fs::file_type::not_found) return false;
  if (ec || fs::is_symlink(link)) throw OSError("unreadable state file", 0);
  std::string bytes;
  try {
    bytes = platform::files::read_file(path);
  } catch (const platform::files::FileError& e) {
    // Not readable at all (a folder in its place, no permission): nothing to
    // keep, and replacing it would hide the cause, so the writer is refused.
    throw OSError("unreadable state file", e.error_number());
  }
  if (bytes.empty()) return false;
  std::optional<nlohmann::ordered_json> value = _load_json(path);
  if (value) return false;  // JSON, whatever its shape: the writer's rules apply
  fs::path kept = keep_copy(path, bytes);
  std::cerr << "[vardeko] damaged state file " << path.string() << " kept as " << kept.string() << std::endl;
  return true;
}

std::string _dump_compact(const nlohmann::ordered_json& value) { return platform::json::dumps(value); }

std::string _dump_indented(const nlohmann::ordered_json& value) {
  return platform::json::dumps(value, {.indent = 2, .trailing_newline = true});
}

}  // namespace vardeko::state
