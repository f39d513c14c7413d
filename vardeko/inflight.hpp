#pragma once
// The interrupted-turn marker: inflight.json in a bot profile's folder names
// the person, node and thread of the turn that is running. It is written
// before a turn runs and removed when it ends, so one found at start-up
// belongs to a turn that a stop of the bridge cut off.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/state/core.hpp"

namespace vardeko::inflight {

inline constexpr std::string_view PRIVATE_ONLY_MESSAGE = "Interrupted notices require a private conversation";

struct InterruptedTurn {
  state::UserId user_id{};
  std::string node{};
  std::string thread{};
  std::optional<std::string> conversation_id{};
  std::string conversation_kind{"private"};
  bool operator==(const InterruptedTurn&) const = default;
};

struct MarkOptions {
  std::string_view channel = "telegram";
  std::optional<std::string> conversation_id{};
  std::string conversation_kind{"private"};
};

// profiles/<profile>/inflight.json in the channel's folder. Throws
// config::NamespaceError for a malformed channel (or, off Telegram, profile).
std::filesystem::path _path(std::string_view profile, std::string_view channel = "telegram");

// Writes the marker. Off Telegram the user id and conversation id must be
// non-empty text and the conversation private (ValueError otherwise, nothing
// written). A failed write is ignored: the turn goes on without a marker.
void mark(std::string_view profile, const state::UserId& user_id, std::string_view node, std::string_view thread,
          const MarkOptions& options = {});

// Removes the marker; a missing file or a failed removal is no error.
void clear(std::string_view profile, std::string_view channel = "telegram");

// Reads and removes the marker; none when there is none or it is unusable.
std::optional<InterruptedTurn> take(std::string_view profile, std::string_view channel = "telegram");

}  // namespace vardeko::inflight
