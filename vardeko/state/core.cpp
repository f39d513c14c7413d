#include "vardeko/state/core.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "vardeko/config/channels.hpp"
#include "vardeko/config/harness_catalogue.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/lock.hpp"
#include "platform/utf8.hpp"

namespace vardeko::state {
namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kActorIdMessage = "Channel actor id must be a non-empty string";

std::string user_id_text(const UserId& id) {
  if (const auto* n = std::get_if<long long>(&id)) return std::to_string(*n);
  return std::get<std::string>(id);
}

}  // namespace

std::string Principal::actor_id() const { return user_id_text(user_id); }

fs::path channel_dir(std::string_view channel) { return config::channel_state_dir(channel); }

fs::path profile_dir(std::string_view profile, std::string_view channel) {
  if (channel != "telegram") config::validate_namespace(profile);
  return channel_dir(channel) / "profiles" / std::string(profile);
}

fs::path _principal_dir(const Principal* principal) {
  if (principal == nullptr) return config::STATE_DIR();
  if (principal->channel == "telegram") {
    return config::STATE_DIR() / "profiles" / principal->profile / "users" / user_id_text(principal->user_id);
  }
  fs::path base = profile_dir(principal->profile, principal->channel);
  const auto* text = std::get_if<std::string>(&principal->user_id);
  if (text == nullptr) throw ValueError(std::string(kActorIdMessage));
  return base / "users" / encode_component(*text);
}

std::optional<Principal> _root_principal(const Principal* principal) {
  if (principal == nullptr || principal->root_files) return std::nullopt;
  return *principal;
}

fs::path _principal_file(const Principal* principal, std::string_view name) {
  return _principal_dir(_root_principal(principal)) / std::string(name);
}

std::string encode_component(std::string_view value) {
  if (value.empty()) throw ValueError(std::string(kActorIdMessage));
  std::string token = platform::encoding::base32_encode(value);
  while (!token.empty() && token.back() == '=') token.pop_back();
  token = config::_lower(token);
  if (token.size() > 255) return "long-" + platform::crypto::sha256_hex(value);
  return token;
}

std::string _normalize_harness(std::optional<std::string_view> harness) {
  std::string value = harness && !harness->empty() ? config::_lower(*harness) : std::string("claude");
  return config::is_valid_harness(value) ? value : std::string("claude");
}

namespace {

std::mutex& faults_mutex() {
  static std::mutex m;
  return m;
}

std::map<fs::path, int>& faults() {
  static std::map<fs::path, int> f;
  return f;
}

std::optional<int> fault_for(const fs::path& path) {
  std::lock_guard lock(faults_mutex());
  if (faults().empty()) return std::nullopt;
  auto it = faults().find(path.lexically_normal());
  if (it == faults().end()) return std::nullopt;
  return it->second;
}

}  // namespace

ScopedAtomicWriteFault::ScopedAtomicWriteFault(fs::path target, int error_number)
    : target_(target.lexically_normal()) {
  std::lock_guard lock(faults_mutex());
  faults()[target_] = error_number;
}

ScopedAtomicWriteFault::~ScopedAtomicWriteFault() {
  std::lock_guard lock(faults_mutex());
  faults().erase(target_);
}

void _atomic_write(const fs::path& path, std::string_view text) {
  if (!platform::utf8::is_valid(text)) {
    throw OSError("cannot write " + path.string() + ": text is not valid UTF-8", EILSEQ);
  }
  config::ensure_state_dir();
  // Each write gets a temporary file of its own, so two writers of one target
  // cannot truncate each other's half-written text; the later rename wins whole.
  platform::files::AtomicWriteOptions options{.temp_prefix = path.filename().string() + ".tmp."};
  if (auto fault = fault_for(path)) {
    options.before_rename = [&path, err = *fault] {
      throw OSError("cannot replace " + path.string() + ": " + std::strerror(err), err);
    };
  }
  platform::files::atomic_write(path, text, options);
}

// --- Offsets -------------------------------------------------------------------

fs::path offset_file(std::optional<std::string_view> profile) {
  if (!profile) return config::state_paths().OFFSET_FILE;
  return config::STATE_DIR() / "profiles" / std::string(*profile) / "offset";
}

namespace {

std::optional<long long> read_integer_file(const fs::path& path) {
  try {
    std::string text = platform::files::read_text(path);
    return config::_parse_int(text);
  } catch (const platform::files::FileError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<long long> read_offset(std::optional<std::string_view> profile) {
  if (auto value = read_integer_file(offset_file(profile))) return value;
  if (profile && *profile == config::DEFAULT_PROFILE) return read_integer_file(config::state_paths().OFFSET_FILE);
  return std::nullopt;
}

void write_offset(long long update_id, std::optional<std::string_view> profile) {
  _atomic_write(offset_file(profile), std::to_string(update_id));
}

// --- Session transaction ----------------------------------------------------------

namespace {

std::recursive_timed_mutex& sessions_lock() {
  static std::recursive_timed_mutex m;
  return m;
}

// The session lock files this thread holds, so a nested transaction of the
// same principal does not try to lock its file a second time.
thread_local std::map<fs::path, int> held_files;

void take_sessions_lock(std::chrono::milliseconds timeout) {
  bool taken = timeout.count() <= 0 ? sessions_lock().try_lock() : sessions_lock().try_lock_for(timeout);
  if (!taken) throw TimeoutError(std::string(SESSION_BUSY));
}

}  // namespace

fs::path _session_lock_file(const Principal* principal) { return _principal_file(principal, "session.lock"); }

SessionTransaction::SessionTransaction(const Principal* principal, std::chrono::milliseconds timeout) {
  take_sessions_lock(timeout);
  try {
    path_ = _session_lock_file(principal);
    if (held_files.contains(path_)) return;  // nested: the outer transaction holds the file

    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    if (ec) throw OSError("cannot create " + path_.parent_path().string() + ": " + ec.message(), ec.value());
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      int err = errno;
      throw OSError("cannot open " + path_.string() + ": " + std::strerror(err), err);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      throw OSError(std::string(UNSAFE_SESSION_LOCK), 0);
    }
    const auto deadline = clock::now() + timeout;
    for (;;) {
      try {
        lock::_acquire(fd);
        break;
      } catch (const platform::files::FileError&) {
        if (clock::now() >= deadline) {
          ::close(fd);
          throw TimeoutError(std::string(SESSION_BUSY));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    fd_ = fd;
    held_files[path_] = fd;
  } catch (...) {
    sessions_lock().unlock();
    throw;
  }
}

SessionTransaction::~SessionTransaction() {
  if (fd_ >= 0) {
    held_files.erase(path_);
    try {
      lock::_release(fd_);
    } catch (const platform::files::FileError&) {
      // Closing the file ends the lock all the same.
    }
    ::close(fd_);
  }
  sessions_lock().unlock();
}

}  // namespace vardeko::state

std::size_t std::hash<vardeko::state::Principal>::operator()(const vardeko::state::Principal& p) const noexcept {
  std::size_t h = std::hash<vardeko::state::UserId>{}(p.user_id);
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(p.profile));
  mix(std::hash<std::string>{}(p.channel));
  mix(std::hash<bool>{}(p.root_files));
  return h;
}
