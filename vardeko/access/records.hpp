#pragma once
// The records every part of the bridge shares with the access registry: the
// context of one authorized message, the outcome of an access change, the two
// error kinds, and the checks of bot profile slugs and node names.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "vardeko/channels/base.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/state/core.hpp"

namespace vardeko::access {

// A Telegram user or chat id (number) or another channel's actor id (text).
// 42 and "42" are different ids.
using UserId = state::UserId;

inline constexpr std::string_view DEFAULT_THREAD = "default";
// The roles a grant can carry, in the order messages list them.
inline constexpr std::array<std::string_view, 2> VALID_ROLES{"owner", "member"};
// Carries the compact context of a turn to the turn's child processes.
inline constexpr std::string_view TURN_ACCESS_ENV = "VARDEKO_TURN_ACCESS";
// The character rule of a slug, always matched against the whole text.
inline constexpr std::string_view _SLUG_RE = "^[a-z][a-z0-9-]*$";
inline constexpr std::size_t _MAX_SLUG = 32;       // characters
inline constexpr std::size_t _MAX_NODE_NAME = 64;  // characters (code points)

inline bool valid_role(std::string_view role) {
  return role == VALID_ROLES[0] || role == VALID_ROLES[1];
}

// The context of one authorized chat message. Built once by naming its
// fields; a changed context is a copy with some fields replaced. `inbound`
// rides along with the context but takes no part in its equality, hash or
// printed form, so two contexts for different messages of one person match.
struct AuthContext {
  // A private Telegram chat: the sender's user id. A group chat: "g" and the
  // group chat id in decimal. Other channels: their own actor id.
  UserId user_id{};
  std::string profile{config::DEFAULT_PROFILE};
  std::string role{"owner"};
  // Whose conversation state the message is served with (none: users form one
  // from the user id, their bot profile and their channel).
  std::optional<state::Principal> principal{};
  // The owner of the older single-bot setup, admitted through the stored
  // owner id alone, or a context of a principal with the root file layout.
  bool legacy = false;
  std::string channel{"telegram"};
  std::optional<channels::base::InboundMessage> inbound{};
  std::optional<long long> group_chat_id{};  // negative for Telegram groups
  std::optional<std::string> group_node{};
  std::optional<long long> sender_id{};  // who wrote a group message
  std::optional<std::string> reply_to_message_id{};
  std::optional<std::string> group_note{};
  // The person's access generation on the bot when the context was made.
  long long access_generation = 0;

  bool operator==(const AuthContext& other) const;
};

// "AuthContext(user_id=42, profile='default', ...)": every field but the
// message, in field order; text ids are quoted, numbers are not.
std::string to_string(const AuthContext& ctx);
std::ostream& operator<<(std::ostream& out, const AuthContext& ctx);

// The outcome of an access change or a name check. A refusal is ok false with
// a complete sentence for the user.
struct Result {
  bool ok = false;
  std::string message{};
  bool operator==(const Result&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Result& result);

inline constexpr std::string_view ACCESS_DATA_UNSAFE = "Access data cannot be read safely.";
inline constexpr std::string_view LOCK_TIMED_OUT = "access registry lock timed out";
inline constexpr std::string_view ADMISSION_CANCELLED = "access registry admission cancelled";

// The access data cannot be read or written safely. Always the one message;
// where a failure caused it, that failure is nested inside
// (std::rethrow_if_nested reaches it).
class AccessDataError : public ValueError {
 public:
  AccessDataError() : ValueError(std::string(ACCESS_DATA_UNSAFE)) {}
};

// The access registry lock was not had before the deadline, or the waiting
// submission was cancelled.
class AccessLockTimeout : public TimeoutError {
 public:
  explicit AccessLockTimeout(std::string_view message) : TimeoutError(std::string(message)) {}
};

struct SlugCheck {
  std::string label{"Slug"};  // "Profile" for bot profiles, "Thread" for threads
};
struct NodeNameCheck {
  std::string label{"Node"};
};

// Whether `slug` is a lowercase ASCII letter followed by letters, digits and
// hyphens, at most 32 characters. Refusals name the label.
Result validate_slug(std::string_view slug, const SlugCheck& check = {});
// Whether `name` is usable as a node name: not empty or padded, at most 64
// characters, no control characters.
Result validate_node_name(std::string_view name, const NodeNameCheck& check = {});

}  // namespace vardeko::access

template <>
struct std::hash<vardeko::access::AuthContext> {
  std::size_t operator()(const vardeko::access::AuthContext& ctx) const noexcept;
};
