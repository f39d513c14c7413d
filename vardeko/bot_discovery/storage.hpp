#pragma once
// Where user discovery keeps its records and how they are read, saved and
// judged. The bridge daemon's poll loops and short-lived command processes
// meet in small JSON records in the private folder bot-discovery of the state
// folder: <profile>-runtime.json (the poll loop's registration and
// heartbeat) and <profile>-session.json (the bot's listen session). Nothing
// here takes a lock: callers hold the access registry transaction.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/errors.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::bot_discovery {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view WRITE_FAILED_MESSAGE = "Could not save user discovery. Try again.";
inline constexpr std::string_view PROFILE_NOT_AVAILABLE_MESSAGE = "This bot profile is not available.";
inline constexpr std::string_view CHOOSE_PROFILE_MESSAGE = "Choose a valid bot profile.";
// Records larger than this read as empty.
inline constexpr std::size_t MAX_RECORD_BYTES = 65536;

// The coded error of user discovery; its text is `message`.
class DiscoveryError : public ValueError {
 public:
  DiscoveryError(std::string code, const std::string& message) : ValueError(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// The profile record; DiscoveryError "invalid_profile" when the registry
// refuses the slug.
profiles::Profile _profile(std::string_view profile);

// bot-discovery/<profile>-<kind>.json, the folder made (0700) on every call.
std::filesystem::path _path(std::string_view profile, std::string_view kind);

// The JSON object stored at `path`; an empty object for a missing,
// unreadable, oversized or malformed file, or any other JSON value.
Json _read(const std::filesystem::path& path);

// Replaces the record at `path` with `data` (one ASCII line, 0600) in one
// step; DiscoveryError "write_failed" on a system error.
void _write(const std::filesystem::path& path, const Json& data);

// The closed form of a session record in the terminal `state`.
Json _terminate(const Json& session, std::string_view state);

// The saved bot identity of the profile: bot_id, credential, credential_id,
// generation, enabled. A credential refusal becomes a DiscoveryError with
// the refusal's code and text.
Json _identity(std::string_view profile);

// Whether the process exists and may be signalled.
bool _pid_alive(long long pid);

// "healthy", "conflict" or "offline" for a runtime record.
std::string _healthy(const Json& runtime);

// Seconds since the Unix epoch, with fraction.
double _now();

}  // namespace vardeko::bot_discovery
