#include "vardeko/convlog.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/utf8.hpp"
#include "testing/state_folder.hpp"

namespace vardeko::convlog {
namespace {

using state::UserId;

class ConvLogTest : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"convlog"};
  testing_support::ScopedEnv env;
  ConvLog log;

  void SetUp() override {
    env.unset("VARDEKO_ASSISTANT_NAME");
    testing_support::write_file(folder / "assistant-name", "Ada\n");
  }
  const UserId me{42LL};

  void say(std::string_view text, std::string_view role = "owner") { log.record(me, "home", "main", role, text); }
  std::vector<Entry> lane() const { return log.snapshot(me, "home", "main"); }
};

TEST_F(ConvLogTest, TextsAreNormalisedDefusedAndCut) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> stored;  // none: nothing recorded
  };
  std::vector<Case> cases{
      {std::nullopt, std::nullopt},
      {" \n\t ", std::nullopt},
      {"  hello\n\nworld  ", "hello world"},
      {"----  BEGIN secret", "[BEGIN secret"},
      {"a --- end b", "a [end b"},
      {"-----end", "[end"},
      {"---BEGINNING", "---BEGINNING"},
      {"-- END", "-- END"},
      {"x\u2028y\u00a0z", "x y z"},
      {std::string(2000, 'a'), std::string(1500, 'a')},
      {std::string(1600, 'x').replace(0, 3, "é"), std::nullopt},  // checked below by length
  };
  for (const Case& c : cases) {
    ConvLog fresh;
    fresh.record(me, "n", "t", "owner", c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
    auto entries = fresh.snapshot(me, "n", "t");
    if (c.stored) {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].text, *c.stored);
      EXPECT_EQ(entries[0].role, "owner");
    } else if (c.text && c.text->size() > 1000) {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(platform::utf8::length(entries[0].text), 1500u);  // characters, not bytes
    } else {
      EXPECT_TRUE(entries.empty());
    }
  }
}

TEST_F(ConvLogTest, LaneHoldsTheLast40Entries) {
  for (int i = 1; i <= 41; ++i) say("m" + std::to_string(i));
  auto entries = lane();
  ASSERT_EQ(entries.size(), 40u);
  EXPECT_EQ(entries.front().text, "m2");
  EXPECT_EQ(entries.back().text, "m41");
}

TEST_F(ConvLogTest, The257thLaneEvictsTheFirstCreated) {
  for (int i = 0; i < 256; ++i) log.record(UserId{std::to_string(i)}, "n", "t", "owner", "x");
  log.record(UserId{std::string("0")}, "n", "t", "owner", "used again");  // use does not keep it
  log.record(UserId{std::string("new")}, "n", "t", "owner", "y");
  EXPECT_TRUE(log.snapshot(UserId{std::string("0")}, "n", "t").empty());
  EXPECT_EQ(log.snapshot(UserId{std::string("1")}, "n", "t").size(), 1u);
  EXPECT_EQ(log.snapshot(UserId{std::string("255")}, "n", "t").size(), 1u);
  EXPECT_EQ(log.snapshot(UserId{std::string("new")}, "n", "t").size(), 1u);
}

TEST_F(ConvLogTest, EpochsGuardLateRecords) {
  log.record(me, "home", "main", "owner", "zero", 0);
  EXPECT_EQ(lane().size(), 1u);
  log.clear(me, "home", "main");
  EXPECT_EQ(log.epoch(me, "home", "main"), 1);
  log.record(me, "home", "main", "owner", "stale", 0);
  EXPECT_TRUE(lane().empty());
  log.record(me, "home", "main", "owner", "fresh", 1);
  log.record(me, "home", "main", "owner", "any");
  EXPECT_EQ(lane().size(), 2u);
  log.clear(me, "never", "was");
  EXPECT_EQ(log.epoch(me, "never", "was"), 1);
}

TEST_F(ConvLogTest, LanesAreKeyedExactly) {
  log.record(UserId{42LL}, "n", "t", "owner", "number");
  log.record(UserId{std::string("42")}, "n", "t", "owner", "text");
  log.record(UserId{42LL}, "n", "t", "owner", "imessage", std::nullopt, "imessage");
  EXPECT_EQ(log.snapshot(UserId{42LL}, "n", "t").size(), 1u);
  EXPECT_EQ(log.snapshot(UserId{std::string("42")}, "n", "t").size(), 1u);
  EXPECT_EQ(log.snapshot(UserId{42LL}, "n", "t", "imessage").at(0).text, "imessage");
  EXPECT_NE(_lane_key(UserId{42LL}, "n", "t"), _lane_key(UserId{42LL}, "n", "t", "imessage"));
}

TEST_F(ConvLogTest, ComposeLabelsAndBounds) {
  for (int i = 1; i <= 12; ++i) say("q" + std::to_string(i), i % 2 ? "owner" : "assistant");
  say("from a tool", "tool");
  say("old name", "odrelle");
  std::string text = log.compose(me, "home", "main");
  EXPECT_EQ(text,
            "Owner: q5\nAda: q6\nOwner: q7\nAda: q8\nOwner: q9\nAda: q10\nOwner: q11\nAda: q12\ntool: from a "
            "tool\nAda: old name");
  EXPECT_EQ(log.compose(me, "home", "main", "Bo").substr(0, 16), "Owner: q5\nBo: q6");
  EXPECT_EQ(log.compose(me, "home", "main", "").substr(0, 17), "Owner: q5\nAda: q6");
  EXPECT_EQ(log.compose(me, "nowhere", "x"), "");
}

TEST_F(ConvLogTest, ComposeCutsEntriesAndStopsAtTheBudget) {
  say(std::string(600, 'a'));
  EXPECT_EQ(log.compose(me, "home", "main"), "Owner: " + std::string(500, 'a'));
  // 7 lines of 507 characters plus their line feeds pass 3500; the newest 6
  // fit, and a shorter older line is still left out.
  log.clear(me, "home", "main");
  say("short");
  for (int i = 0; i < 7; ++i) say(std::string(500, static_cast<char>('b' + i)));
  std::string text = log.compose(me, "home", "main");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_EQ(text.find("short"), std::string::npos);
  EXPECT_EQ(text.substr(0, 8), "Owner: c");
}

TEST_F(ConvLogTest, ComposeHandoff) {
  for (int i = 1; i <= 25; ++i) say("h" + std::to_string(i));
  auto [four, n4] = log.compose_handoff(me, "home", "main", std::nullopt, 4);
  EXPECT_EQ(four, "Owner: h22\nOwner: h23\nOwner: h24\nOwner: h25");
  EXPECT_EQ(n4, 4);
  auto [all, n] = log.compose_handoff(me, "home", "main", std::nullopt, 0);
  EXPECT_EQ(n, 20);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n') + 1, n);
  auto [more, n50] = log.compose_handoff(me, "home", "main", std::nullopt, 50);
  EXPECT_EQ(n50, 25);
  say(std::string(1400, 'z'));
  auto [whole, n1] = log.compose_handoff(me, "home", "main", std::nullopt, 1);
  EXPECT_EQ(whole, "Owner: " + std::string(1400, 'z'));  // entries reach a handoff whole
  auto [none, n0] = log.compose_handoff(me, "empty", "lane");
  EXPECT_EQ(none, "");
  EXPECT_EQ(n0, 0);
}

TEST(ConvLogDisabled, RecordsNothingButStillCountsClears) {
  testing_support::StateFolder folder{"convlog-off", {{"VARDEKO_ACK_CONTEXT", "off"}}};
  ConvLog log;
  log.record(UserId{1LL}, "n", "t", "owner", "hi");
  EXPECT_TRUE(log.snapshot(UserId{1LL}, "n", "t").empty());
  EXPECT_EQ(log.compose(UserId{1LL}, "n", "t"), "");
  EXPECT_EQ(log.compose_handoff(UserId{1LL}, "n", "t"), std::make_pair(std::string(), 0LL));
  log.clear(UserId{1LL}, "n", "t");
  EXPECT_EQ(log.epoch(UserId{1LL}, "n", "t"), 1);
}

TEST_F(ConvLogTest, RecordAndClearFromSeveralThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        long long e = log.epoch(me, "home", "main");
        log.record(me, "home", "main", "owner", "t" + std::to_string(t), e);
        if (i % 50 == 0) log.clear(me, "home", "main");
        log.compose(me, "home", "main");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.epoch(me, "home", "main"), 16);
  EXPECT_LE(lane().size(), 40u);
}

}  // namespace
}  // namespace vardeko::convlog
