// Group turns over the remembered lines, and the /chime and /group commands
// against a real access file.
#include <gtest/gtest.h>

#include "vardeko/processor/group_test_support.hpp"

namespace vardeko::processor {
namespace {

using group_testing::GROUP;
using group_testing::GroupBench;
using OrderedJson = nlohmann::ordered_json;

struct GroupTurns : GroupBench {
  AuthContext owner_private() {
    auto ctx = access::authorize({.chat_type = "private", .chat_id = 42LL, .from_id = 42LL}, std::nullopt,
                                 {.profile = "default"});
    EXPECT_TRUE(ctx);
    ctx->inbound = processor_testing::private_message();
    return *ctx;
  }
  AuthContext member_private() {
    auto ctx = access::authorize({.chat_type = "private", .chat_id = 77LL, .from_id = 77LL}, std::nullopt,
                                 {.profile = "default"});
    EXPECT_TRUE(ctx);
    InboundMessage message = processor_testing::private_message();
    message.address.conversation_id = message.address.actor_id = "77";
    ctx->inbound = message;
    return *ctx;
  }
  std::string chime(long long sender, std::string text) {
    return p->_handle_chime(text, ctx_of(line(sender, text)));
  }
  std::string stored_chime() {
    auto grant = access::group_grant(GROUP, {.profile = "default"});
    return grant ? grant->value("chime", std::string("<none>")) : "<no group>";
  }
};

TEST_F(GroupTurns, AContextWithoutAGroupMakesNoTurn) {
  EXPECT_EQ(p->_spawn_group(owner_private(), {.posture = "answer", .forced = true}), "chime:silent");
  EXPECT_TRUE(p->answers().empty());
  std::lock_guard hold(p->_group_lock);
  EXPECT_TRUE(p->_group_last_role.empty());
  EXPECT_TRUE(p->_group_spoke_at.empty());
  EXPECT_TRUE(p->_group_speaks.empty());
}

TEST_F(GroupTurns, ForcedAndUnpromptedTurnsRecordTheirStart) {
  AuthContext ctx = ctx_of(line(77, "hi"));
  EXPECT_EQ(p->_spawn_group(ctx, {.posture = "answer", .forced = true}), "dispatched:harness");
  {
    std::lock_guard hold(p->_group_lock);
    EXPECT_EQ(p->_group_last_role[GROUP], "agent");
    EXPECT_EQ(p->_group_spoke_at[GROUP], 1000.0);
    EXPECT_TRUE(p->_group_speaks[GROUP].empty());
  }
  clock.advance(7);
  EXPECT_EQ(p->_spawn_group(ctx, {.posture = "aside", .note = "", .forced = false}), "dispatched:harness");
  std::lock_guard hold(p->_group_lock);
  EXPECT_EQ(p->_group_spoke_at[GROUP], 1007.0);
  EXPECT_EQ(p->_group_speaks[GROUP], std::vector<double>{1007.0});
}

TEST_F(GroupTurns, TheTurnShowsTheRememberedLinesAndRepliesToTheNewestHumanMessage) {
  AuthContext ctx = ctx_of(line(77, "hi"));
  // No lines at all: the turn still runs, unthreaded.
  EXPECT_EQ(p->_spawn_group(ctx, {.posture = "answer", .note = "", .forced = true}), "dispatched:harness");
  EXPECT_EQ(p->answers().back().text, "Group transcript, oldest first:\n(no text)\n\nReply to the group.");
  EXPECT_EQ(p->answers().back().ctx.reply_to_message_id, std::nullopt);

  p->_remember_group_line(GROUP, 42, "first", std::string("7"), false);
  p->_remember_group_line(GROUP, 0, "system line", std::string("8"), false);
  p->_remember_group_line(GROUP, -5, "odd sender", std::nullopt, false);
  p->_remember_group_line(GROUP, 77, "no id", std::string(""), false);
  p->_remember_group_line(GROUP, 0, "my answer", std::nullopt, true);
  EXPECT_EQ(p->_spawn_group(ctx, {.posture = "ask-first", .note = "", .forced = false}), "dispatched:harness");
  const auto turn = p->answers().back();
  EXPECT_EQ(turn.text,
            "Group transcript, oldest first:\nAda: first\nmember: system line\nmember: odd sender\nBob: no id\n"
            "assistant: my answer\n\nReply to the group.");
  EXPECT_EQ(turn.ctx.reply_to_message_id, "8") << "the newest human line with a message id";
  EXPECT_EQ(turn.ctx.group_note, "");
  EXPECT_EQ(turn.ctx.group_chat_id, GROUP);
  EXPECT_EQ(turn.ctx.user_id, access::UserId(std::string("g-1001")));

  // Only bot lines: nothing to reply to.
  p->_group_lines.clear();
  p->_remember_group_line(GROUP, 0, "bot only", std::nullopt, true);
  p->_spawn_group(ctx, {.posture = "answer", .note = "carry this", .forced = true});
  EXPECT_EQ(p->answers().back().ctx.reply_to_message_id, std::nullopt);
  EXPECT_EQ(p->answers().back().ctx.group_note, "carry this");
}

TEST_F(GroupTurns, ChimeShowsAndSetsTheMode) {
  const std::string usage = ". Use `/chime off`, `quiet`, or `normal`.";
  struct Case {
    long long sender;
    std::string text, label, reply, stored;
  };
  const std::vector<Case> cases = {
      {77, "/chime", "command:chime", "Chime is **normal**" + usage, "normal"},
      {42, "/chime QUIET", "command:chime", "Chime is **quiet**.", "quiet"},
      {77, "/chime bogus", "command:chime", "Chime is **quiet**" + usage, "quiet"},
      {42, "/chime  off  and more words", "command:chime", "Chime is **off**.", "off"},
      {77, "/chime normal", "command:chime:forbidden", "\xE2\x9B\x94 Changing `/chime` is owner-only.", "off"},
      {88, "/chime quiet", "command:chime:forbidden", "\xE2\x9B\x94 Changing `/chime` is owner-only.", "off"},
      {42, "/chime normal", "command:chime", "Chime is **normal**.", "normal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chime(c.sender, c.text), c.label) << c.text;
    EXPECT_EQ(port->last(), c.reply) << c.text;
    EXPECT_EQ(port->sent.back().first, "-1001") << "the reply goes to the group";
    EXPECT_EQ(stored_chime(), c.stored) << c.text;
  }
  EXPECT_EQ(p->_handle_chime("/chime off", owner_private()), "command:chime:dm");
  EXPECT_EQ(port->last(), "Chime is for a group chat.");
  EXPECT_EQ(stored_chime(), "normal");
}

TEST_F(GroupTurns, ARecordWithoutAModeShowsNormal) {
  AuthContext ctx = ctx_of(line(42, "/chime"));
  ASSERT_TRUE(access::set_group_chime(GROUP, "off", {.profile = "default"}).ok);
  auto data = nlohmann::ordered_json::parse(folder.read(folder / "access.json"));
  data["groups"]["-1001"].erase("chime");
  testing_support::write_file(folder / "access.json", data.dump());
  EXPECT_EQ(p->_handle_chime("/chime", ctx), "command:chime");
  EXPECT_EQ(port->last(), "Chime is **normal**. Use `/chime off`, `quiet`, or `normal`.");
  EXPECT_EQ(p->_flush_group_burst(GROUP, 0), "chime:stale");
}

TEST_F(GroupTurns, AGroupNoLongerServedGetsNoReply) {
  AuthContext ctx = ctx_of(line(42, "/chime quiet"));
  ASSERT_TRUE(access::remove_group(GROUP, {.profile = "default"}).ok);
  EXPECT_EQ(p->_handle_chime("/chime quiet", ctx), "command:chime");
  EXPECT_TRUE(port->sent.empty());
  EXPECT_EQ(stored_chime(), "<no group>");
}

TEST_F(GroupTurns, GroupListRows) {
  EXPECT_EQ(p->_handle_group_list(ctx_of(line(42, "/group"))), "dropped:group-command");
  EXPECT_TRUE(port->sent.empty());
  EXPECT_EQ(p->_handle_group_list(member_private()), "command:group:forbidden");
  EXPECT_EQ(port->last(), "\xE2\x9B\x94 `/group` is owner-only.");

  ASSERT_TRUE(access::add_group(-1002, {.members = {77}, .node = "lab"}).ok);
  ASSERT_TRUE(access::set_group_chime(-1002, "quiet", {.profile = "default"}).ok);
  EXPECT_EQ(p->_handle_group_list(owner_private()), "command:group");
  EXPECT_EQ(port->last(),
            "Groups:\n`-1002`  chime=quiet node=lab members=77\n`-1001` Team chime=normal node=home "
            "members=42, 77, 88, 99");
  EXPECT_EQ(port->sent.back().first, "42");

  ASSERT_TRUE(access::remove_group(-1001, {.profile = "default"}).ok);
  ASSERT_TRUE(access::remove_group(-1002, {.profile = "default"}).ok);
  EXPECT_EQ(p->_handle_group_list(owner_private()), "command:group");
  EXPECT_EQ(port->last(), "No groups yet. Add one with `vardeko group add`.");
}

}  // namespace
}  // namespace vardeko::processor
