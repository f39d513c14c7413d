#pragma once
// The agent session id stored for each lane (node, harness, thread) of a
// principal, in the principal's session.json, and the clearing of a lane.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vardeko/state/core.hpp"

namespace vardeko::state {

// Session key -> agent session id, in file order.
using SessionMap = std::vector<std::pair<std::string, std::string>>;

// Who and which thread a lane operation is about. The harness is passed on
// its own: none or empty means the principal's current harness.
struct LaneScope {
  const Principal* principal = nullptr;
  // None or empty: the node's current thread (for a principal of its own folder).
  std::optional<std::string> thread{};
};

// harness ":" node, and ":" thread when the thread is non-empty; no escaping.
std::string _session_key(std::string_view node, std::string_view harness,
                         std::optional<std::string_view> thread = std::nullopt);

// session.json of the principal's root principal; creates nothing.
std::filesystem::path _session_file(const Principal* principal = nullptr);

// The stored lanes, a fresh copy; older file forms are read as lanes of the
// claude harness. A missing, unreadable or damaged file reads as no lanes.
SessionMap _load_sessions(const Principal* principal = nullptr);

// The id stored for the lane, or none (no entry or an empty one). No lock.
std::optional<std::string> read_session_id(std::string_view node,
                                           std::optional<std::string_view> harness = std::nullopt,
                                           const LaneScope& scope = {});

// Stores the lane's id, or removes the lane's entry for none or empty text,
// inside the principal's session transaction. The file is written even when
// nothing changed. Throws TimeoutError when the transaction is busy, OSError
// when session.json must not be replaced or the write fails.
void write_session_id(std::string_view node, std::optional<std::string_view> session_id,
                      std::optional<std::string_view> harness = std::nullopt, const LaneScope& scope = {});

// Replaces the lane's id by `replacement` only when it still equals `expected`
// (none equals only none; an empty stored id reads as none), then syncs the
// folder so the rename is durable. False when nothing was written.
bool compare_session_id(std::string_view node, std::optional<std::string_view> expected,
                        std::optional<std::string_view> replacement, std::optional<std::string_view> harness,
                        const LaneScope& scope = {});

// Forgets the lane: its session id, usage record and interrupted-turn record,
// in one session transaction. Returns the id that was stored, as found (an
// empty text stays empty). Throws TimeoutError when the transaction is busy,
// OSError when session.json must not be replaced or cannot be written.
std::optional<std::string> clear_session(std::string_view node,
                                         std::optional<std::string_view> harness = std::nullopt,
                                         const LaneScope& scope = {});

}  // namespace vardeko::state
