#include "vardeko/bot_settings/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json_writer.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/bot_settings/mutate.hpp"
#include "vardeko/bot_settings/resolve.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/profiles/profiles.hpp"
#include "vardeko/state/store.hpp"

namespace vardeko::bot_settings {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

inline constexpr std::string_view SETTINGS_FILE = "settings-v1.json";
inline constexpr std::string_view NOT_READY_MESSAGE = "This bot needs setup before its settings can be saved.";
inline constexpr std::string_view TARGET_CHANGED_MESSAGE = "This profile is no longer the same bot.";
inline constexpr std::string_view PERSONAL_NEEDS_USER = "A personal setting needs a user.";

fs::path profile_dir(std::string_view profile) { return config::STATE_DIR() / "profiles" / std::string(profile); }

// Tests: the failures injected into writes of a target, by path.
std::mutex& fault_mutex() {
  static std::mutex m;
  return m;
}
std::map<fs::path, int>& faults() {
  static std::map<fs::path, int> f;
  return f;
}
std::optional<int> fault_for(const fs::path& target) {
  std::lock_guard lock(fault_mutex());
  auto it = faults().find(target);
  if (it == faults().end()) return std::nullopt;
  return it->second;
}

// The folder a written file lies in: its missing ancestors with the default
// mode, the folder itself private.
void make_parent(const fs::path& parent) {
  std::error_code ec;
  if (fs::is_directory(parent, ec)) return;
  if (parent.has_parent_path()) {
    fs::create_directories(parent.parent_path(), ec);
    if (ec) throw OSError("cannot create folder " + parent.parent_path().string() + ": " + ec.message(), ec.value());
  }
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
    int error = errno;
    throw OSError("cannot create folder " + parent.string() + ": " + std::generic_category().message(error), error);
  }
}

bool is_schema_one(const ordered_json& version) {
  if (version.is_number_integer()) {
    return version.is_number_unsigned() ? version.get<unsigned long long>() == 1ULL : version.get<long long>() == 1;
  }
  return version.is_number_float() && version.get<double>() == 1.0;
}

// A parsed settings file is a record when it is an object of schema 1.
bool is_record(const ordered_json& value) {
  if (!value.is_object()) return false;
  auto version = value.find("schema_version");
  return version != value.end() && is_schema_one(*version);
}

// Remembers what the first read of a profile gave, in this thread's open
// snapshot; reads made under the store lock leave the snapshot alone.
void remember(std::string_view profile, SnapshotEntry entry) {
  if (StoreLock::held()) return;
  auto& snapshot = _settings_snapshot();
  if (snapshot) snapshot->insert_or_assign(std::string(profile), std::move(entry));
}

[[noreturn]] void raise_invalid(std::string_view profile) {
  SettingsError error = _invalid_store();
  remember(profile, error);
  throw SettingsError(error.code(), error.message(), error.fields(), std::current_exception());
}

int& lock_depth() {
  thread_local int depth = 0;
  return depth;
}

}  // namespace

// --- Paths -------------------------------------------------------------------------

fs::path _path(std::string_view profile) { return profile_dir(profile) / std::string(SETTINGS_FILE); }

fs::path _preview_dir(std::string_view profile) { return profile_dir(profile) / "settings-previews"; }

fs::path _user_dir(std::string_view profile, std::string_view user_id) {
  return profile_dir(profile) / "users" / std::string(user_id);
}

// --- Writing -------------------------------------------------------------------------

void _chmod_private(const fs::path& path) { ::chmod(path.c_str(), 0600); }

std::string _json_text(const ordered_json& body) {
  return platform::json::dumps(body, {.indent = 2, .ensure_ascii = true, .sort_keys = true, .trailing_newline = true});
}

void _atomic_json(const fs::path& path, const ordered_json& body) {
  // Made first: a body that cannot be written touches no file.
  std::string text = _json_text(body);
  fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  make_parent(parent);
  // The process id keeps two processes off each other's temporary file; the
  // store lock keeps two writers of one process apart.
  fs::path temp = parent / (path.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
  try {
    platform::files::atomic_write(path, text,
                                  {.mode = 0600,
                                   .temp_path = temp,
                                   .create_parents = false,
                                   .before_rename = [&] {
                                     if (::chmod(temp.c_str(), 0600) != 0) {
                                       int error = errno;
                                       throw OSError("cannot set the mode of " + temp.string(), error);
                                     }
                                     if (auto error = fault_for(path)) {
                                       throw OSError("cannot replace " + path.string(), *error);
                                     }
                                   }});
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  _chmod_private(path);
}

ScopedJsonWriteFault::ScopedJsonWriteFault(fs::path target, int error_number) : target_(std::move(target)) {
  std::lock_guard lock(fault_mutex());
  faults()[target_] = error_number;
}

ScopedJsonWriteFault::~ScopedJsonWriteFault() {
  std::lock_guard lock(fault_mutex());
  faults().erase(target_);
}

// --- The turn snapshot --------------------------------------------------------------

std::optional<Snapshot>& _settings_snapshot() {
  thread_local std::optional<Snapshot> snapshot;
  return snapshot;
}

TurnSnapshot::TurnSnapshot() {
  auto& snapshot = _settings_snapshot();
  if (snapshot) return;  // joins the snapshot an outer scope opened
  snapshot.emplace();
  opened_ = true;
}

TurnSnapshot::~TurnSnapshot() {
  if (opened_) _settings_snapshot().reset();
}

void _drop_snapshot(std::string_view profile) {
  auto& snapshot = _settings_snapshot();
  if (!snapshot) return;
  auto it = snapshot->find(profile);
  if (it != snapshot->end()) snapshot->erase(it);
}

SettingsError _invalid_store() { return SettingsError("store_invalid", std::string(STORE_INVALID)); }

std::optional<ordered_json> _snapshot_hit(const SnapshotEntry& cached) {
  if (std::holds_alternative<std::monostate>(cached)) return std::nullopt;
  if (const auto* error = std::get_if<SettingsError>(&cached)) {
    throw SettingsError(error->code(), error->message(), error->fields());
  }
  // Parsed anew at every hit, so no two readers share one record.
  ordered_json record = ordered_json::parse(std::get<std::string>(cached));
  if (!is_record(record)) throw _invalid_store();
  return record;
}

// --- Reading -------------------------------------------------------------------------

std::optional<ordered_json> _load_store(std::string_view profile) {
  install_store();
  if (!StoreLock::held()) {
    auto& snapshot = _settings_snapshot();
    if (snapshot) {
      auto it = snapshot->find(profile);
      if (it != snapshot->end()) return _snapshot_hit(it->second);
    }
  }
  fs::path path = _path(profile);
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) {
    remember(profile, std::monostate{});
    return std::nullopt;
  }
  // A file that may be there but cannot even be looked at is unreadable,
  // not absent: taking it for absent would send callers to older files.
  if (ec) raise_invalid(profile);
  std::string text;
  ordered_json record;
  try {
    text = platform::files::read_text(path);  // also refuses bytes that are not UTF-8
    record = ordered_json::parse(text);
  } catch (const platform::files::FileError&) {
    raise_invalid(profile);
  } catch (const nlohmann::json::exception&) {
    raise_invalid(profile);
  }
  if (!is_record(record)) {
    SettingsError error = _invalid_store();
    remember(profile, error);
    throw error;
  }
  remember(profile, std::move(text));
  return record;
}

bool active(std::string_view profile) {
  try {
    return _load_store(profile).has_value();
  } catch (const SettingsError&) {
    // An unreadable store is still the store in force: its callers meet the
    // error there instead of falling back on the older per-user files.
    return true;
  }
}

// --- Records --------------------------------------------------------------------------

std::string _new_revision() { return platform::crypto::random_hex(16); }

ordered_json _blank(long long bot_id, const ordered_json& provenance) {
  ordered_json record = ordered_json::object();
  record["schema_version"] = SCHEMA_VERSION;
  record["bot_id"] = bot_id;
  record["revision"] = _new_revision();
  record["defaults"] = ordered_json::object();
  record["required"] = ordered_json::object();
  record["bot"] = ordered_json::object();
  record["users"] = ordered_json::object();
  record["migration"] = provenance;
  record["receipts"] = ordered_json::array();
  return record;
}

long long _verified_bot_id(std::string_view profile) {
  std::optional<long long> bot_id;
  try {
    bot_id = profiles::get_profile(profile).bot_id;
  } catch (const profiles::ProfileError&) {
    throw SettingsError("not_ready", std::string(NOT_READY_MESSAGE), ordered_json::object(), std::current_exception());
  }
  if (!bot_id) throw SettingsError("not_ready", std::string(NOT_READY_MESSAGE));
  return *bot_id;
}

namespace {

bool same_bot(const ordered_json& record, long long bot_id) {
  auto stored = record.find("bot_id");
  if (stored == record.end() || !stored->is_number_integer()) return false;
  if (stored->is_number_unsigned()) {
    return bot_id >= 0 && stored->get<unsigned long long>() == static_cast<unsigned long long>(bot_id);
  }
  return stored->get<long long>() == bot_id;
}

}  // namespace

void _save(std::string_view profile, ordered_json& record) {
  long long bot_id = _verified_bot_id(profile);
  if (!record.is_object() || !same_bot(record, bot_id)) {
    throw SettingsError("target_changed", std::string(TARGET_CHANGED_MESSAGE));
  }
  record["revision"] = _new_revision();
  _atomic_json(_path(profile), record);
  _drop_snapshot(profile);
}

ordered_json& _layer(ordered_json& record, std::string_view scope, std::optional<std::string_view> user_id) {
  if (!record.is_object()) throw _invalid_store();
  auto map_member = [&](ordered_json& owner, const std::string& name) -> ordered_json& {
    auto it = owner.find(name);
    if (it == owner.end() || !it->is_object()) throw _invalid_store();
    return *it;
  };
  auto bucket = LAYER_BUCKET().find(scope);
  if (bucket != LAYER_BUCKET().end()) return map_member(record, bucket->second);
  if (!user_id || user_id->empty()) throw SettingsError("invalid_request", std::string(PERSONAL_NEEDS_USER));
  ordered_json& users = map_member(record, "users");
  std::string user(*user_id);
  if (!users.contains(user)) users[user] = ordered_json::object();
  return map_member(users, user);
}

// --- The store lock -------------------------------------------------------------------

StoreLock::StoreLock() : transaction_(std::make_unique<access::Transaction>()) { ++lock_depth(); }

StoreLock::~StoreLock() {
  --lock_depth();
  transaction_.reset();
}

bool StoreLock::held() { return lock_depth() > 0; }

// --- Reaching the conversation state -----------------------------------------

namespace {

state::StoreActivity seam_active(std::string_view profile) {
  try {
    return _load_store(profile) ? state::StoreActivity::active : state::StoreActivity::inactive;
  } catch (const SettingsError&) {
    return state::StoreActivity::unreadable;
  }
}

// The value in force for the user, or none while the bot has no settings
// file (the caller keeps to its own files then). A record made for another
// bot answers nothing but target_changed.
std::optional<nlohmann::json> seam_value(std::string_view profile, std::string_view key, std::string_view user_id) {
  auto resolved = effective(profile, user_id, key);
  if (!resolved) return std::nullopt;
  return nlohmann::json(resolved->first);
}

// A change by the installation's own user: a bot control goes to the bot
// layer, anything else becomes the bot's default. Declined (false) while
// the bot has no settings file and its settings service is not ready.
bool seam_write(std::string_view profile, std::string_view key, const nlohmann::json& value) {
  if (!active(profile) && !service_ready(profile)) return false;
  const auto& bots = bot_keys();
  bool bot_control = std::find(bots.begin(), bots.end(), key) != bots.end();
  ordered_json change = ordered_json::object();
  change["scope"] = bot_control ? "bot" : "default";
  change["key"] = std::string(key);
  change["op"] = "set";
  change["value"] = ordered_json(value);
  _mutate(profile, Actor{"local-admin"}, ordered_json::array({change}));
  return true;
}

}  // namespace

void install_store() {
  // Only into an empty seam: a store installed on purpose (a test's, or one
  // put back after a test) is left alone, and an emptied seam is filled again.
  state::install_catalog_store_if_absent({.active = seam_active, .value = seam_value, .write = seam_write});
}

}  // namespace vardeko::bot_settings
