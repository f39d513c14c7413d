#include "vardeko/agent/child_env.hpp"

#include <gtest/gtest.h>

#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/config/harness.hpp"
#include "vardeko/config/lane.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::agent {
namespace {
using testing_support::ScopedEnv;
using testing_support::StateFolder;
using Env = platform::env::Environment;

// An installation whose orv lane has a key, so that the orv environment
// differs from every other harness's.
struct OrvInstall {
  StateFolder state{"child-env", {{"VARDEKO_PLATFORM_LLM_URL", "https://lane.test/api/v1/llm"}}};
  ScopedEnv env;
  OrvInstall() {
    env.set("VARDEKO_SECRETS_BACKEND", "file").set("VARDEKO_SECRETS_DIR", (state.tmp / "secrets").string());
    env.unset("VARDEKO_OPENROUTER_API_KEY").unset("OPENROUTER_API_KEY");
    env.set("VARDEKO_BOT_TOKEN", "1:secret");
    config::set_vardeko_credential("credits");
    testing_support::write_file(state.tmp / "secrets" / std::string(config::VARDEKO_API_KEY_ACCOUNT), "lane-key");
  }
};

Env without_markers(Env env) {
  env.erase(std::string(ORV_ROUTE_MARKER));
  env.erase(std::string(ORV_RESUME_MARKER));
  return env;
}

TEST(ChildEnv, WithoutExtrasItIsTheHarnessEnvironment) {
  OrvInstall install;
  for (const char* harness : {"claude", "codex", "orv", "grok"}) {
    Env expected = config::harness_child_env({.harness = std::string(harness)});
    EXPECT_EQ(_child_env(harness, std::nullopt), expected) << harness;
    EXPECT_EQ(_child_env(harness, Env{}), expected) << harness;
    EXPECT_EQ(expected.count("VARDEKO_BOT_TOKEN"), 0u);
  }
  EXPECT_EQ(_child_env("orv", std::nullopt).at("VADAVURU_API_KEY"), "lane-key");
}

TEST(ChildEnv, AnExplicitOrvRouteLeavesTheOrvVariablesOut) {
  OrvInstall install;
  Env extra{{"_VARDEKO_ORV_ROUTE", "openrouter-api"}, {"_VARDEKO_ORV_RESUME", "s-1"}, {"EXTRA", "1"}};
  Env env = _child_env("orv", extra);
  Env expected = config::harness_child_env({});
  expected["EXTRA"] = "1";
  EXPECT_EQ(env, expected);
  EXPECT_EQ(env.count("VADAVURU_API_KEY"), 0u);
  EXPECT_EQ(extra.size(), 3u) << "the caller's extras are not changed";
}

TEST(ChildEnv, AnEmptyRouteOrAnotherHarnessKeepsTheHarnessVariablesAndDropsTheMarkers) {
  OrvInstall install;
  Env empty_route{{"_VARDEKO_ORV_ROUTE", ""}, {"_VARDEKO_ORV_RESUME", "s-2"}, {"PATH", "/mine"}};
  Env env = _child_env("orv", empty_route);
  EXPECT_EQ(env.at("VADAVURU_API_KEY"), "lane-key");
  EXPECT_EQ(env.at("PATH"), "/mine") << "an extra value wins over the harness's";
  EXPECT_EQ(env, without_markers([&] {
              Env e = config::harness_child_env({.harness = "orv"});
              e["PATH"] = "/mine";
              return e;
            }()));

  Env routed{{"_VARDEKO_ORV_ROUTE", "openrouter-api"}};
  Env claude = _child_env("claude", routed);
  EXPECT_EQ(claude, config::harness_child_env({.harness = "claude"}));
}

}  // namespace
}  // namespace vardeko::agent
