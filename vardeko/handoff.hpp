#pragma once
// Handoffs: the conversation text that travels with the next turn when a lane
// moves to another harness, either the lane log's recent exchanges as they
// are ("instant") or a summary the previous harness wrote followed by the
// last few exchanges ("ai"); with the card rows and chat lines of a switch.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/format/text.hpp"
#include "vardeko/state/core.hpp"

namespace vardeko::handoff {

inline constexpr std::string_view INSTANT_MODE = "instant";
inline constexpr std::string_view AI_MODE = "ai";
inline constexpr std::string_view WHEN_FORMAT = "%Y-%m-%d %H:%M";
inline constexpr std::string_view CARD_LABEL = "Handoff";

struct Handoff {
  std::string from_harness{};
  std::string mode{};
  std::string text{};
  double created_at = 0.0;  // wall-clock seconds since the Unix epoch
  long long entries = 0;    // exchanges carried verbatim
  bool operator==(const Handoff&) const = default;
};

// Shared, never changed: the processor tells a staged handoff from a later one
// by identity.
using HandoffPtr = std::shared_ptr<const Handoff>;

// The key of a lane's pending handoff. Telegram keys carry no channel and
// keep the user id as given; other channels carry the channel and the user id
// as decimal text. The last four parts are profile, user id, node and thread.
struct LaneKey {
  std::optional<std::string> channel{};
  std::string profile{};
  state::UserId user_id{};
  std::string node{};
  std::string thread{};
  auto operator<=>(const LaneKey&) const = default;
  bool operator==(const LaneKey&) const = default;
};

// Throws config::NamespaceError for a channel other than "telegram" that is
// not a valid namespace.
LaneKey lane_key(std::string_view profile, const state::UserId& user_id, std::string_view node,
                 std::string_view thread, std::string_view channel = "telegram");

// None when `block` is blank; else the block as it is.
HandoffPtr instant(std::string_view from_harness, std::string_view block, long long entries, double now);
// The trimmed summary cut to HANDOFF_MAXLEN characters, then a blank line and
// the trimmed tail when there is one.
HandoffPtr ai(std::string_view from_harness, std::string_view summary, std::string_view tail_block,
              long long tail_entries, double now);

// `created_at` in the process's local time as WHEN_FORMAT.
std::string when_label(double created_at);

format::Row card_row(const Handoff& h);
format::Row writing_row(std::string_view from_harness);
std::string fallback_line(std::string_view reason, const Handoff& h);
std::string ready_line(std::string_view from_harness, long long words);
std::string _exchanges(long long count);

}  // namespace vardeko::handoff
