// One chat message from its intake to the agent's reply, with every step of
// the processor in place: the real Telegram port on the loopback Bot API
// server, the real access policy and access file, and the claude stand-in
// harness run as a child process.
#include <gtest/gtest.h>

#include <limits>

#include "testing/agent_stand_ins.hpp"
#include "testing/support.hpp"
#include "vardeko/processor/test_support.hpp"
#include "vardeko/resident.hpp"
#include "vardeko/state/sessions.hpp"

namespace vardeko::processor {
namespace {

using processor_testing::BotProfileBench;

// The processor as a runner sets it up: turns inline, or queued on its worker.
class Runner : public MessageProcessor {
 public:
  using MessageProcessor::MessageProcessor;
  void queue_turns() {
    _async_harness = true;
    _ensure_harness_worker();
  }
};

struct HelloBench : BotProfileBench {
  HelloBench() : agents(folder.tmp / "agents") {
    testing_support::write_file(folder / "access.json", R"({"telegram_access_version": 2, "users": {
      "42": {"profiles": {"default": {"role": "owner", "nodes": ["*"], "threads": ["*"]}}}}})");
    agents.install(env);
  }
  ~HelloBench() {
    // A claude lane keeps its harness resident; stop it so no later test finds it.
    resident::pool().evict_idle(0, std::numeric_limits<double>::max());
  }

  std::unique_ptr<Runner> plain(bool queued) {
    auto made = std::make_unique<Runner>(MessageProcessorOptions{
        .port = port,
        .profile = "default",
        .policy = std::make_shared<channels::telegram::TelegramAccessPolicy>(std::nullopt,
                                                                            channels::telegram::AccessPolicyOptions{}),
        .log = [this](const std::string& line) {
          std::lock_guard hold(mutex);
          log.push_back(line);
        }});
    if (queued) made->queue_turns();
    return made;
  }

  testing_support::ScopedEnv env;
  testing_support::AgentStandIns agents;
};

TEST(HelloThroughTheProcessor, AnOwnersHelloIsAnsweredByTheClaudeStandIn) {
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued" : "inline");
    HelloBench bench;
    bench.agents.reply("claude", {.events = testing_support::claude_success_events("s-hello", "Hello back")});
    auto processor = bench.plain(queued);
    std::string label = processor->handle_message(BotProfileBench::text("42", "hello"));
    EXPECT_EQ(label, queued ? "dispatched:harness" : "answered");
    ASSERT_TRUE(testing_support::wait_until([&] {
      auto texts = bench.port->texts();
      return std::find(texts.begin(), texts.end(), "Hello back") != texts.end();
    }, std::chrono::seconds(20))) << "the agent's reply reaches the chat";
    auto calls = bench.agents.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(calls.back().input.find("hello"), std::string::npos) << "the harness was told the message";
    if (queued) {
      EXPECT_TRUE(testing_support::wait_until([&] {
        auto lines = bench.log_lines();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
          return line.find("harness job: answered") != std::string::npos;
        });
      }, std::chrono::seconds(20))) << "the worker logs the job's label";
    }
    processor.reset();
  }
}

TEST(HelloThroughTheProcessor, AStrangerGetsNoTurn) {
  HelloBench bench;
  bench.agents.reply("claude", {.events = testing_support::claude_success_events("s-x", "never")});
  auto processor = bench.plain(false);
  std::string label = processor->handle_message(BotProfileBench::text("555", "hello"));
  EXPECT_TRUE(label.starts_with("dropped:")) << label;
  EXPECT_TRUE(bench.agents.calls().empty()) << "no harness ran";
}

}  // namespace
}  // namespace vardeko::processor
