#include "vardeko/config/paths.hpp"

#include <sys/stat.h>

#include <system_error>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::config {
namespace fs = std::filesystem;

const std::vector<std::string>& LEGACY_LAUNCHD_LABELS() {
  static const std::vector<std::string> labels{"com.odrelle.vardeko-bridge"};
  return labels;
}

StatePaths _make_state_paths(const LoadContext& context) {
  StatePaths p;
  auto state = context.get("VARDEKO_STATE_DIR");
  p.STATE_DIR = state ? fs::path(*state) : context.home / ".vardeko";
  const fs::path& s = p.STATE_DIR;
  p.SEND_PROFILE_FILE = s / "send-profile";
  p.OFFSET_FILE = s / "offset";
  p.MULTI_USER_FILE = s / "multi-user";
  p.ACCESS_FILE = s / "access.json";
  p.PROFILES_FILE = s / "profiles.json";
  p.ACTIVE_FILE = s / "active.json";
  p.EFFORT_FILE = s / "effort";
  p.CODEX_EFFORT_FILE = s / "codex-effort";
  p.MODEL_FILE = s / "model";
  p.CODEX_MODEL_FILE = s / "codex-model";
  p.OPENCODE_EFFORT_FILE = s / "opencode-effort";
  p.OPENCODE_MODEL_FILE = s / "opencode-model";
  p.ORV_EFFORT_FILE = s / "orv-effort";
  p.ORV_MODEL_FILE = s / "orv-model";
  p.GROK_EFFORT_FILE = s / "grok-effort";
  p.GROK_MODEL_FILE = s / "grok-model";
  p.STREAM_FILE = s / "stream";
  p.IDLE_TIMEOUT_FILE = s / "idle-timeout";
  p.MAX_TIMEOUT_FILE = s / "max-timeout";
  p.ACK_FILE = s / "ack";
  p.ACK_MODEL_FILE = s / "ack-model";
  p.ACK_JUDGE_FILE = s / "ack-judge";
  p.HANDOFF_MODE_FILE = s / "handoff-mode";
  p.CONTEXT_WARN_FILE = s / "context-warn";
  p.TRANSCRIPT_WARN_FILE = s / "transcript-warn";
  p.HARNESS_FILE = s / "harness";
  p.LOCK_FILE = s / "daemon.lock";
  p.LOG_FILE = s / "bridge.log";
  p.GETUPDATES_CONFLICT_FILE = s / "getupdates-conflict.json";
  p.ASSISTANT_NAME_FILE = s / "assistant-name";
  p.RELOCK_ON_NODE_SWITCH_FILE = s / "relock-on-node-switch";
  p.RELOCK_ON_NEW_FILE = s / "relock-on-new";
  p.RELOCK_ON_RESTART_FILE = s / "relock-on-restart";
  p.RELOCK_ON_THREAD_SWITCH_FILE = s / "relock-on-thread-switch";
  p.UNLOCKS_FILE = s / "unlocks.json";
  p.TURNGATE_FILE = s / "turngate.json";
  p.ORV_PROVIDER_FILE = s / "orv-provider";
  p.OPENCODE_PROVIDER_FILE = s / "opencode-provider";
  p.VARDEKO_CREDENTIAL_FILE = s / "vardeko-credential";
  p.STEER_DIR = s / "steer";
  // Movable locations: the variable verbatim when present, even when empty.
  auto movable = [&](std::string_view name, std::string_view default_name) {
    auto v = context.get(name);
    return v ? fs::path(*v) : s / default_name;
  };
  p.DOWNLOAD_DIR = movable("VARDEKO_DOWNLOAD_DIR", "attachments");
  p.OUTBOX_DIR = movable("VARDEKO_OUTBOX_DIR", "outbox");
  p.ORV_DB = movable("VARDEKO_ORV_DB", "orv-sessions.db");
  p.ENABLE_MULTI_USER = _env_flag(context, "VARDEKO_ENABLE_MULTI_USER", "", {"1", "true", "yes"});
  return p;
}

fs::path ensure_state_dir() {
  const fs::path& dir = STATE_DIR();
  // An empty setting is a relative path like any other: the working folder.
  const fs::path folder = dir.empty() ? fs::path(".") : dir;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    throw platform::files::FileError("cannot create state folder " + folder.string() + ": " + ec.message(),
                                     ec.value());
  }
  ::chmod(folder.c_str(), 0700);  // best effort: another owner or a read-only file system keeps its mode
  return dir;
}

namespace {

// The file's text trimmed, or none when it cannot be read (OS error). Text
// that is not UTF-8 is an error of its own kind, not "no value".
std::optional<std::string> read_trimmed(const fs::path& path) {
  std::string data;
  try {
    data = platform::files::read_file(path);
  } catch (const platform::files::FileError&) {
    return std::nullopt;
  }
  if (auto bad = platform::utf8::first_invalid(data)) {
    throw DecodeError("cannot decode " + path.string() + " as UTF-8");
  }
  return _trim(data);
}

}  // namespace

bool multi_user_enabled() {
  if (ENABLE_MULTI_USER()) return true;
  auto text = read_trimmed(state_paths().MULTI_USER_FILE);
  if (!text) return false;
  std::string v = _lower(*text);
  return v == "1" || v == "on" || v == "true" || v == "yes";
}

fs::path _pointer_file() {
  fs::path current = STATE_DIR() / "tarnix.json";
  fs::path legacy = STATE_DIR() / "wrengal.json";
  std::error_code ec;
  if (!fs::exists(current, ec) && fs::exists(legacy, ec)) return legacy;
  return current;
}

std::vector<std::pair<std::string, std::string>> turn_send_env(std::optional<std::string_view> profile) {
  std::string trimmed = _trim(profile.value_or(""));
  if (trimmed.empty()) return {};
  return {{"VARDEKO_TURN_PROFILE", trimmed}, {"VARDEKO_SEND_PROFILE", trimmed}};
}

std::string outbound_send_profile() {
  for (const char* name : {"VARDEKO_SEND_PROFILE", "VARDEKO_TURN_PROFILE"}) {
    std::string value = _trim(platform::env::get(name).value_or(""));
    if (!value.empty()) return value;
  }
  std::string from_file = read_trimmed(state_paths().SEND_PROFILE_FILE).value_or("");
  return from_file.empty() ? std::string(DEFAULT_PROFILE) : from_file;
}

}  // namespace vardeko::config
