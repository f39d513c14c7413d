#pragma once
// The state folder, the names of the files kept in it, the secret-store and
// service names, and the few path helpers read on every call.
#include <filesystem>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vardeko/config/core.hpp"

namespace vardeko::config {

inline constexpr std::string_view DEFAULT_PROFILE = "default";

inline constexpr std::string_view KEYCHAIN_SERVICE = "vardeko";
inline constexpr std::string_view BOT_TOKEN_ACCOUNT = "bot-token";
inline constexpr std::string_view OWNER_CHAT_ID_ACCOUNT = "owner-chat-id";
inline constexpr std::string_view OPENROUTER_KEY_ACCOUNT = "openrouter-api-key";
inline constexpr std::string_view SARVIK_KEY_ACCOUNT = "sarvik-api-key";
inline constexpr std::string_view VARDEKO_API_KEY_ACCOUNT = "vardeko-api-key";

inline constexpr std::string_view LAUNCHD_LABEL = "com.vardeko.bridge";
const std::vector<std::string>& LEGACY_LAUNCHD_LABELS();
inline constexpr std::string_view WINSVC_TASK_NAME = "Vardeko\\Bridge";

// Everything fixed from the environment when the configuration is loaded.
struct StatePaths {
  std::filesystem::path STATE_DIR;
  std::filesystem::path SEND_PROFILE_FILE, OFFSET_FILE, MULTI_USER_FILE, ACCESS_FILE, PROFILES_FILE, ACTIVE_FILE,
      EFFORT_FILE, CODEX_EFFORT_FILE, MODEL_FILE, CODEX_MODEL_FILE, OPENCODE_EFFORT_FILE, OPENCODE_MODEL_FILE,
      ORV_EFFORT_FILE, ORV_MODEL_FILE, GROK_EFFORT_FILE, GROK_MODEL_FILE, STREAM_FILE, IDLE_TIMEOUT_FILE,
      MAX_TIMEOUT_FILE, ACK_FILE, ACK_MODEL_FILE, ACK_JUDGE_FILE, HANDOFF_MODE_FILE, CONTEXT_WARN_FILE,
      TRANSCRIPT_WARN_FILE, HARNESS_FILE, LOCK_FILE, LOG_FILE, GETUPDATES_CONFLICT_FILE, ASSISTANT_NAME_FILE,
      RELOCK_ON_NODE_SWITCH_FILE, RELOCK_ON_NEW_FILE, RELOCK_ON_RESTART_FILE, RELOCK_ON_THREAD_SWITCH_FILE,
      UNLOCKS_FILE, DOWNLOAD_DIR, TURNGATE_FILE, OUTBOX_DIR, ORV_PROVIDER_FILE, OPENCODE_PROVIDER_FILE, ORV_DB,
      VARDEKO_CREDENTIAL_FILE, STEER_DIR;
  bool ENABLE_MULTI_USER = false;
};

StatePaths _make_state_paths(const LoadContext& context);
inline const StatePaths& state_paths() { return loaded<StatePaths, _make_state_paths>(); }

// Shorthands for the two most used.
inline const std::filesystem::path& STATE_DIR() { return state_paths().STATE_DIR; }
inline bool ENABLE_MULTI_USER() { return state_paths().ENABLE_MULTI_USER; }

// Creates the state folder (and parents) and makes it owner-only (0700).
// Failing to create it throws; failing to change its mode does not.
std::filesystem::path ensure_state_dir();

// Multi-user mode: the environment switch, else the marker file (every call).
bool multi_user_enabled();

// The desktop pointer file to read: "tarnix.json", or the older
// "wrengal.json" when only that one exists.
std::filesystem::path _pointer_file();

// Environment entries that tell an agent child its turn's bot profile.
std::vector<std::pair<std::string, std::string>> turn_send_env(std::optional<std::string_view> profile);

// The bot profile outbound sends go out from (environment and file, every call).
std::string outbound_send_profile();

}  // namespace vardeko::config
