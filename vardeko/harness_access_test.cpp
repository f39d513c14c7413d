#include "vardeko/harness_access.hpp"

#include <gtest/gtest.h>

namespace vardeko::harness_access {
namespace {

using Argv = std::vector<std::string>;

TEST(HarnessAccess, FullAccessFlagsOfEveryHarness) {
  EXPECT_EQ(full_access_argv("claude"), Argv{"--dangerously-skip-permissions"});
  EXPECT_EQ(full_access_argv("codex"), Argv{"--dangerously-bypass-approvals-and-sandbox"});
  EXPECT_EQ(full_access_argv("opencode"), Argv{"--auto"});
  EXPECT_EQ(full_access_argv("orv"), (Argv{"--permission-mode", "bypass"}));
  EXPECT_EQ(full_access_argv("grok"), Argv{"--always-approve"});
}

TEST(HarnessAccess, ChatOnlyFlagsOfEveryHarness) {
  EXPECT_EQ(chat_only_argv("claude"),
            (Argv{"--permission-mode", "dontAsk", "--disallowedTools", "Bash,Edit,Write,NotebookEdit,MultiEdit,Task",
                  "--allowedTools", "Read,Grep,Glob,WebFetch,WebSearch"}));
  EXPECT_EQ(chat_only_argv("codex"), (Argv{"--sandbox", "read-only"}));
  EXPECT_EQ(chat_only_argv("opencode"), Argv{});
  EXPECT_EQ(chat_only_argv("orv"), (Argv{"--permission-mode", "plan"}));
  EXPECT_EQ(chat_only_argv("grok"), (Argv{"--permission-mode", "dontAsk", "--no-subagents", "--disallowed-tools",
                                          "bash,write,task", "--deny", "Bash", "--deny", "Edit", "--deny", "Write"}));
}

TEST(HarnessAccess, UnknownIdsAndOtherCaseGiveNothing) {
  for (const char* id : {"Claude", "", "gemini", " codex"}) {
    EXPECT_EQ(full_access_argv(id), Argv{}) << id;
    EXPECT_EQ(chat_only_argv(id), Argv{}) << id;
  }
}

TEST(HarnessAccess, ReturnedListsAreCopies) {
  auto flags = chat_only_argv("codex");
  flags.push_back("--extra");
  flags[0] = "changed";
  EXPECT_EQ(chat_only_argv("codex"), (Argv{"--sandbox", "read-only"}));
  auto full = full_access_argv("claude");
  full.clear();
  EXPECT_EQ(full_access_argv("claude"), Argv{"--dangerously-skip-permissions"});
}

TEST(HarnessAccess, SharedWithTarnixIsEveryHarnessButOrv) {
  EXPECT_EQ(SHARED_WITH_TARNIX(), (Argv{"claude", "codex", "opencode", "grok"}));
}

}  // namespace
}  // namespace vardeko::harness_access
