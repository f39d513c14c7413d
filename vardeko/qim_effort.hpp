#pragma once
// What the turn classifiers are told of the lane's recent conversation.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "vardeko/convlog.hpp"

namespace vardeko::qim_effort {

inline constexpr std::size_t RECENT_TURNS = 6;
inline constexpr std::size_t RECENT_ENTRY_MAX = 400;

struct PriorOptions {
  std::size_t limit = RECENT_TURNS;
  std::size_t entry_max = RECENT_ENTRY_MAX;
};

// The latest turns before the current message, at most `limit`, each
// {"role", "text"} with the text cut to `entry_max` characters. A last
// "owner" entry that is the current message itself is left out.
nlohmann::ordered_json prior_turns(const std::vector<convlog::Entry>& entries, std::string_view text,
                                   const PriorOptions& options = {});

}  // namespace vardeko::qim_effort
