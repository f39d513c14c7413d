#pragma once
// Each bot profile's settings file, settings-v1.json in the profile's folder:
// where it lies, how it is read and validated, the one atomic JSON writer of
// the settings module, the store lock under which it changes, and the turn
// snapshot that lets one agent turn see one frozen copy of each bot's file.
//
// A change takes the store lock, reads with _load_store, changes layers
// through _layer, writes with _save and lets go of the lock after its last
// write. Reads made while the thread holds the store lock always go to the
// file: a change must start from the settings as saved, never from the
// thread's turn snapshot, or it would undo what another process saved since.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/bot_settings/catalog.hpp"

namespace vardeko::access {
class Transaction;
}

namespace vardeko::bot_settings {

// --- Paths (computed from the state folder at every call) -----------------------

// profiles/<profile>/settings-v1.json
std::filesystem::path _path(std::string_view profile);
// profiles/<profile>/settings-previews; nothing is created.
std::filesystem::path _preview_dir(std::string_view profile);
// profiles/<profile>/users/<user_id>; nothing is created.
std::filesystem::path _user_dir(std::string_view profile, std::string_view user_id);

// --- Writing ---------------------------------------------------------------------

// Sets the file's mode to 0600; a file-system error is ignored.
void _chmod_private(const std::filesystem::path& path);

// The text _atomic_json writes: members sorted by name at every depth, two
// spaces of indentation, everything outside printable ASCII escaped, one
// final line feed. Throws platform::json::JsonWriteError for a value that
// cannot be written (text that is not UTF-8).
std::string _json_text(const nlohmann::ordered_json& body);

// Writes `body` to `path` atomically: the parent folder is made when missing
// (mode 0700; missing ancestors with the default mode), the text goes to
// "<name>.<pid>.tmp" beside the target, is synced, made 0600 and renamed over
// the target, which is then made 0600 again. The text is made before any
// file is touched. File-system failures reach the caller as OSError and
// leave the target as it was.
void _atomic_json(const std::filesystem::path& path, const nlohmann::ordered_json& body);

// Tests: every _atomic_json of `target` fails with an OSError of
// `error_number` once its temporary file is written and synced (as a full
// disk or a failed rename would), until the object ends.
class ScopedJsonWriteFault {
 public:
  explicit ScopedJsonWriteFault(std::filesystem::path target, int error_number = 28 /* ENOSPC */);
  ~ScopedJsonWriteFault();
  ScopedJsonWriteFault(const ScopedJsonWriteFault&) = delete;
  ScopedJsonWriteFault& operator=(const ScopedJsonWriteFault&) = delete;

 private:
  std::filesystem::path target_;
};

// --- The turn snapshot --------------------------------------------------------------

// One profile's entry in an open snapshot: the file did not exist at the
// first read (monostate), the store_invalid error of that read, or the
// file's whole text as first read.
using SnapshotEntry = std::variant<std::monostate, SettingsError, std::string>;
using Snapshot = std::map<std::string, SnapshotEntry, std::less<>>;

// This thread's open snapshot, or none.
std::optional<Snapshot>& _settings_snapshot();

// Opens a snapshot for the current thread unless one is open already (then
// the scope joins it); the scope that opened it closes it when it ends, on
// success and on failure alike.
class TurnSnapshot {
 public:
  TurnSnapshot();
  ~TurnSnapshot();
  TurnSnapshot(const TurnSnapshot&) = delete;
  TurnSnapshot& operator=(const TurnSnapshot&) = delete;

 private:
  bool opened_ = false;
};
using turn_snapshot = TurnSnapshot;

// Forgets the profile's entry in this thread's open snapshot, if any.
void _drop_snapshot(std::string_view profile);

// A new SettingsError("store_invalid", STORE_INVALID) without fields.
SettingsError _invalid_store();

// The read result of one cached entry: none, a fresh record parsed from the
// cached text, or a new copy of the cached error thrown.
std::optional<nlohmann::ordered_json> _snapshot_hit(const SnapshotEntry& cached);

// --- Reading -----------------------------------------------------------------------

// The profile's settings record, a copy of its own that the caller may
// change; none when the profile has no settings file. Throws store_invalid
// for a file that cannot be read, is not UTF-8 or not JSON, is not an object
// or whose schema_version is not 1. Outside the store lock the thread's open
// snapshot answers (and records what the file gave); under the store lock the
// file is always read and the snapshot is left alone. Never creates anything.
std::optional<nlohmann::ordered_json> _load_store(std::string_view profile);

// Whether the profile's settings file is in force: it exists, readable or
// not (an unreadable one keeps callers off the older per-user files).
bool active(std::string_view profile);

// --- Records --------------------------------------------------------------------------

// A new, unsaved record: schema 1, the bot id, a fresh revision, empty
// layers, `provenance` as its migration block and no receipts.
nlohmann::ordered_json _blank(long long bot_id, const nlohmann::ordered_json& provenance);

// The bot id of a set-up profile; SettingsError not_ready when the slug is
// invalid, the profile is not registered or has no bot id yet.
long long _verified_bot_id(std::string_view profile);

// A fresh revision: 16 secure random bytes as 32 lower-case hex digits.
std::string _new_revision();

// Writes `record` as the profile's settings file with a new revision (set in
// `record` itself) and forgets the profile's snapshot entry. Refuses
// (not_ready, target_changed) before touching the record or the file. Takes
// no lock: its callers hold the store lock.
void _save(std::string_view profile, nlohmann::ordered_json& record);

// The record's own map a scope writes to: "default" -> defaults, "required"
// -> required, "bot" -> bot, anything else the user's personal map in
// "users" (made empty when missing). A personal scope without a user id
// (none or empty) is invalid_request "A personal setting needs a user."; a
// record whose layer is missing or not a map is store_invalid.
nlohmann::ordered_json& _layer(nlohmann::ordered_json& record, std::string_view scope,
                               std::optional<std::string_view> user_id = std::nullopt);

// --- The store lock -------------------------------------------------------------------

// Holds the store lock, the access registry's transaction, for the life of
// the object. Re-entrant within a thread. Its failures (AccessLockTimeout,
// OSError) reach the caller with nothing held.
class StoreLock {
 public:
  StoreLock();
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // Whether this thread holds the store lock now.
  static bool held();

 private:
  std::unique_ptr<access::Transaction> transaction_;
};
using _locked = StoreLock;

// --- Reaching the conversation state -----------------------------------------

// Makes the store reachable from the conversation state module (whether a
// profile's store is in force, the value in force of a key, a local
// administrator's change) while no other store is installed there.
// Idempotent; called by the store's first use and at daemon start.
void install_store();

}  // namespace vardeko::bot_settings
