#include "vardeko/group_roster.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "testing/telegram_server.hpp"
#include "vardeko/telegram/client.hpp"

namespace vardeko::group_roster {
namespace {

using testing_support::TelegramReply;
using testing_support::TelegramServer;

TEST(GroupRoster, MatchesCountsListedMembersPresentIgnoredBotsAndTheBot) {
  struct Case {
    MatchArgs args;
    Answer answer;
  };
  const std::vector<Case> cases{
      {{.count = 1}, {true, "ok"}},
      {{.count = 2}, {false, "roster-mismatch n=1"}},
      {{.count = 4, .listed = {{1, "member"}, {2, "creator"}}, .ignored = {{9, "administrator"}, {8, "left"}}},
       {true, "ok"}},
      {{.count = 3, .listed = {{1, "member"}, {2, "restricted"}}}, {true, "ok"}},
      {{.count = 3, .listed = {{1, "member"}, {2, "left"}}}, {false, "roster-mismatch"}},
      {{.count = 99, .listed = {{1, "kicked"}}}, {false, "roster-mismatch"}},
      {{.count = 2, .listed = {{1, "member"}, {2, "member"}}}, {false, "roster-mismatch n=-1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(c.args), c.answer) << c.args.count;
}

TEST(GroupRoster, CacheKeepsAnswersTenMinutesUnlessForcedAndStoresFailures) {
  double now = 100.0;
  Cache cache([&] { return now; });
  int fetches = 0;
  auto fetch = [&] {
    ++fetches;
    return Answer{true, "ok"};
  };
  EXPECT_EQ(cache.label(-5), std::nullopt);
  EXPECT_EQ(cache.get(-5, {.fetch = fetch}), (Answer{true, "ok"}));
  now += 599;
  cache.get(-5, {.fetch = fetch});
  EXPECT_EQ(fetches, 1);
  now += 1;  // exactly 600 s after the stored check
  cache.get(-5, {.fetch = fetch});
  EXPECT_EQ(fetches, 2);
  cache.get(-5, {.force = true, .fetch = fetch});
  EXPECT_EQ(fetches, 3);

  EXPECT_EQ(cache.get(-6, {.fetch = []() -> Answer { throw std::runtime_error("network"); }}),
            (Answer{false, "roster-mismatch"}));
  EXPECT_EQ(cache.get(-6, {.fetch = fetch}), (Answer{false, "roster-mismatch"})) << "a failure is cached too";
  now += 10000;
  EXPECT_EQ(cache.label(-6), "roster-mismatch") << "the label outlives its time to live";
}

TEST(GroupRoster, TelegramRosterAsksTheCountThenEachMemberAndIgnoredBot) {
  testing_support::StateFolder folder("roster");
  TelegramServer server;
  auto client = std::make_shared<telegram::TelegramClient>(
      server.token(), telegram::TelegramClientOptions{.api_base = server.base_url()});
  TelegramRoster roster(client, [] { return 5.0; });
  server.set_default("getChatMemberCount", TelegramReply::ok(4));
  EXPECT_EQ(roster.check(-100500, {.members = {42, 43}, .ignore_bots = {77}}), (Answer{true, "ok"}));
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "getChatMemberCount");
  EXPECT_EQ(calls[0].field("chat_id"), "-100500");
  EXPECT_EQ(calls[1].field("user_id"), "42");
  EXPECT_EQ(calls[2].field("user_id"), "43");
  EXPECT_EQ(calls[3].field("user_id"), "77");
  EXPECT_EQ(roster.check(-100500, {.members = {42, 43}, .ignore_bots = {77}}), (Answer{true, "ok"}));
  EXPECT_EQ(server.count(), 4u) << "answered from the cache";

  server.script("getChatMember", TelegramReply::error(400, "Bad Request: user not found"));
  EXPECT_EQ(roster.check(-100500, {.members = {42}, .force = true}), (Answer{false, "roster-mismatch"}));
  EXPECT_EQ(roster.label(-100500), "roster-mismatch");
}

}  // namespace
}  // namespace vardeko::group_roster
