#include "vardeko/cli_update.hpp"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>

#include "vardeko/cli_service.hpp"

namespace vardeko::cli {
namespace {

constexpr std::string_view SELF_UPDATE_HELP = "Update the bridge to the latest release.";
constexpr std::string_view INIT_SKILL_HELP = "Install the bridge's agent skill for a coding agent.";
constexpr std::string_view CHECK_HELP = "Only report whether an update is available.";
constexpr std::string_view FORCE_HELP = "Reinstall even when already up to date.";
constexpr std::string_view TARGET_HELP = "claude-code | opencode | path:/some/dir";

}  // namespace

void self_update(bool check, bool force, const UpdateSteps& steps) {
  const selfupdate::RunOptions options{.check = check, .force = force};
  auto result = steps.run ? steps.run(options) : selfupdate::run(options);
  if (!result.ok) _fail(result.message);
  std::cout << result.message << "\n" << std::flush;
}

void init_skill(const std::string& target, const UpdateSteps& steps) {
  skill_install::InstallResult result;
  try {
    result = skill_install::install_skill(target, steps.skill);
  } catch (const skill_install::SkillInstallError& error) {
    _fail(error.what());
  }
  std::cout << "installed skill to " << result.path << "\n" << std::flush;
}

void add_update_commands(CLI::App& root) {
  CLI::App* update = root.add_subcommand("self-update", std::string(SELF_UPDATE_HELP));
  auto check = std::make_shared<bool>(false);
  auto force = std::make_shared<bool>(false);
  update->add_flag("--check", *check, std::string(CHECK_HELP));
  update->add_flag("--force", *force, std::string(FORCE_HELP));
  update->callback([check, force] { self_update(*check, *force); });

  CLI::App* skill = root.add_subcommand("init-skill", std::string(INIT_SKILL_HELP));
  auto target = std::make_shared<std::string>(DEFAULT_SKILL_TARGET);
  skill->add_option("--target", *target, std::string(TARGET_HELP))->capture_default_str();
  skill->callback([target] { init_skill(*target); });
}

}  // namespace vardeko::cli
