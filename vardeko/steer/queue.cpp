#include "vardeko/steer/queue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/json_writer.hpp"
#include "platform/process.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/config/channels.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/config/harness.hpp"
#include "vardeko/config/turns.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/steer/files.hpp"

namespace vardeko::steer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A reader that takes the file between an append and its check makes the
// append go again. Three tries (the historical count) lose a message that a
// busy reader keeps taking from under the writer, though the caller was told
// it is queued; so the writer keeps trying while readers keep winning, up to a
// bound that only a reader spinning on the file could exhaust.
constexpr int kAppendAttempts = 100;

const platform::json::WriteOptions& one_line_utf8() {
  static const platform::json::WriteOptions options{.ensure_ascii = false};
  return options;
}

std::string strip(std::string_view text) {
  std::size_t begin = text.size(), end = 0, pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    auto c = platform::utf8::next(text, pos);
    if (!c || !platform::unicode::is_space(*c)) {
      if (begin == text.size()) begin = at;
      end = pos;
    }
  }
  return begin == text.size() ? std::string() : std::string(text.substr(begin, end - begin));
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw OSError("cannot " + what + " " + path.string() + ": " + std::strerror(err), err);
}

// An open queue file: appends go to the end of whatever file it is, even
// after a reader renamed it away.
class AppendFile {
 public:
  explicit AppendFile(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) fail("open", path, errno);
  }
  ~AppendFile() {
    // The line is in the file once written; a failing close cannot take it out.
    if (fd_ >= 0) ::close(fd_);
  }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // One write, so records of concurrent writers never interleave.
  void write(std::string_view line) {
    ssize_t n;
    do {
      n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<std::size_t>(n) != line.size()) fail("write", path_, n < 0 ? errno : EIO);
  }

  // Whether the path still names this very file. Asked while the file is
  // open, so its inode cannot have been freed and handed to a new queue file
  // in between. None when the path cannot be looked at (other than missing).
  std::optional<bool> still_named() const {
    struct stat mine {}, named {};
    if (::fstat(fd_, &mine) != 0) return std::nullopt;
    if (::stat(path_.c_str(), &named) != 0) return errno == ENOENT ? std::optional<bool>(false) : std::nullopt;
    return mine.st_ino == named.st_ino && mine.st_dev == named.st_dev;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Appends the bytes of a taken file back to the queue in one write.
bool append_back(const fs::path& queue, std::string data) {
  if (!data.empty() && data.back() != '\n' && data.back() != '\r') data += '\n';
  try {
    AppendFile(queue).write(data);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A drain that could not read its taken file puts the messages back: under
// the queue's name when no new queue file exists, else appended to it.
void restore(const fs::path& queue, const fs::path& taken, const std::optional<std::string>& bytes) {
  if (::link(taken.c_str(), queue.c_str()) == 0) {
    ::unlink(taken.c_str());
    return;
  }
  if (errno == EEXIST && bytes && append_back(queue, *bytes)) ::unlink(taken.c_str());
  // Otherwise the taken file stays where it is, unread but not deleted.
}

// Two drains of one process would share the taken file's name.
std::mutex& drain_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::string> message_of(const json& record, const std::function<bool()>& context_enabled) {
  if (!record.is_object()) return std::nullopt;
  const json* value = nullptr;
  if (auto it = record.find("text"); it != record.end()) value = &*it;
  bool context = context_enabled();
  const char* other = context ? "context_text" : "context_free_text";
  if (auto it = record.find(other); it != record.end()) value = &*it;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  if (strip(text).empty()) return std::nullopt;
  return text;
}

std::vector<std::string> parse_records(const std::string& bytes, const std::function<bool()>& context_enabled) {
  std::string text = platform::utf8::to_valid(bytes);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string trimmed = strip(line);
    if (!trimmed.empty()) {
      json record = json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
      if (!record.is_discarded()) {
        if (auto message = message_of(record, context_enabled)) out.push_back(std::move(*message));
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return out;
}

std::mutex& probe_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, bool>& _ORV_STEER_SUPPORT() {
  static std::map<std::string, bool> cache;
  return cache;
}

bool probe_orv(const std::string& orv_bin) {
  try {
    auto result = platform::process::run({.argv = {orv_bin, "run", "--help"},
                                          .env = config::harness_child_env(),
                                          .timeout = std::chrono::seconds(10)});
    if (result.timed_out) return false;
    std::string output = platform::utf8::to_valid(result.out) + platform::utf8::to_valid(result.err);
    return output.find("--steer-file") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool _context_enabled() {
  if (auto raw = platform::env::get("VARDEKO_ACK_CONTEXT")) {
    std::string value = config::_lower(config::_trim(*raw));
    return value == "1" || value == "true" || value == "yes" || value == "on";
  }
  return config::turn_features().ACK_CONTEXT_ENABLED;
}

void queue_message(std::string_view profile, std::string_view text, const QueueOptions& options) {
  _ensure_dir(options.channel);
  const fs::path queue = config::steer_queue_file(profile, {.channel = options.channel});
  nlohmann::ordered_json record;
  if (options.context_free_text) {
    record["text"] = *options.context_free_text;
    record["context_text"] = std::string(text);
  } else {
    record["text"] = std::string(text);
  }
  const std::string line = platform::json::dumps(record, one_line_utf8()) + "\n";
  for (int attempt = 0; attempt < kAppendAttempts; ++attempt) {
    AppendFile file(queue);
    file.write(line);
    if (options._after_append) options._after_append();
    std::optional<bool> named = file.still_named();
    // Not being able to look at the path again does not take the line out of
    // the file: it is queued.
    if (!named || *named) break;
    // A reader took the file between the open and the check; whether it read
    // the line first is unknown, so append again to the new queue file (the
    // message may then arrive twice, but is not lost).
  }
  ::chmod(queue.c_str(), 0600);
}

std::vector<std::string> drain(const fs::path& queue_path, const DrainOptions& options) {
  const std::function<bool()> context_enabled = options.context_enabled ? options.context_enabled : _context_enabled;
  fs::path taken = queue_path;
  taken += ".draining-" + std::to_string(::getpid());
  std::lock_guard lock(drain_mutex());
  if (::rename(queue_path.c_str(), taken.c_str()) != 0) return {};
  std::optional<std::string> bytes;
  std::vector<std::string> messages;
  try {
    bytes = platform::files::read_file(taken);
    messages = parse_records(*bytes, context_enabled);
  } catch (...) {
    restore(queue_path, taken, bytes);
    throw;
  }
  ::unlink(taken.c_str());
  return messages;
}

long long discard_stale(std::string_view profile, std::string_view channel) {
  return static_cast<long long>(drain(config::steer_queue_file(profile, {.channel = channel})).size());
}

std::string frame_steers(const std::vector<std::string>& texts, std::string_view channel) {
  const std::string name = config::channel_display_name(channel);
  const std::string upper = ascii_upper(name);
  const std::string begin = replace_all(std::string(_FRAME_BEGIN), "TELEGRAM", upper);
  const std::string end = replace_all(std::string(_FRAME_END), "TELEGRAM", upper);
  std::string out = replace_all(std::string(_FRAME_PREAMBLE), "Telegram", name) + "\n\n";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += begin + "\n" + texts[i] + "\n" + end;
  }
  return out;
}

std::string hook_json(const std::vector<std::string>& texts, std::string_view channel) {
  nlohmann::ordered_json inner;
  inner["hookEventName"] = "PostToolUse";
  inner["additionalContext"] = frame_steers(texts, channel);
  nlohmann::ordered_json doc;
  doc["hookSpecificOutput"] = std::move(inner);
  return platform::json::dumps(doc, one_line_utf8());
}

std::string stop_json(const std::vector<std::string>& texts, std::string_view channel) {
  nlohmann::ordered_json doc;
  doc["decision"] = "block";
  doc["reason"] = frame_steers(texts, channel) + "\n\n" + std::string(STOP_REASON_TAIL);
  return platform::json::dumps(doc, one_line_utf8());
}

bool orv_supports_steer_file(std::optional<std::string_view> orv_bin) {
  if (!orv_bin || orv_bin->empty()) return false;
  const std::string key(*orv_bin);
  {
    std::lock_guard lock(probe_mutex());
    if (auto it = _ORV_STEER_SUPPORT().find(key); it != _ORV_STEER_SUPPORT().end()) return it->second;
  }
  bool answer = probe_orv(key);  // outside the lock: a probe may take seconds
  std::lock_guard lock(probe_mutex());
  _ORV_STEER_SUPPORT().emplace(key, answer);
  return answer;
}

}  // namespace vardeko::steer
