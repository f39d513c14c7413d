#pragma once
// Whether an agent session id is already stored for another principal or
// another lane, in any session map under the state folder. A running turn
// asks before it adopts a session id it did not expect, so that it never
// takes over somebody else's conversation. Only reads.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vardeko/state/core.hpp"

namespace vardeko::state {

// Whose session map a file holds: none (the root layout) or (channel,
// profile, user folder name).
using PrincipalMarker = std::optional<std::tuple<std::string, std::string, std::string>>;

// A lane as read back from a session key; the thread is none, never empty.
struct StoredLane {
  std::string harness{};
  std::string node{};
  std::optional<std::string> thread{};
  bool operator==(const StoredLane&) const = default;
};

// One session id found in a session file, tagged by how it was stored.
struct SessionRow {
  enum class Tag {
    key,      // under a member name that parses as a lane key
    unknown,  // under a member name that does not
    legacy,   // the top-level "session_id" of a file without "sessions"
  };
  Tag tag = Tag::unknown;
  std::optional<StoredLane> lane{};  // set for Tag::key only
  std::string session_id{};          // never empty
  bool operator==(const SessionRow&) const = default;
};

struct ElsewhereScope {
  const Principal* principal = nullptr;
  // Compared exactly as given: an empty thread is not none.
  std::optional<std::string> thread{};
};

// True when `session_id` is stored for another principal, or for another
// lane (harness, node, thread) of the asker, in any session file under the
// state folder. An empty id gives false without touching the file system.
// Files that cannot be used are passed over; ValueError of a principal whose
// marker cannot be formed reaches the caller.
bool session_stored_elsewhere(std::string_view session_id, std::string_view harness, std::string_view node,
                              const ElsewhereScope& scope = {});

// --- The pieces of the scan ------------------------------------------------------

// Telegram principals by their numeric folder name, others by the encoded
// actor id. A principal that keeps the root layout gets the root file's
// marker (none), so the id of its own lane there is not a conflict.
PrincipalMarker _principal_marker(const Principal* principal);

// harness ":" node [":" thread...], the thread keeping any further ":";
// none without a harness or a node.
std::optional<StoredLane> _stored_lane(std::string_view key);

// The rows of one session file in file order: empty for nothing or a folder
// at the path, none for a symbolic link or a file that cannot be read as a
// JSON object.
std::optional<std::vector<SessionRow>> _session_map_pairs(const std::filesystem::path& path);

// The marker of a session file from its place under `root`.
PrincipalMarker _marker_from_session_path(const std::filesystem::path& path, const std::filesystem::path& root);

// Hands the session files under `root` to `visit` one by one, in the order
// the file system lists them, until `visit` returns false: the root
// session.json, then profiles/*/users/*/session.json, then
// channels/*/profiles/*/users/*/session.json. A top folder that is a
// symbolic link is not entered; a listing error ends that top folder only.
void _iter_session_files(const std::filesystem::path& root,
                         const std::function<bool(const std::filesystem::path&)>& visit);

}  // namespace vardeko::state
