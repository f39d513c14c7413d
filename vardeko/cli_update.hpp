#pragma once
// `self-update` and `init-skill`: thin front ends to the runtime update and
// to the packaged agent skill's installation.
#include <functional>
#include <string>

#include "vardeko/selfupdate.hpp"
#include "vardeko/skill_install.hpp"

namespace CLI {
class App;
}

namespace vardeko::cli {

inline constexpr std::string_view DEFAULT_SKILL_TARGET = "claude-code";

// What the two commands call; the defaults are the bridge's own.
struct UpdateSteps {
  std::function<selfupdate::SelfUpdateResult(const selfupdate::RunOptions&)> run{};
  skill_install::InstallOptions skill{};
};

// Prints the update's message, or fails with it when the update did not go.
void self_update(bool check = false, bool force = false, const UpdateSteps& steps = {});
// Prints "installed skill to <folder>", or fails with the installer's reason.
void init_skill(const std::string& target = std::string(DEFAULT_SKILL_TARGET), const UpdateSteps& steps = {});

// Declares `self-update` and `init-skill` on the root.
void add_update_commands(CLI::App& root);

}  // namespace vardeko::cli
