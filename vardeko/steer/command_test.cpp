#include "vardeko/steer/command.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/process.hpp"
#include "testing/state_folder.hpp"
#include "vardeko/config/channels.hpp"
#include "vardeko/steer/artifacts.hpp"
#include "vardeko/steer/files.hpp"
#include "vardeko/steer/queue.hpp"

namespace vardeko::steer {
namespace {

namespace fs = std::filesystem;

TEST(SteerHookEvent, NameFromTheHookInput) {
  struct Case {
    std::string input, want;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"{}", ""},
                                         {"not json", ""},
                                         {"[\"Stop\"]", ""},
                                         {R"({"hook_event_name": "Stop"})", "Stop"},
                                         {R"({"hook_event_name": "PostToolUse", "x": 1})", "PostToolUse"},
                                         {R"({"hook_event_name": null})", ""},
                                         {R"({"hook_event_name": false})", ""},
                                         {R"({"hook_event_name": 0})", ""},
                                         {R"({"hook_event_name": ""})", ""},
                                         {R"({"hook_event_name": 7})", "7"}}) {
    EXPECT_EQ(_hook_event_name(c.input), c.want) << c.input;
  }
}

class DrainHookTest : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"steer-hook"};
  testing_support::ScopedEnv env;
  void SetUp() override { env.set("VARDEKO_ACK_CONTEXT", "1"); }

  std::string run(const std::string& input, const std::string& channel = "telegram") {
    std::istringstream in(input);
    std::ostringstream out;
    steer_drain_hook(config::steer_queue_file("default", {.channel = channel}).string(), channel, in, out);
    return out.str();
  }
};

TEST_F(DrainHookTest, RepliesByEvent) {
  EXPECT_EQ(run(R"({"hook_event_name": "Stop"})"), "");
  queue_message("default", "one");
  queue_message("default", "two");
  EXPECT_EQ(run(R"({"hook_event_name": "Stop"})"), stop_json({"one", "two"}));
  EXPECT_FALSE(fs::exists(config::steer_queue_file("default")));
  queue_message("default", "three");
  EXPECT_EQ(run("garbage"), hook_json({"three"}));
  queue_message("default", "four", {.channel = "imessage"});
  EXPECT_EQ(run("{}", "imessage"), hook_json({"four"}, "imessage"));
}

// --- The generated script under /bin/sh against the built program ---------------------

platform::process::RunResult run_hook(const fs::path& script, const std::string& input) {
  auto env = platform::env::snapshot();
  env["VARDEKO_ACK_CONTEXT"] = "1";
  return platform::process::run(
      {.argv = {"/bin/sh", script.string()}, .env = env, .input = input, .timeout = std::chrono::seconds(30)});
}

class HookScriptTest : public ::testing::Test {
 protected:
  testing_support::TempDir tmp{"steer-script"};
};

TEST_F(HookScriptTest, DrainsThroughTheBuiltProgram) {
  // A state folder whose path holds every character the shell would act on.
  const fs::path state = tmp / "st $HOME \"q\" `id` 'a' \\ é";
  platform::env::Environment extra{{"VARDEKO_STATE_DIR", state.string()}};
  testing_support::StateFolder folder{"steer-script-state", extra};
  const fs::path settings = ensure_artifacts("default", {.vardeko_bin = VARDEKO_BINARY, .windows = false});
  const fs::path script = config::steer_hook_script("default");
  ASSERT_EQ(script.parent_path(), state / "steer");

  auto idle = run_hook(script, R"({"hook_event_name": "PostToolUse"})");
  EXPECT_EQ(idle.status.code, 0) << idle.err;
  EXPECT_EQ(idle.out, "");

  queue_message("default", "use the other branch");
  queue_message("default", "ctx version", {.context_free_text = "bare"});
  auto post = run_hook(script, R"({"hook_event_name": "PostToolUse", "tool_name": "Bash"})");
  EXPECT_EQ(post.status.code, 0) << post.err;
  EXPECT_EQ(post.out, hook_json({"use the other branch", "ctx version"}));
  EXPECT_EQ(post.err, "");
  EXPECT_FALSE(fs::exists(config::steer_queue_file("default")));

  queue_message("default", "wrap up 🙂");
  auto stop = run_hook(script, R"({"hook_event_name": "Stop"})");
  EXPECT_EQ(stop.status.code, 0) << stop.err;
  EXPECT_EQ(stop.out, stop_json({"wrap up 🙂"}));

  // The command the settings give runs the same script through a shell.
  std::string settings_text = folder.read(settings);
  EXPECT_NE(settings_text.find("steer-hook-default.sh"), std::string::npos);
  queue_message("default", "via settings");
  auto env = platform::env::snapshot();
  env["VARDEKO_ACK_CONTEXT"] = "1";
  auto via_shell = platform::process::run({.argv = {"/bin/sh", "-c", _hook_command(script, false)},
                                           .env = env,
                                           .input = std::string("{}"),
                                           .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(via_shell.status.code, 0) << via_shell.err;
  EXPECT_EQ(via_shell.out, hook_json({"via settings"}));
}

TEST_F(HookScriptTest, OtherChannelAndAnEmptyQueueFile) {
  testing_support::StateFolder folder{"steer-script-im"};
  ensure_artifacts("ops", {.vardeko_bin = VARDEKO_BINARY, .channel = "imessage", .windows = false});
  const fs::path script = config::steer_hook_script("ops", {.channel = "imessage"});
  testing_support::write_file(config::steer_queue_file("ops", {.channel = "imessage"}), "");
  auto empty = run_hook(script, "{}");
  EXPECT_EQ(empty.status.code, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_TRUE(fs::exists(config::steer_queue_file("ops", {.channel = "imessage"})));  // the program never ran
  queue_message("ops", "hello", {.channel = "imessage"});
  auto r = run_hook(script, "{}");
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, hook_json({"hello"}, "imessage"));
  EXPECT_NE(r.out.find("IMESSAGE STEERING MESSAGE"), std::string::npos);
}

TEST(DrainHookCommand, QueueIsRequired) {
  auto r = platform::process::run({.argv = {VARDEKO_BINARY, "steer", "drain-hook"}, .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(r.status.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("--queue is required"), std::string::npos) << r.err;
  auto help = platform::process::run(
      {.argv = {VARDEKO_BINARY, "steer", "drain-hook", "--help"}, .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(help.status.code, 0);
  EXPECT_NE(help.out.find("Steer queue file to drain."), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("--channel"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace vardeko::steer
