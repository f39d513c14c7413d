#include "platform/env.hpp"

#include <gtest/gtest.h>

#include "testing/support.hpp"

namespace platform::env {
namespace {

TEST(Env, SetGetUnsetRoundTrip) {
  testing_support::ScopedEnv guard;
  guard.unset("VARDEKO_ENV_TEST_A");
  EXPECT_EQ(get("VARDEKO_ENV_TEST_A"), std::nullopt);
  set("VARDEKO_ENV_TEST_A", "value with = sign");
  EXPECT_EQ(get("VARDEKO_ENV_TEST_A"), "value with = sign");
  set("VARDEKO_ENV_TEST_A", "");
  EXPECT_EQ(get("VARDEKO_ENV_TEST_A"), "") << "an empty value is still set";
  unset("VARDEKO_ENV_TEST_A");
  EXPECT_EQ(get("VARDEKO_ENV_TEST_A"), std::nullopt);
}

TEST(Env, RejectsNamesThatWouldCorruptTheEnvironment) {
  EXPECT_THROW(set("", "x"), std::invalid_argument);
  EXPECT_THROW(set("A=B", "x"), std::invalid_argument);
  EXPECT_THROW(unset("A=B"), std::invalid_argument);
  EXPECT_THROW(set("A", std::string("x\0y", 3)), std::invalid_argument);
}

TEST(Env, SnapshotSeesCurrentValues) {
  testing_support::ScopedEnv guard;
  guard.set("VARDEKO_ENV_TEST_B", "b=1");
  auto snap = snapshot();
  ASSERT_TRUE(snap.contains("VARDEKO_ENV_TEST_B"));
  EXPECT_EQ(snap.at("VARDEKO_ENV_TEST_B"), "b=1");
  guard.unset("VARDEKO_ENV_TEST_B");
  EXPECT_EQ(snap.at("VARDEKO_ENV_TEST_B"), "b=1") << "a snapshot is a copy";
  EXPECT_FALSE(snapshot().contains("VARDEKO_ENV_TEST_B"));
}

TEST(Env, ChildEnvironmentAppliesOverridesInOrderWithoutTouchingTheBase) {
  Environment base{{"KEEP", "1"}, {"DROP", "2"}, {"CHANGE", "old"}};
  auto child = child_environment(base, {{"CHANGE", "new"}, {"DROP", std::nullopt}, {"ADD", "x"}, {"ADD", "y"}});
  EXPECT_EQ(child, (Environment{{"ADD", "y"}, {"CHANGE", "new"}, {"KEEP", "1"}}));
  EXPECT_EQ(base.at("CHANGE"), "old");
  EXPECT_EQ(to_entries(child), (std::vector<std::string>{"ADD=y", "CHANGE=new", "KEEP=1"}));
}

TEST(Env, ScopedEnvRestoresPreviousValueAndAbsence) {
  set("VARDEKO_ENV_TEST_C", "before");
  unset("VARDEKO_ENV_TEST_D");
  {
    testing_support::ScopedEnv guard;
    guard.set("VARDEKO_ENV_TEST_C", "during").set("VARDEKO_ENV_TEST_D", "new").set("VARDEKO_ENV_TEST_C", "again");
    EXPECT_EQ(get("VARDEKO_ENV_TEST_C"), "again");
  }
  EXPECT_EQ(get("VARDEKO_ENV_TEST_C"), "before");
  EXPECT_EQ(get("VARDEKO_ENV_TEST_D"), std::nullopt);
  unset("VARDEKO_ENV_TEST_C");
}

}  // namespace
}  // namespace platform::env
