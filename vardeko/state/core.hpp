#pragma once
// Who conversation state belongs to, where each principal's files lie, the
// update offset of each bot profile, and the session transaction inside which
// every change of a principal's session state runs.
#include <chrono>
#include <compare>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vardeko/config/paths.hpp"

namespace vardeko::state {

// A Telegram user id (number) or a channel's actor id (text). 5 and "5" are
// different values, though on Telegram both name the same folder.
using UserId = std::variant<long long, std::string>;

struct Principal {
  UserId user_id{};
  std::string profile{config::DEFAULT_PROFILE};
  std::string channel{"telegram"};
  // The conversation files stay in the older root layout (the state folder)
  // although the principal names its profile and user.
  bool root_files = false;

  // The user id as text (a number in decimal).
  std::string actor_id() const;
  auto operator<=>(const Principal&) const = default;
  bool operator==(const Principal&) const = default;
};

// The channel folder: the state folder for "telegram", channels/<name> else.
std::filesystem::path channel_dir(std::string_view channel);
// profiles/<profile> under the channel folder.
std::filesystem::path profile_dir(std::string_view profile, std::string_view channel = "telegram");
// The principal's folder; the state folder for none.
std::filesystem::path _principal_dir(const Principal* principal);
inline std::filesystem::path _principal_dir(const std::optional<Principal>& p) {
  return _principal_dir(p ? &*p : nullptr);
}
// None for none and for a principal of the root layout.
std::optional<Principal> _root_principal(const Principal* principal);
inline std::optional<Principal> _root_principal(const std::optional<Principal>& p) {
  return _root_principal(p ? &*p : nullptr);
}
// A conversation file of the principal: <name> in the folder of its root principal.
std::filesystem::path _principal_file(const Principal* principal, std::string_view name);

// An actor id as one safe folder name: lower-case base32 of its UTF-8 bytes,
// or "long-" and its SHA-256 for ids whose token would pass 255 characters.
std::string encode_component(std::string_view value);

// A valid harness id ("claude" for none, empty or unknown).
std::string _normalize_harness(std::optional<std::string_view> harness);

// Replaces `path` with `text` as a whole: the state folder is made sure of,
// missing folders are created, the text goes to a temporary file of its own
// beside the target ("<name>.tmp." and random characters), is synced, and is
// renamed over the target. Errors reach the caller; the temporary file is
// removed when the write fails.
void _atomic_write(const std::filesystem::path& path, std::string_view text);

// Tests: every _atomic_write of `target` fails with an OSError of `error_number`
// after its temporary file is written (as a full disk or a failed rename
// would), until the object ends.
class ScopedAtomicWriteFault {
 public:
  explicit ScopedAtomicWriteFault(std::filesystem::path target, int error_number = 28 /* ENOSPC */);
  ~ScopedAtomicWriteFault();
  ScopedAtomicWriteFault(const ScopedAtomicWriteFault&) = delete;
  ScopedAtomicWriteFault& operator=(const ScopedAtomicWriteFault&) = delete;

 private:
  std::filesystem::path target_;
};

// The update offset of a bot profile (none: the older single-bot layout).
std::filesystem::path offset_file(std::optional<std::string_view> profile = std::nullopt);
std::optional<long long> read_offset(std::optional<std::string_view> profile = std::nullopt);
void write_offset(long long update_id, std::optional<std::string_view> profile = std::nullopt);

inline constexpr std::string_view SESSION_BUSY = "Session state is busy";
inline constexpr std::string_view UNSAFE_SESSION_LOCK = "Unsafe session lock";
inline constexpr std::chrono::milliseconds DEFAULT_SESSION_TIMEOUT{5000};

// The scoped lock around every read-modify-write of a principal's session
// state: one process-wide re-entrant lock, then the advisory lock on the
// principal's session.lock. A thread that already holds the principal's
// transaction passes straight through. Throws TimeoutError("Session state is
// busy") when either lock is not had within `timeout`, OSError("Unsafe session
// lock") when the lock file is not a regular file.
class SessionTransaction {
 public:
  explicit SessionTransaction(const Principal* principal = nullptr,
                              std::chrono::milliseconds timeout = DEFAULT_SESSION_TIMEOUT);
  explicit SessionTransaction(const std::optional<Principal>& principal,
                              std::chrono::milliseconds timeout = DEFAULT_SESSION_TIMEOUT)
      : SessionTransaction(principal ? &*principal : nullptr, timeout) {}
  ~SessionTransaction();
  SessionTransaction(const SessionTransaction&) = delete;
  SessionTransaction& operator=(const SessionTransaction&) = delete;

 private:
  std::filesystem::path path_;
  int fd_ = -1;  // -1 when nested: the enclosing transaction holds the file
};
using session_transaction = SessionTransaction;

// The lock file of the principal's transaction (beside its session.json).
std::filesystem::path _session_lock_file(const Principal* principal);

}  // namespace vardeko::state

template <>
struct std::hash<vardeko::state::Principal> {
  std::size_t operator()(const vardeko::state::Principal& p) const noexcept;
};
