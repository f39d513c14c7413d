// Installing the packaged agent skill into real folders of a temporary home.
#include "vardeko/skill_install.hpp"

#include <gtest/gtest.h>

#include "testing/state_folder.hpp"

namespace vardeko::skill_install {
namespace {

namespace fs = std::filesystem;

struct Package {
  explicit Package(const fs::path& root) : assets(root / "assets") {
    testing_support::write_file(assets / "skill" / "SKILL.md", "# vardeko\n");
    testing_support::write_file(assets / "skill" / "reference" / "commands.md", "send, inbox\n");
  }
  fs::path assets;
};

template <typename F>
std::string install_error_of(F&& f) {
  try {
    f();
  } catch (const SkillInstallError& error) {
    return error.what();
  }
  return "<no SkillInstallError>";
}

TEST(SkillInstall, CopiesTheSkillIntoEachTargetsFolder) {
  testing_support::StateFolder folder{"skill"};
  Package package(folder.tmp.path());
  struct Row {
    std::string target;
    fs::path destination;
  };
  const std::vector<Row> rows = {
      {"claude-code", folder.home / ".claude" / "skills" / "vardeko"},
      {"opencode", folder.home / ".config" / "opencode" / "skills" / "vardeko"},
      {"path:  ~/agents/skills/mine  ", folder.home / "agents" / "skills" / "mine"},
      {"path:" + (folder.tmp / "abs").string(), folder.tmp / "abs"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    auto result = install_skill(row.target, {.assets = package.assets});
    EXPECT_EQ(result.target, row.target);
    EXPECT_EQ(result.path, row.destination.string());
    EXPECT_EQ(result.source, (package.assets / "skill").string());
    EXPECT_EQ(folder.read(row.destination / "SKILL.md"), "# vardeko\n");
    EXPECT_EQ(folder.read(row.destination / "reference" / "commands.md"), "send, inbox\n");
  }
}

TEST(SkillInstall, AgainOverwritesItsFilesAndKeepsOthers) {
  testing_support::StateFolder folder{"skill-again"};
  Package package(folder.tmp.path());
  const fs::path destination = folder.home / ".claude" / "skills" / "vardeko";
  testing_support::write_file(destination / "SKILL.md", "old\n");
  testing_support::write_file(destination / "notes.md", "mine\n");
  auto first = install_skill("claude-code", {.assets = package.assets});
  auto second = install_skill("claude-code", {.assets = package.assets});
  EXPECT_EQ(first.path, second.path);
  EXPECT_EQ(folder.read(destination / "SKILL.md"), "# vardeko\n");
  EXPECT_EQ(folder.read(destination / "notes.md"), "mine\n");
}

TEST(SkillInstall, Refusals) {
  testing_support::StateFolder folder{"skill-refused"};
  Package package(folder.tmp.path());
  struct Row {
    std::string target;
    std::optional<fs::path> assets;
    std::string message;
  };
  const std::string use = ". Use claude-code, opencode, or path:DIR.";
  const std::vector<Row> rows = {
      {"path:", package.assets, "path: target is empty \xE2\x80\x94 use path:/some/dir."},
      {"path:   ", package.assets, "path: target is empty \xE2\x80\x94 use path:/some/dir."},
      {"Claude-Code", package.assets, "unknown target 'Claude-Code'" + use},
      {"it's", package.assets, "unknown target \"it's\"" + use},
      {"a'b\"c\\", package.assets, "unknown target 'a\\'b\"c\\\\'" + use},
      {"", package.assets, "unknown target ''" + use},
      {"claude-code", folder.tmp / "nowhere",
       "bundled skill assets not found in the installed package (expected vardeko/assets/skill/)."},
      {"claude-code", folder.tmp.path(), "bundled skill not found at vardeko/assets/skill/ \xE2\x80\x94 reinstall vardeko."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    EXPECT_EQ(install_error_of([&] { install_skill(row.target, {.assets = row.assets}); }), row.message);
  }
  EXPECT_FALSE(fs::exists(folder.home / ".claude"));
}

}  // namespace
}  // namespace vardeko::skill_install
