#include "vardeko/state/migration.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/state/json.hpp"
#include "vardeko/state/sessions.hpp"
#include "vardeko/state/store.hpp"
#include "vardeko/state/threads.hpp"

namespace vardeko::state {
namespace fs = std::filesystem;

namespace {

// Anything at the path, a dangling link included. An error other than "not
// there" reaches the caller.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) throw OSError("cannot inspect " + path.string() + ": " + ec.message(), ec.value());
  return true;
}

// Exists as the older layout's readers would find it (links followed);
// an error counts as missing.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The older layout's setting files and where each goes in the principal's folder.
std::vector<std::pair<fs::path, fs::path>> setting_pairs(const Principal* principal) {
  const auto& paths = config::state_paths();
  return {
      {paths.ACTIVE_FILE, _active_file(principal)},
      {paths.HARNESS_FILE, _harness_file(principal)},
      {paths.EFFORT_FILE, _effort_file("claude", principal)},
      {paths.CODEX_EFFORT_FILE, _effort_file("codex", principal)},
      {paths.MODEL_FILE, _model_file("claude", principal)},
      {paths.CODEX_MODEL_FILE, _model_file("codex", principal)},
      {paths.OPENCODE_EFFORT_FILE, _effort_file("opencode", principal)},
      {paths.OPENCODE_MODEL_FILE, _model_file("opencode", principal)},
      {paths.ORV_EFFORT_FILE, _effort_file("orv", principal)},
      {paths.ORV_MODEL_FILE, _model_file("orv", principal)},
      {paths.ORV_PROVIDER_FILE, _provider_file("orv", principal)},
      {paths.OPENCODE_PROVIDER_FILE, _provider_file("opencode", principal)},
      {paths.GROK_EFFORT_FILE, _effort_file("grok", principal)},
      {paths.GROK_MODEL_FILE, _model_file("grok", principal)},
      {paths.STREAM_FILE, _stream_file(principal)},
      {paths.IDLE_TIMEOUT_FILE, _timeout_file("idle-timeout", principal)},
      {paths.MAX_TIMEOUT_FILE, _timeout_file("max-timeout", principal)},
      {paths.ACK_FILE, _ack_file(principal)},
  };
}

std::vector<std::string> split_key(const std::string& key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = key.find(':', start);
    parts.push_back(key.substr(start, colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

// The older lanes under the principal's three-part keys, in their order; a
// key met twice keeps its first place and the later id.
nlohmann::ordered_json carried_sessions() {
  nlohmann::ordered_json carried = nlohmann::ordered_json::object();
  for (const auto& [key, id] : _load_sessions(nullptr)) {
    std::vector<std::string> parts = split_key(key);
    if (parts.size() == 2) {
      carried[parts[0] + ":" + parts[1] + ":" + std::string(DEFAULT_THREAD)] = id;
    } else if (parts.size() == 3) {
      carried[key] = id;
    }
  }
  return carried;
}

void migrate_sessions(const Principal& principal) {
  fs::path target = _session_file(&principal);
  if (entry_exists(target)) return;  // never merged into lanes the principal already has
  nlohmann::ordered_json carried = carried_sessions();
  if (carried.empty()) return;
  // Inside the principal's transaction, so a daemon storing a lane of this
  // principal at the same moment is not overwritten by the copy.
  session_transaction transaction(&principal);
  if (entry_exists(target)) return;
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["sessions"] = std::move(carried);
  _atomic_write(target, _dump_compact(document));
}

// Copies one setting file unless the principal has it; an operating-system
// error skips it.
void copy_setting(const fs::path& older, const fs::path& target) {
  if (!file_exists(older) || file_exists(target)) return;
  std::string text;
  try {
    text = platform::files::read_file(older);
  } catch (const platform::files::FileError&) {
    return;
  }
  if (!platform::utf8::is_valid(text)) {
    throw DecodeError("cannot decode " + older.string() + ": not valid UTF-8");
  }
  try {
    _atomic_write(target, text);
  } catch (const platform::files::FileError&) {
  } catch (const fs::filesystem_error&) {
  }
}

bool older_state_present(const std::vector<std::pair<fs::path, fs::path>>& pairs) {
  if (file_exists(_session_file(nullptr))) return true;
  for (const auto& [older, target] : pairs) {
    if (file_exists(older)) return true;
  }
  return false;
}

}  // namespace

fs::path _legacy_migration_marker() { return config::STATE_DIR() / std::string(LEGACY_MIGRATION_MARKER); }

void migrate_legacy_to_principal(const Principal& principal) {
  if (principal.channel != "telegram") throw ValueError(std::string(LEGACY_MIGRATION_MESSAGE));
  // The older layout belonged to one user, the first owner. A later change of
  // owner must not hand that user's agent sessions and settings to the next.
  if (entry_exists(_legacy_migration_marker())) return;
  auto pairs = setting_pairs(&principal);
  if (!older_state_present(pairs)) return;
  migrate_sessions(principal);
  for (const auto& [older, target] : pairs) copy_setting(older, target);
  _atomic_write(_legacy_migration_marker(), "");
}

}  // namespace vardeko::state
