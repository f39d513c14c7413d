#pragma once
// The running daemon's side of a credential cutover's drain: while the
// upgrade (another process) pauses a bot's polling, the bot's poller writes a
// drain receipt once the bot has no work left. The processes meet through
// small private files in the state folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/errors.hpp"

namespace vardeko::credential_upgrade_service {

inline constexpr std::string_view SERVICE_FILE = "credential-upgrade-service.json";
inline constexpr std::string_view INVALID_FILE_MESSAGE = "Invalid upgrade service file";
inline constexpr std::string_view INVALID_BINDING_MESSAGE = "Invalid upgrade service binding";
inline constexpr std::string_view INVALID_RUNTIME_MESSAGE = "Invalid runtime activation";
// The largest service record read, in bytes.
inline constexpr long long MAX_RECORD_BYTES = 65536;

// STATE_DIR/credential-upgrade-service.json, links not resolved.
std::filesystem::path _path();
// STATE_DIR/credential-upgrade-drained-<profile>.json.
std::filesystem::path _drain_receipt_path(std::string_view profile);

// The service record, or none when there is no file. ValueError
// INVALID_FILE_MESSAGE for a file that is not a private regular file of this
// user within MAX_RECORD_BYTES, INVALID_BINDING_MESSAGE for a record not
// bound to this user and state folder (or malformed), INVALID_RUNTIME_MESSAGE
// for contradictory runtime activation fields; the JSON reader's error for
// text that is not JSON.
std::optional<nlohmann::ordered_json> _read();

// Replaces `path` with `text` atomically: folder made 0700 when missing,
// temporary sibling "<name>.<uuid hex>.tmp" created exclusively with 0600,
// synced, renamed, folder synced.
void _private_write(const std::filesystem::path& path, std::string_view text);

// While the upgrade drains and lists `profile` among its paused profiles:
// writes the profile's drain receipt {"nonce", "pid", "offset"} (this
// process, the profile's stored update offset). Otherwise nothing.
void acknowledge_drain(std::string_view profile);


// --- service status (what `daemon status` reads) -------------------------------

inline constexpr std::string_view HEARTBEAT_FILE = "credential-upgrade-heartbeat.json";
// How old a heartbeat may be and still count, in seconds.
inline constexpr double HEARTBEAT_FRESH_SECONDS = 20.0;

// STATE_DIR/credential-upgrade-heartbeat.json.
std::filesystem::path _heartbeat_path();

// {"registered", "recovery_registered", "process_running", "recent_heartbeat",
// "process_generation", "candidate_path"}: whether the bridge's and the
// upgrade worker's service units exist, whether another process holds
// daemon.lock (probed, never held), whether that process keeps a heartbeat of
// at most 20 seconds under the pid the lock file names, the heartbeat's
// process generation (null unless it counts) and the record's candidate path
// (null without a record; `record` points at it or is null). `now` (seconds since the epoch) defaults to the
// clock.
nlohmann::ordered_json service_status(const nlohmann::ordered_json* record = nullptr,
                                      std::optional<double> now = std::nullopt);

// The credential upgrade status for the desktop app: the batch journal's
// status (without a journal {"upgrade_protocol_version": 1, "state":
// "not_needed", "profiles": [], "committed": false}) plus "service", the
// service status with this service's own record, which may adjust it.
nlohmann::ordered_json status();

}  // namespace vardeko::credential_upgrade_service
