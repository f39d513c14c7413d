#include "vardeko/config/lane.hpp"

#include <sys/stat.h>

#include <exception>
#include <system_error>

#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/keychain.hpp"

namespace vardeko::config {
namespace fs = std::filesystem;

namespace {

std::string setting(const LoadContext& context, std::string_view name, std::string_view default_value) {
  // A variable that is set counts as written, even when empty.
  return context.get(name).value_or(std::string(default_value));
}

bool is_credential_mode(std::string_view word) {
  for (const auto& mode : VARDEKO_CREDENTIALS()) {
    if (word == mode) return true;
  }
  return false;
}

// Secret-store trouble of any kind (a refused account, a damaged file, a
// missing or hanging keychain tool) means the lane has no key.
std::optional<std::string> key_or_none(std::string_view account) {
  try {
    return keychain::get_secret(account);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

LaneSettings _make_lane_settings(const LoadContext& context) {
  return LaneSettings{
      .PLATFORM_LLM_BASE_URL = setting(context, "VARDEKO_PLATFORM_LLM_URL", DEFAULT_PLATFORM_LLM_BASE_URL),
      .VARDEKO_LANE_MODEL = setting(context, "VARDEKO_LANE_MODEL", "anthropic/claude-sonnet-5"),
      .VARDEKO_OPENROUTER_LANE_MODEL =
          setting(context, "VARDEKO_OPENROUTER_LANE_MODEL", "anthropic/claude-sonnet-4.6"),
  };
}

const std::vector<std::string>& VARDEKO_CREDENTIALS() {
  static const std::vector<std::string> modes{"credits", "openrouter"};
  return modes;
}

std::string vardeko_credential() {
  std::string text;
  try {
    text = platform::files::read_file(state_paths().VARDEKO_CREDENTIAL_FILE);
  } catch (const platform::files::FileError&) {
    return std::string(DEFAULT_VARDEKO_CREDENTIAL);
  }
  // Damaged bytes cannot spell a mode word; they fall to the default too.
  if (!platform::utf8::is_valid(text)) return std::string(DEFAULT_VARDEKO_CREDENTIAL);
  std::string word = _trim(text);
  return is_credential_mode(word) ? word : std::string(DEFAULT_VARDEKO_CREDENTIAL);
}

bool set_vardeko_credential(std::string_view mode) {
  if (!is_credential_mode(mode)) return false;
  const fs::path& path = state_paths().VARDEKO_CREDENTIAL_FILE;
  // Replaced whole so that a daemon reading the mode at the same moment never
  // sees an empty file; an existing file keeps its permission bits.
  struct stat before {};
  bool existed = ::stat(path.c_str(), &before) == 0;
  platform::files::atomic_write(path, mode, {.create_parents = true});
  if (existed) ::chmod(path.c_str(), before.st_mode & 07777);
  return true;
}

std::optional<std::string> _openrouter_key() { return key_or_none(OPENROUTER_KEY_ACCOUNT); }

std::optional<std::string> _lane_key() { return key_or_none(VARDEKO_API_KEY_ACCOUNT); }

VardekoLaneSnapshot vardeko_lane_snapshot() {
  std::string mode = vardeko_credential();
  std::optional<std::string> key = mode == "credits" ? _lane_key() : _openrouter_key();
  return VardekoLaneSnapshot(std::move(mode), key.has_value());
}

bool vardeko_lane_active() {
  VardekoLaneSnapshot snapshot = vardeko_lane_snapshot();
  return snapshot.mode() == "credits" && snapshot.active();
}

bool vardeko_openrouter_lane_active() {
  VardekoLaneSnapshot snapshot = vardeko_lane_snapshot();
  return snapshot.mode() == "openrouter" && snapshot.active();
}

std::string vardeko_lane_model() { return VARDEKO_LANE_MODEL(); }

}  // namespace vardeko::config
