// The lane memory: its keys on Telegram and other channels, what clearing a
// lane forgets, and when the lane conversation is kept for the quick model.
#include <gtest/gtest.h>

#include <fstream>

#include "testing/state_folder.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/processor/test_support.hpp"
#include "vardeko/state/turns_ack.hpp"

namespace vardeko::processor {
namespace {

using channels::base::ChannelCapabilities;
using processor_testing::FlakyPort;
using processor_testing::OpenLane;
using testing_support::StateFolder;

class Probe : public OpenLane<MessageProcessor> {
 public:
  using OpenLane::OpenLane;
  void put_marks(const LaneKey& key) {
    std::lock_guard guard(_lane_memory_lock);
    _context_marks[key] = {50};
    _size_marks[key] = {10485760};
  }
};

struct LaneMemory : ::testing::Test {
  StateFolder folder{"lane-memory"};
  std::unique_ptr<Probe> make(std::string channel) {
    return std::make_unique<Probe>(MessageProcessorOptions{
        .port = std::make_shared<FlakyPort>(channel, ChannelCapabilities{}), .profile = "default"});
  }
  AuthContext ctx{.user_id = 42LL, .profile = "default", .principal = state::Principal{.user_id = 42LL}};
};

TEST_F(LaneMemory, KeysOnTelegramAndOtherChannels) {
  auto telegram = make("telegram");
  LaneKey plain{.profile = "default", .user_id = 42LL, .node = "home", .thread = "default"};
  EXPECT_EQ(telegram->_cheap_key(ctx, "home", std::nullopt), plain);
  EXPECT_EQ(telegram->_cheap_key(ctx, "home", std::string()), plain);
  EXPECT_EQ(telegram->_cheap_key(ctx, "home", std::string("default")), plain);
  LaneKey marked = plain;
  marked.harness = "claude";
  EXPECT_EQ(telegram->_mark_key(ctx, "home", std::nullopt, "claude"), marked);

  auto imessage = make("imessage");
  LaneKey other = imessage->_cheap_key(ctx, "home", std::nullopt);
  EXPECT_EQ(other.channel, std::optional<std::string>("imessage"));
  EXPECT_NE(other, plain);
  other.channel.reset();
  EXPECT_EQ(other, plain);
}

TEST_F(LaneMemory, AnswerMemoryReadsAsDefaultsAndIsForgotten) {
  auto processor = make("telegram");
  LaneKey lane = processor->_cheap_key(ctx, "home", std::nullopt);
  EXPECT_FALSE(processor->last_cheap(lane));
  EXPECT_EQ(processor->last_owner(lane), "");
  processor->set_last_cheap(lane, true);
  processor->set_last_owner(lane, "what time is it");
  EXPECT_TRUE(processor->last_cheap(lane));
  EXPECT_EQ(processor->last_owner(lane), "what time is it");
  processor->_clear_concierge_lane(ctx, "home", std::string("default"), std::string("claude"));
  EXPECT_FALSE(processor->last_cheap(lane));
  EXPECT_EQ(processor->last_owner(lane), "");
  // Forgetting a lane with nothing in it is harmless.
  processor->_clear_concierge_lane(ctx, "elsewhere", std::nullopt);
}

TEST_F(LaneMemory, ClearingForgetsOneHarnessOrTheWholeLaneOnly) {
  auto processor = make("telegram");
  auto key = [&](std::string node, std::string thread, std::string harness, long long user = 42) {
    AuthContext c = ctx;
    c.user_id = user;
    return processor->_mark_key(c, node, thread, harness);
  };
  std::vector<LaneKey> lane = {key("home", "t1", "claude"), key("home", "t1", "codex")};
  // Neighbours whose elements are text prefixes of the lane's or the reverse.
  std::vector<LaneKey> others = {key("home", "t10", "claude"), key("homework", "t1", "claude"),
                                 key("home", "t", "codex"), key("home", "t1", "claude", 421)};
  for (const auto& k : lane) processor->put_marks(k);
  for (const auto& k : others) processor->put_marks(k);

  processor->_clear_concierge_lane(ctx, "home", std::string("t1"), std::string("claude"));
  EXPECT_FALSE(processor->context_marks(lane[0]));
  EXPECT_FALSE(processor->size_marks(lane[0]));
  EXPECT_TRUE(processor->context_marks(lane[1]));

  processor->put_marks(lane[0]);
  processor->_clear_concierge_lane(ctx, "home", std::string("t1"));
  for (const auto& k : lane) {
    EXPECT_FALSE(processor->context_marks(k)) << k.harness;
    EXPECT_FALSE(processor->size_marks(k)) << k.harness;
  }
  for (const auto& k : others) {
    EXPECT_TRUE(processor->context_marks(k)) << k.node << "/" << k.thread;
    EXPECT_TRUE(processor->size_marks(k)) << k.node << "/" << k.thread;
  }
}

TEST_F(LaneMemory, ContextIsKeptOnlyWithTheSettingAndTheModeOn) {
  auto processor = make("telegram");
  const state::Principal* who = &*ctx.principal;
  state::write_ack_mode("off", who);
  EXPECT_FALSE(processor->_ack_context_active(ctx));
  state::write_ack_mode("on", who);
  EXPECT_TRUE(processor->_ack_context_active(ctx));

  config::ScopedLoadContext off(folder.context({{"VARDEKO_ACK_CONTEXT", "0"}}));
  EXPECT_FALSE(processor->_ack_context_active(ctx));
}

}  // namespace
}  // namespace vardeko::processor
