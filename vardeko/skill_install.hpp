#pragma once
// Copies the agent skill that ships with the bridge into an agent harness's
// skills folder, so a coding agent learns how to use the bridge.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vardeko::skill_install {

class SkillInstallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view EMPTY_PATH_MESSAGE = "path: target is empty \xE2\x80\x94 use path:/some/dir.";
inline constexpr std::string_view NO_ASSETS_MESSAGE =
    "bundled skill assets not found in the installed package (expected vardeko/assets/skill/).";
inline constexpr std::string_view NO_SKILL_MESSAGE =
    "bundled skill not found at vardeko/assets/skill/ \xE2\x80\x94 reinstall vardeko.";

struct InstallResult {
  std::string target{};
  std::string path{};    // the folder that now holds the skill
  std::string source{};  // the packaged skill folder
};

struct InstallOptions {
  // The package data folder holding "skill"; none: _assets_dir().
  std::optional<std::filesystem::path> assets{};
};

// The installed package's data folder: share/vardeko/assets beside the
// folder of this running program.
std::filesystem::path _assets_dir();

// Where `target` installs: "claude-code" -> ~/.claude/skills/vardeko,
// "opencode" -> ~/.config/opencode/skills/vardeko, "path:DIR" -> DIR itself
// (trimmed, a leading "~" expanded). SkillInstallError for anything else.
std::filesystem::path _destination(std::string_view target);

// Copies the packaged skill into the target's folder, making missing parents
// and overwriting files already there. Errors of the copy itself pass through.
InstallResult install_skill(std::string_view target, const InstallOptions& options = {});

}  // namespace vardeko::skill_install
