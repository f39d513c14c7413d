#include <gtest/gtest.h>

#include <thread>

#include "vardeko/bridge/test_support.hpp"
#include "vardeko/config/channels.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/processor/texts.hpp"
#include "vardeko/state/core.hpp"
#include "vardeko/state/sessions.hpp"
#include "vardeko/telegram/updates.hpp"

namespace vardeko::bridge {
namespace {

using bridge_testing::BridgeBench;
using bridge_testing::TestBridge;

// Runs the runner's loop on a thread of its own until stop().
struct Loop {
  explicit Loop(TestBridge& runner) : runner(runner), thread([this] {
    try {
      this->runner.run_forever();
    } catch (const std::exception& error) {
      failure = error.what();
    }
    ended = true;
  }) {}
  ~Loop() { stop(); }
  void stop() {
    runner.interrupt = true;
    if (thread.joinable()) thread.join();
  }
  TestBridge& runner;
  std::atomic<bool> ended{false};
  std::string failure;
  std::thread thread;
};

TEST(BridgePollCycle, ARunnerServesItsBotEndToEnd) {
  BridgeBench bench;
  bench.agents.reply("claude", {.events = testing_support::claude_success_events("s-1", "Hello back")});
  auto runner = bench.make();
  Loop loop(*runner);
  bench.server.push_text(42, "hello");
  ASSERT_TRUE(testing_support::wait_until([&] {
    auto texts = bench.sent();
    return std::find(texts.begin(), texts.end(), "Hello back") != texts.end();
  }, std::chrono::seconds(30))) << "the agent's reply reaches the chat";
  EXPECT_TRUE(runner->_async_harness.load()) << "turns go through the worker's queue";
  EXPECT_TRUE(bench.logged("default update 1: dispatched:harness"));
  EXPECT_TRUE(bench.logged("default command menu registered"));

  // The chat controls reach the command path without starting a turn.
  bench.server.push_text(42, "/stop");
  bench.server.push_text(42, "/new");
  ASSERT_TRUE(testing_support::wait_until([&] { return bench.logged("default update 3: command:new"); },
                                          std::chrono::seconds(20)));
  EXPECT_TRUE(bench.logged("default update 2: command:stop"));
  EXPECT_EQ(bench.agents.calls().size(), 1u) << "no second harness run";

  loop.stop();
  EXPECT_TRUE(loop.failure.empty()) << loop.failure;
  EXPECT_TRUE(bench.logged("default bridge stopping (interrupt)"));
  EXPECT_EQ(state::read_offset("default"), 3) << "every offset was written";
}

TEST(BridgePollCycle, AServedBotObeysStopAndNew) {
  using testing_support::AgentStep;
  BridgeBench bench;
  // The first turn answers at once; the second would answer only after a
  // minute, so it is still running when /stop arrives.
  bench.agents.reply("claude", 1, {.events = testing_support::claude_success_events("s-1", "Hello back")});
  bench.agents.reply("claude", 2,
                     {.events = {testing_support::claude_init("s-1")},
                      .steps = {AgentStep::wait(60),
                                AgentStep::lines(testing_support::claude_success_events("s-1", "Hello back"))}});
  auto runner = bench.make();
  Loop loop(*runner);
  auto count = [&](const std::string& text) {
    auto texts = bench.sent();
    return std::count(texts.begin(), texts.end(), text);
  };
  auto turn_running = [&] {
    std::lock_guard hold(runner->_turn_lock);
    return runner->_running_turn.has_value();
  };
  const state::Principal owner{.user_id = 42LL, .profile = "default"};
  const std::string node = nodes::active_node(&owner);

  bench.server.push_text(42, "hello");
  ASSERT_TRUE(testing_support::wait_until([&] { return count("Hello back") == 1; }, std::chrono::seconds(30)))
      << testing::PrintToString(bench.log_lines());
  ASSERT_TRUE(testing_support::wait_until([&] { return !turn_running(); }, std::chrono::seconds(10)));
  EXPECT_EQ(state::read_session_id(node, "claude", {.principal = &owner}), "s-1") << "the turn kept its session";

  // The slow turn: /stop ends it once the agent has its question.
  bench.server.push_text(42, "and again");
  ASSERT_TRUE(testing_support::wait_until([&] {
    auto calls = bench.agents.calls();
    return turn_running() && !calls.empty() && calls.back().input.find("and again") != std::string::npos;
  }, std::chrono::seconds(30))) << testing::PrintToString(bench.log_lines());
  bench.server.push_text(42, "/stop");
  ASSERT_TRUE(testing_support::wait_until([&] { return count("\xF0\x9F\x9B\x91 Stopped.") == 1; },
                                          std::chrono::seconds(20)))
      << testing::PrintToString(bench.sent());
  EXPECT_TRUE(testing_support::wait_until([&] { return bench.logged("default update 3: command:stop"); },
                                          std::chrono::seconds(20)));
  ASSERT_TRUE(testing_support::wait_until([&] { return !turn_running(); }, std::chrono::seconds(20)))
      << "the stopped turn ends";
  const pid_t slow = bench.agents.calls().back().pid;
  EXPECT_TRUE(testing_support::wait_until([&] { return testing_support::process_ended(slow); },
                                          std::chrono::seconds(20)))
      << "the agent of the stopped turn is gone";

  // /new starts the lane afresh.
  bench.server.push_text(42, "/new");
  ASSERT_TRUE(testing_support::wait_until([&] { return bench.logged("default update 4: command:new"); },
                                          std::chrono::seconds(20)));
  // The bold harness name reaches Telegram as HTML; the stopped turn sent
  // nothing. The start-up beacon goes out whenever the start steps reach it.
  auto replies = bench.sent();
  std::erase(replies, std::string(processor::STARTUP_BEACON_TEXT));
  EXPECT_EQ(replies, (std::vector<std::string>{
                              "Hello back", "\xF0\x9F\x9B\x91 Stopped.",
                              "\xF0\x9F\x86\x95 Started a fresh <b>claude</b> thread for '" + node + "'."}));
  EXPECT_EQ(state::read_session_id(node, "claude", {.principal = &owner}), std::nullopt);

  loop.stop();
  EXPECT_TRUE(loop.failure.empty()) << loop.failure;
  EXPECT_EQ(count("Hello back"), 1) << "the stopped turn never answered: " << testing::PrintToString(bench.sent());
  EXPECT_EQ(state::read_offset("default"), 4);
}

TEST(BridgePollCycle, AFailingStartStepIsLoggedAndTheRestRun) {
  BridgeBench bench;
  // The steering queue cannot be read: its file is a folder.
  std::filesystem::create_directories(config::steer_queue_file("default"));
  auto runner = bench.make();
  runner->_start_polling();
  EXPECT_TRUE(bench.logged("default start step steering failed: ")) << testing::PrintToString(bench.log_lines());
  EXPECT_TRUE(bench.logged("default command menu registered")) << "later steps still ran";
  EXPECT_TRUE(runner->_harness_worker_alive.load());

  // And the loop polls after it.
  bench.server.push_text(555, "anyone?");
  Loop loop(*runner);
  ASSERT_TRUE(testing_support::wait_until([&] { return bench.logged("default update 1: dropped:"); },
                                          std::chrono::seconds(20)));
  loop.stop();
  EXPECT_TRUE(loop.failure.empty()) << loop.failure;
}

TEST(BridgePollCycle, TheSpoolFolderDecidesWhetherTheCollectorStartsAtOnce) {
  for (std::string spool : {"folder", "file", "none"}) {
    SCOPED_TRACE(spool);
    BridgeBench bench;
    auto runner = bench.make();
    auto path = runner->_download_root() / "photo-batches" / "default";
    if (spool == "folder") std::filesystem::create_directories(path);
    if (spool == "file") testing_support::write_file(path, "x");
    runner->_start_polling();
    EXPECT_EQ(runner->_photo_collector != nullptr, spool == "folder");
  }
}

TEST(BridgePollCycle, ThePhotoBracketOpensTheCollectorForOneBatch) {
  BridgeBench bench;
  auto runner = bench.make();
  // Without a collector the bracket only moves the flag.
  runner->_begin_photo_poll();
  EXPECT_TRUE(runner->_photo_poll_active);
  // A collector made inside the batch is opened for it at once.
  runner->_ensure_photo_collector();
  ASSERT_TRUE(runner->_photo_collector);
  EXPECT_EQ(runner->_photo_collector->poll_depth(), 1);
  runner->_end_photo_poll();
  EXPECT_FALSE(runner->_photo_poll_active);
  EXPECT_EQ(runner->_photo_collector->poll_depth(), 0);

  // A collector made between batches is not; the next batch opens it.
  BridgeBench other;
  auto second = other.make();
  second->_ensure_photo_collector();
  EXPECT_EQ(second->_photo_collector->poll_depth(), 0);
  second->_begin_photo_poll();
  EXPECT_EQ(second->_photo_collector->poll_depth(), 1);
  second->_end_photo_poll();

  // An empty poll leaves the bracket balanced.
  EXPECT_EQ(second->run_once(), 0);
  EXPECT_FALSE(second->_photo_poll_active);
  EXPECT_EQ(second->_photo_collector->poll_depth(), 0);
}

TEST(BridgePollCycle, EachReceivedBatchIsBracketed) {
  BridgeBench bench;
  TestBridge* self = nullptr;
  std::vector<std::string> during;
  auto runner = bench.make({.customize = [&](processor::MessageProcessorOptions& o) {
    o.other_commands = [&](std::string_view text, const InboundMessage&, const AuthContext&) {
      std::lock_guard hold(self->_photo_lock);
      during.push_back(std::string(text) + (self->_photo_poll_active ? " open" : " closed") + " depth " +
                       std::to_string(self->_photo_collector ? self->_photo_collector->poll_depth() : -1));
      return std::string("command:x");
    };
  }});
  self = runner.get();
  bench.server.push_text(42, "/one");
  EXPECT_EQ(runner->run_once(), 1);
  runner->_ensure_photo_collector();
  bench.server.push_text(42, "/two");
  bench.server.push_text(42, "/three");
  EXPECT_EQ(runner->run_once(), 2);
  EXPECT_EQ(during, (std::vector<std::string>{"/one open depth -1", "/two open depth 1", "/three open depth 1"}));
  EXPECT_FALSE(runner->_photo_poll_active);
  EXPECT_EQ(runner->_photo_collector->poll_depth(), 0);
}

TEST(BridgePollCycle, UpdatesAreNormalisedOnlyWhenRaw) {
  BridgeBench bench;
  std::vector<std::string> seen;
  auto runner = bench.make({.customize = [&](processor::MessageProcessorOptions& o) {
    o.other_commands = [&](std::string_view text, const InboundMessage& m, const AuthContext&) {
      seen.push_back(std::string(text) + "@" + m.address.conversation_id);
      return std::string("command:ping");
    };
  }});
  auto raw = *vardeko::telegram::_parse_update(nlohmann::ordered_json{
      {"update_id", 7},
      {"message", {{"message_id", 70}, {"chat", {{"id", 42}, {"type", "private"}}},
                   {"from", {{"id", 42}, {"is_bot", false}}}, {"text", "/ping"}}}});
  EXPECT_EQ(runner->handle_update(raw), "command:ping");
  InboundMessage ready{.delivery_id = "8",
                       .message_id = "80",
                       .address = {.channel = "telegram", .profile = "default", .conversation_id = "42",
                                   .actor_id = "42", .conversation_kind = "private"},
                       .text = "/ping again"};
  EXPECT_EQ(runner->handle_update(ready), "command:ping");
  EXPECT_EQ(seen, (std::vector<std::string>{"/ping@42", "/ping again@42"}));
}

TEST(BridgePollCycle, ContextsWithoutAMessageAreAnsweredInThePrivateChat) {
  BridgeBench bench;
  auto runner = bench.make();
  AuthContext ctx{.user_id = 4242LL, .profile = "default"};
  EXPECT_EQ(runner->_address(ctx), (channels::base::ChannelAddress{.channel = "telegram",
                                                                     .profile = "default",
                                                                     .conversation_id = "4242",
                                                                     .actor_id = "4242",
                                                                     .conversation_kind = "private"}));
  for (auto wrong : {AuthContext{.user_id = 4242LL, .profile = "work"},
                     AuthContext{.user_id = 4242LL, .profile = "default", .channel = "imessage"}}) {
    try {
      runner->_address(wrong);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), "Legacy reply context does not match this Telegram profile");
    }
  }
  // A turn cut off in a group is reported in the user's private chat.
  auto message = runner->_recovery_message(inflight::InterruptedTurn{
      .user_id = 77LL, .node = "home", .conversation_id = "-100123", .conversation_kind = "supergroup"});
  ASSERT_TRUE(message);
  EXPECT_EQ(message->address, (channels::base::ChannelAddress{.channel = "telegram",
                                                                .profile = "default",
                                                                .conversation_id = "77",
                                                                .actor_id = "77",
                                                                .conversation_kind = "private"}));
}

}  // namespace
}  // namespace vardeko::bridge
