// self-update and init-skill: what they print and how they fail.
#include "vardeko/cli_update.hpp"

#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "testing/state_folder.hpp"
#include "vardeko/cli_test_support.hpp"

namespace vardeko::cli {
namespace {

namespace fs = std::filesystem;
using testing::capture;

TEST(SelfUpdate, PrintsTheMessageOrFailsWithIt) {
  struct Row {
    bool check, force;
    selfupdate::SelfUpdateResult result;
    std::string out, err;
    std::optional<int> exit_status;
  };
  const std::vector<Row> rows = {
      {true, false, {.ok = true, .message = "update available: 0.64.38 -> 0.65.0"},
       "update available: 0.64.38 -> 0.65.0\n", "", std::nullopt},
      {false, true, {.ok = true, .message = "reinstalled 0.64.38\nrestart the daemon to use it"},
       "reinstalled 0.64.38\nrestart the daemon to use it\n", "", std::nullopt},
      {true, true, {.ok = false, .message = "checksum mismatch for vardeko-0.65.0.tar.gz"}, "",
       "error: checksum mismatch for vardeko-0.65.0.tar.gz\n", 1},
      {false, false, {.ok = false, .message = "download of https://host/bot123456:AAHsecretTOKENx/f failed"}, "",
       "error: download of https://host/bot<redacted-token>/f failed\n", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.result.message);
    std::vector<selfupdate::RunOptions> seen;
    auto outcome = capture([&] {
      self_update(row.check, row.force, {.run = [&](const selfupdate::RunOptions& options) {
                    seen.push_back(options);
                    return row.result;
                  }});
    });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].check, row.check);
    EXPECT_EQ(seen[0].force, row.force);
    EXPECT_EQ(outcome.out, row.out);
    EXPECT_EQ(outcome.err, row.err);
    EXPECT_EQ(outcome.exit_status, row.exit_status);
  }
}

TEST(InitSkill, PrintsTheFolderOrTheInstallersReason) {
  testing_support::StateFolder folder{"init-skill"};
  const fs::path assets = folder.tmp / "assets";
  testing_support::write_file(assets / "skill" / "SKILL.md", "# vardeko\n");
  const UpdateSteps steps{.skill = {.assets = assets}};

  auto ok = capture([&] { init_skill("claude-code", steps); });
  EXPECT_EQ(ok.out, "installed skill to " + (folder.home / ".claude/skills/vardeko").string() + "\n");
  EXPECT_EQ(ok.exit_status, std::nullopt);
  auto again = capture([&] { init_skill("claude-code", steps); });
  EXPECT_EQ(again.out, ok.out);

  auto empty = capture([&] { init_skill("path:", steps); });
  EXPECT_EQ(empty.exit_status, 1);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "error: path: target is empty \xE2\x80\x94 use path:/some/dir.\n");

  auto capitals = capture([&] { init_skill("CLAUDE-CODE", steps); });
  EXPECT_EQ(capitals.exit_status, 1);
  EXPECT_EQ(capitals.err, "error: unknown target 'CLAUDE-CODE'. Use claude-code, opencode, or path:DIR.\n");
}

platform::process::RunResult run_program(const testing_support::StateFolder& folder, std::vector<std::string> args) {
  args.insert(args.begin(), VARDEKO_BINARY);
  auto env = platform::env::snapshot();
  env["VARDEKO_STATE_DIR"] = folder.state.string();
  env["HOME"] = folder.home.string();
  return platform::process::run({.argv = args, .env = env, .timeout = std::chrono::seconds(60)});
}

TEST(UpdateProgram, InitSkillOptionsThroughTheCommandTree) {
  testing_support::StateFolder folder{"init-skill-program"};
  auto help = run_program(folder, {"init-skill", "--help"});
  EXPECT_EQ(help.status.code, 0);
  EXPECT_NE(help.out.find("claude-code | opencode | path:/some/dir"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("=claude-code"), std::string::npos) << help.out;

  auto empty = run_program(folder, {"init-skill", "--target", "path:"});
  EXPECT_EQ(empty.status.code, 1);
  EXPECT_EQ(empty.err, "error: path: target is empty \xE2\x80\x94 use path:/some/dir.\n");

  auto update_help = run_program(folder, {"self-update", "--help"});
  EXPECT_EQ(update_help.status.code, 0);
  EXPECT_NE(update_help.out.find("Only report whether an update is available."), std::string::npos);
  EXPECT_NE(update_help.out.find("Reinstall even when already up to date."), std::string::npos);
  EXPECT_EQ(run_program(folder, {"self-update", "--bogus"}).status.code, 2);
}

}  // namespace
}  // namespace vardeko::cli
