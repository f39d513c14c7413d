#include "vardeko/inflight.hpp"

#include <gtest/gtest.h>

#include "testing/state_folder.hpp"

namespace vardeko::inflight {
namespace {

namespace fs = std::filesystem;
using state::UserId;
using testing_support::error_of;

class InflightTest : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"inflight"};
};

TEST_F(InflightTest, Paths) {
  EXPECT_EQ(_path("default"), folder.state / "profiles/default/inflight.json");
  EXPECT_EQ(_path("default", "imessage"), folder.state / "channels/imessage/profiles/default/inflight.json");
  EXPECT_EQ(error_of([] { _path("Bad", "imessage"); }), "Invalid channel or profile namespace");
  EXPECT_EQ(error_of([] { _path("x", "Bad"); }), "Invalid channel or profile namespace");
}

TEST_F(InflightTest, TelegramRoundTrip) {
  EXPECT_FALSE(take("default"));
  EXPECT_FALSE(fs::exists(_path("default")));
  mark("default", UserId{42LL}, "höme", "main", {.conversation_id = "ignored", .conversation_kind = "group"});
  EXPECT_EQ(folder.read(_path("default")), R"({"user_id": 42, "node": "h\u00f6me", "thread": "main"})");
  auto turn = take("default");
  ASSERT_TRUE(turn);
  EXPECT_EQ(*turn, (InterruptedTurn{.user_id = UserId{42LL}, .node = "höme", .thread = "main"}));
  EXPECT_FALSE(fs::exists(_path("default")));
  EXPECT_FALSE(take("default"));
}

TEST_F(InflightTest, EmptyThreadReadsAsDefault) {
  mark("p", UserId{7LL}, "n", "");
  EXPECT_EQ(folder.read(_path("p")), R"({"user_id": 7, "node": "n", "thread": ""})");
  EXPECT_EQ(take("p")->thread, "default");
}

TEST_F(InflightTest, OtherChannelRoundTripAndRefusals) {
  mark("default", UserId{std::string("+1555")}, "n", "t", {.channel = "imessage", .conversation_id = "chat-1"});
  EXPECT_EQ(folder.read(_path("default", "imessage")),
            R"({"user_id": "+1555", "node": "n", "thread": "t", "conversation_id": "chat-1", "conversation_kind": "private"})");
  EXPECT_FALSE(take("default"));  // another channel's marker is not seen
  auto turn = take("default", "imessage");
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->conversation_id, "chat-1");

  struct Case {
    UserId user;
    MarkOptions options;
    std::string error;
  };
  std::vector<Case> cases{
      {UserId{std::string("a")}, {.channel = "imessage", .conversation_id = "c", .conversation_kind = "group"},
       "Interrupted notices require a private conversation"},
      {UserId{std::string("a")}, {.channel = "imessage"}, "Channel actor id must be a non-empty string"},
      {UserId{std::string("a")}, {.channel = "imessage", .conversation_id = ""}, "Channel actor id must be a non-empty string"},
      {UserId{std::string("")}, {.channel = "imessage", .conversation_id = "c"}, "Channel actor id must be a non-empty string"},
      {UserId{5LL}, {.channel = "imessage", .conversation_id = "c"}, "Channel actor id must be a non-empty string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { mark("default", c.user, "n", "t", c.options); }), c.error);
    EXPECT_FALSE(fs::exists(_path("default", "imessage")));
  }
}

TEST_F(InflightTest, UnusableMarkersAreDeletedAndYieldNone) {
  struct Case {
    std::string channel, content;
  };
  std::vector<Case> cases{
      {"telegram", R"({"user_id": 0, "node": "n"})"},
      {"telegram", R"({"user_id": -3, "node": "n"})"},
      {"telegram", R"({"user_id": true, "node": "n"})"},
      {"telegram", R"({"user_id": 4.0, "node": "n"})"},
      {"telegram", R"({"user_id": "4", "node": "n"})"},
      {"telegram", R"({"user_id": 4, "node": ""})"},
      {"telegram", R"({"user_id": 4})"},
      {"telegram", "{not json"},
      {"telegram", "[1, 2]"},
      {"telegram", "{\"user_id\": 4, \"node\": \"\xff\"}"},
      {"imessage", R"({"user_id": "a", "node": "n", "conversation_id": "c", "conversation_kind": "group"})"},
      {"imessage", R"({"user_id": "a", "node": "n", "conversation_kind": "private"})"},
      {"imessage", R"({"user_id": 5, "node": "n", "conversation_id": "c", "conversation_kind": "private"})"},
  };
  for (const Case& c : cases) {
    testing_support::write_file(_path("default", c.channel), c.content);
    EXPECT_FALSE(take("default", c.channel)) << c.content;
    EXPECT_FALSE(fs::exists(_path("default", c.channel))) << c.content;
  }
  // Telegram ignores conversation members and other keys.
  testing_support::write_file(_path("default"),
                              R"({"user_id": 9, "node": "n", "thread": 3, "conversation_kind": "group", "x": 1})");
  EXPECT_EQ(take("default"), (InterruptedTurn{.user_id = UserId{9LL}, .node = "n", .thread = "default"}));
}

TEST_F(InflightTest, ClearAndFailedWrites) {
  clear("default");
  clear("default");
  mark("default", UserId{1LL}, "old", "t");
  {
    state::ScopedAtomicWriteFault fault(_path("default"));
    mark("default", UserId{1LL}, "new", "t");  // swallowed: the previous marker stays
  }
  EXPECT_EQ(take("default")->node, "old");
  EXPECT_EQ(error_of([] { clear("Bad", "imessage"); }), "Invalid channel or profile namespace");
}

}  // namespace
}  // namespace vardeko::inflight
