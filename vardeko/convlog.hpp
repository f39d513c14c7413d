#pragma once
// The short in-memory memory of each chat lane: the last few things said, to
// give the quick acknowledgement some context, to carry a conversation to
// another harness, and to tell through an epoch whether a lane was reset while
// a slow turn ran. One log per message processor; nothing is written to disk.
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vardeko/state/core.hpp"

namespace vardeko::convlog {

inline constexpr std::string_view ASSISTANT_ROLE = "assistant";
inline constexpr std::string_view _LEGACY_ASSISTANT_ROLE = "odrelle";
inline constexpr std::size_t _MAX_LANES = 256;

using UserId = state::UserId;

// Telegram lanes carry no channel part, so they never equal a lane of another
// channel; user ids compare as given (42 and "42" are two lanes).
struct LaneKey {
  std::optional<std::string> channel{};
  UserId user_id{};
  std::string node{};
  std::string thread{};
  auto operator<=>(const LaneKey&) const = default;
  bool operator==(const LaneKey&) const = default;
};

LaneKey _lane_key(const UserId& user_id, std::string_view node, std::string_view thread,
                  std::string_view channel = "telegram");

struct Entry {
  std::string role{};
  std::string text{};
  bool operator==(const Entry&) const = default;
};

class ConvLog {
 public:
  ConvLog() = default;
  ConvLog(const ConvLog&) = delete;
  ConvLog& operator=(const ConvLog&) = delete;

  // The number of clears of the lane; 0 when never cleared.
  long long epoch(const UserId& user_id, std::string_view node, std::string_view thread,
                  std::string_view channel = "telegram") const;
  // Appends one entry (text normalised, block markers defused, cut to
  // CONVLOG_ENTRY_MAXLEN); nothing when the log is off, the text is blank, or
  // `epoch` is given and the lane was cleared since. Never fails.
  void record(const UserId& user_id, std::string_view node, std::string_view thread, std::string_view role,
              std::optional<std::string_view> text, std::optional<long long> epoch = std::nullopt,
              std::string_view channel = "telegram");
  std::vector<Entry> snapshot(const UserId& user_id, std::string_view node, std::string_view thread,
                              std::string_view channel = "telegram") const;
  std::vector<Entry> _snapshot(const UserId& user_id, std::string_view node, std::string_view thread,
                               std::string_view channel = "telegram") const;
  // The quick acknowledgement's context: the newest entries as "Label: text"
  // lines within its budget. Never fails.
  std::string compose(const UserId& user_id, std::string_view node, std::string_view thread,
                      std::optional<std::string_view> assistant_name = std::nullopt,
                      std::string_view channel = "telegram") const;
  // The verbatim tail of a handoff and its line count. Never fails.
  std::pair<std::string, long long> compose_handoff(const UserId& user_id, std::string_view node,
                                                    std::string_view thread,
                                                    std::optional<std::string_view> assistant_name = std::nullopt,
                                                    std::optional<long long> max_entries = std::nullopt,
                                                    std::string_view channel = "telegram") const;
  // Forgets the lane and raises its epoch by one.
  void clear(const UserId& user_id, std::string_view node, std::string_view thread,
             std::string_view channel = "telegram");

 private:
  using Lane = std::deque<Entry>;
  using LaneList = std::list<std::pair<LaneKey, Lane>>;  // oldest created first

  mutable std::mutex _lock;
  LaneList _lanes;
  std::map<LaneKey, LaneList::iterator> _index;
  std::map<LaneKey, long long> _epochs;
};

// "Owner" for "owner", the assistant's name for its roles, else the role.
std::string _role_label(std::string_view role, std::optional<std::string_view> assistant_name = std::nullopt);

// The newest `max_entries` entries as lines, newest first until the next line
// would pass `maxlen` (line feeds counted), returned oldest first.
std::vector<std::string> _bounded_lines(const std::vector<Entry>& lane, std::string_view label,
                                        long long max_entries, long long maxlen, long long entry_maxlen);

// "[vardeko] convlog: <message>" on standard error.
void _log(std::string_view message);

}  // namespace vardeko::convlog
