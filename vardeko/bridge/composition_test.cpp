#include <gtest/gtest.h>

#include "vardeko/bridge/test_support.hpp"
#include "vardeko/channels/registry.hpp"
#include "vardeko/processor/commands.hpp"
#include "vardeko/processor/texts.hpp"

namespace vardeko::bridge {
namespace {

using bridge_testing::BridgeBench;
using bridge_testing::TestBridge;

TEST(BridgeComposition, TheOwnerIdMustBeAPositiveNumber) {
  BridgeBench bench;
  const std::string tail = "); run: vardeko auth claim";
  struct Case {
    OwnerIdValue value;
    std::string shown;
  };
  for (const auto& c : std::vector<Case>{{0LL, "0"}, {-5LL, "-5"}, {true, "True"}, {std::string("12345"), "'12345'"},
                                         {std::string("it's"), "\"it's\""}}) {
    SCOPED_TRACE(c.shown);
    try {
      TestBridge runner(bench.client, c.value, bench.options());
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), "owner_id must be a positive private-chat id (got " + c.shown + tail);
    }
  }
  // The owner is checked before the profile.
  BridgeOptions bad = bench.options();
  bad.profile = "Bad";
  EXPECT_THROW(
      {
        try {
          TestBridge runner(bench.client, 0LL, bad);
        } catch (const ValueError& error) {
          EXPECT_TRUE(std::string(error.what()).starts_with("owner_id must be"));
          throw;
        }
      },
      ValueError);
}

TEST(BridgeComposition, TheProfileMustBeASlug) {
  BridgeBench bench;
  for (const std::string& profile : std::vector<std::string>{"Work", "1work", "my_bot", "", std::string(33, 'a')}) {
    SCOPED_TRACE(profile);
    BridgeOptions o = bench.options();
    o.profile = profile;
    try {
      TestBridge runner(bench.client, 42LL, o);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), "Profile must be lowercase letters/digits/hyphens, starting with a letter.");
    }
  }
  BridgeOptions o = bench.options();
  o.profile = "a" + std::string(30, '0') + "-";
  ASSERT_EQ(o.profile.size(), 32u);
  TestBridge runner(bench.client, 42LL, o);
  EXPECT_EQ(runner.profile(), o.profile);
}

TEST(BridgeComposition, StaggerOwnerAddressAndTheSharedClient) {
  BridgeBench bench;
  for (auto [given, kept] : std::vector<std::pair<double, double>>{{-3, 0.0}, {2, 2.0}}) {
    BridgeOptions o = bench.options();
    o.stagger_s = given;
    o.profile = "work";
    TestBridge runner(bench.client, 12345LL, o);
    EXPECT_EQ(runner.stagger_s(), kept);
    EXPECT_EQ(runner.ingress().stagger_s(), kept);
    EXPECT_EQ(runner.ingress().profile(), "work");
    EXPECT_EQ(runner.client(), bench.client);
    ASSERT_TRUE(runner.owner_address());
    EXPECT_EQ(*runner.owner_address(), (channels::base::ChannelAddress{.channel = "telegram",
                                                                         .profile = "work",
                                                                         .conversation_id = "12345",
                                                                         .actor_id = "12345",
                                                                         .conversation_kind = "private"}));
  }
  EXPECT_EQ(bench.server.count(), 0u) << "construction sends nothing";
}

TEST(BridgeComposition, TheCommandTableLeadsWithThePasscodeRow) {
  const auto& rows = BOT_COMMANDS();
  const auto& processor_rows = processor::BOT_COMMANDS();
  ASSERT_EQ(rows.size(), processor_rows.size());
  EXPECT_EQ(rows.front().first, "pw");
  EXPECT_EQ(rows.front().second, "unlock for " + UNLOCK_TTL_TEXT() +
                                     " \xE2\x80\x94 send /pw alone and I'll prompt for the passcode");
  EXPECT_TRUE(std::equal(rows.begin() + 1, rows.end(), processor_rows.begin() + 1));
  EXPECT_EQ(UNLOCK_TTL_TEXT(), processor::_humanize_ttl(UNLOCK_TTL_SECONDS()));
}

TEST(BridgeComposition, TheMenuPublishedAtStartIsTheRunnersTable) {
  BridgeBench bench;
  auto runner = bench.make();
  const channels::registry::DaemonRunner& as_runner = *runner;
  EXPECT_EQ(as_runner.commands_ready(), std::nullopt) << "not tried yet";
  runner->register_commands();
  EXPECT_EQ(as_runner.commands_ready(), std::optional<bool>(true)) << "the supervisor sees the published menu";
  auto call = bench.server.wait_for_call("setMyCommands");
  ASSERT_TRUE(call);
  auto commands = nlohmann::json::parse(call->field("commands").value_or("[]"));
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.front()["command"], "pw");
}

TEST(BridgeComposition, TheRegistryBuildsOneRunnerPerProfile) {
  BridgeBench bench;
  install_runner_maker();
  auto made = channels::registry::create_daemon("telegram", bench.client, 42, "default", {.stagger_s = 1.5});
  auto* runner = dynamic_cast<Bridge*>(made.get());
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(runner->profile(), "default");
  EXPECT_EQ(runner->owner_id(), 42);
  EXPECT_EQ(runner->stagger_s(), 1.5);
  // The port maker stays installed beside it.
  EXPECT_EQ(channels::registry::create_channel("telegram", bench.client, "default")->name(), "telegram");
}

}  // namespace
}  // namespace vardeko::bridge
