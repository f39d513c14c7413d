// The orv run-contract probe against stand-in programs.
#include "vardeko/orvcaps.hpp"

#include <gtest/gtest.h>

#include "testing/state_folder.hpp"
#include "testing/support.hpp"

namespace vardeko::orvcaps {
namespace {

using testing_support::StandInBin;
using testing_support::StandInReply;

struct Probe : ::testing::Test {
  testing_support::StateFolder folder{"orvcaps"};
  StandInBin bin{folder.tmp / "bin"};
};

TEST_F(Probe, BothStreamsAreSearchedAsOneText) {
  auto orv = bin.add("orv", {.out = "usage: orv run [--json]\n", .err = "  --stdin  read the prompt\n"});
  EXPECT_EQ(orv_run_help(orv.string()), "usage: orv run [--json]\n  --stdin  read the prompt\n");
  EXPECT_TRUE(supports_machine_contract(orv.string()));
  ASSERT_EQ(bin.calls("orv").size(), 1u);
  EXPECT_EQ(bin.calls("orv")[0].args, (std::vector<std::string>{"run", "--help"}));
}

TEST_F(Probe, ContractTable) {
  struct Case {
    const char* name;
    StandInReply reply;
    bool supported;
  };
  const Case cases[] = {
      {"json-only", {.out = "--json only\n"}, false},
      {"stdin-only", {.out = "--stdin only\n"}, false},
      {"longer-option", {.out = "--json-lines --stdin\n"}, true},
      {"failing-run", {.out = "--json --stdin\n", .exit_code = 3}, true},
      {"case-differs", {.out = "--JSON --STDIN\n"}, false},
  };
  for (const auto& c : cases) {
    auto orv = bin.add(c.name, c.reply);
    EXPECT_EQ(supports_machine_contract(orv.string()), c.supported) << c.name;
  }
}

TEST_F(Probe, AnswersAreKeptPerPathText) {
  auto orv = bin.add("orv-old", {.out = "--json\n"});
  EXPECT_FALSE(supports_machine_contract(orv.string()));
  // The program is replaced: the kept answer stands until the process restarts.
  bin.add("orv-old", {.out = "--json --stdin\n"});
  EXPECT_FALSE(supports_machine_contract(orv.string()));
  EXPECT_EQ(bin.calls("orv-old").size(), 1u);
  // Another spelling of the same program is probed on its own.
  std::string other = (folder.tmp / "bin" / "." / "orv-old").string();
  EXPECT_TRUE(supports_machine_contract(other));
}

TEST_F(Probe, MissingProgramCountsAsSupportAndStaysSo) {
  std::string path = (folder.tmp / "nowhere" / "orv").string();
  EXPECT_EQ(orv_run_help(path), std::nullopt);
  EXPECT_TRUE(supports_machine_contract(path));
  testing_support::write_file(path, "#!/bin/sh\necho --json\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  EXPECT_EQ(orv_run_help(path), std::nullopt) << "a failed probe is not tried again";
}

TEST_F(Probe, ProbePastItsTimeLimitGivesNoHelp) {
  ScopedProbeTimeout limit(std::chrono::milliseconds(200));
  auto orv = bin.add("orv-slow", {.out = "--json\n", .sleep_seconds = 5});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(orv_run_help(orv.string()), std::nullopt);
  EXPECT_TRUE(supports_machine_contract(orv.string()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

}  // namespace
}  // namespace vardeko::orvcaps
