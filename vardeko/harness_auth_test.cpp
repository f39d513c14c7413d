#include "vardeko/harness_auth.hpp"

#include <gtest/gtest.h>

namespace vardeko::harness_auth {
namespace {

TEST(HarnessAuthShutdown, EveryPendingSignInIsTakenAndKilled) {
  auto first = procs::spawn_group({"sleep", "30"});
  auto second = procs::spawn_group({"sleep", "30"});
  _register_pending("claude:42", first);
  _register_pending("codex:42", second);
  EXPECT_EQ(pending_keys(), (std::vector<std::string>{"claude:42", "codex:42"}));
  shutdown();
  EXPECT_TRUE(pending_keys().empty());
  EXPECT_EQ(first->wait(10.0), -SIGKILL);
  EXPECT_EQ(second->wait(10.0), -SIGKILL);
  shutdown();  // nothing pending: nothing happens
}

TEST(HarnessAuthShutdown, ASecondFlowUnderOneKeyReplacesAndStopsTheFirst) {
  auto first = procs::spawn_group({"sleep", "30"});
  auto second = procs::spawn_group({"sleep", "30"});
  _register_pending("claude:7", first);
  _register_pending("claude:7", second);
  EXPECT_EQ(first->wait(10.0), -SIGKILL);
  EXPECT_FALSE(second->poll());
  shutdown();
  EXPECT_EQ(second->wait(10.0), -SIGKILL);
}

}  // namespace
}  // namespace vardeko::harness_auth
