#pragma once
// Retired agent sessions (tombstones): sessions a lane gave up, kept in the
// principal's retired.json until the transcript retirement has deleted their
// transcripts.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/state/core.hpp"

namespace vardeko::state {

// The most tombstones one principal keeps; the oldest go first.
inline constexpr std::size_t TOMBSTONE_CAP = 200;

inline constexpr std::string_view UNREADABLE_RETIRED_LIST = "unreadable retired list";

// retired.json of the principal's root principal; nothing is created or tested.
std::filesystem::path _retired_file(const Principal* principal = nullptr);

// The tombstone records (objects whose "id" is text), oldest first, each with
// all its members. Throws OSError "unreadable retired list" for a symbolic
// link or a file that is not a JSON object holding a "retired" array.
std::vector<nlohmann::ordered_json> _tombstone_rows(const Principal* principal);

// As _tombstone_rows, but an unusable file reads as no tombstones.
std::vector<nlohmann::ordered_json> list_tombstones(const Principal* principal = nullptr);

// Retires the session: any record of the id moves to the end with a fresh
// harness, folder and time; the list is then cut to TOMBSTONE_CAP. An empty
// id does nothing. Runs in the principal's session transaction and never
// overwrites an unreadable list.
void add_tombstone(const Principal* principal, std::optional<std::string_view> session_id, std::string_view harness,
                   std::optional<std::string_view> cwd);

// Removes every record of the id; the file is written all the same.
void drop_tombstone(const Principal* principal, std::string_view session_id);

}  // namespace vardeko::state
