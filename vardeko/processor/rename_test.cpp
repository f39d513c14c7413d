// /bot rename and /name against the loopback Bot API server through the real
// Telegram port: replies, labels, audit lines and the bot's change lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vardeko/processor/test_support.hpp"

namespace vardeko::processor {
namespace {

using processor_testing::BotProfileBench;
using processor_testing::RecordingPort;
using testing_support::TelegramReply;
using Json = nlohmann::json;

struct BotRename : ::testing::Test {
  BotProfileBench bench;
  std::unique_ptr<processor_testing::BotProfileProcessor> p = bench.make();

  std::string rename(std::string actor, std::string body, std::string command = "name") {
    auto message = BotProfileBench::text(actor, body);
    auto ctx = p->_authorize_message(message);
    EXPECT_TRUE(ctx) << actor;
    return p->_handle_bot_rename(body, *ctx, command);
  }
  std::string last_reply() { return bench.port->texts().empty() ? "" : bench.port->texts().back(); }
  std::string last_log() { return bench.log_lines().empty() ? "" : bench.log_lines().back(); }
};

TEST_F(BotRename, ChangesTheNameAndAuditsIt) {
  EXPECT_EQ(rename("42", "/name New_Bot.v2"), "command:bot");
  ASSERT_EQ(bench.server.count("setMyName"), 1u);
  EXPECT_EQ(bench.server.calls("setMyName")[0].field("name"), "New_Bot.v2");
  EXPECT_EQ(bench.server.calls("setMyName")[0].field("language_code").value_or(""), "");
  EXPECT_EQ(last_reply(), "Bot display name changed to \xE2\x80\x9CNew\\_Bot\\.v2\xE2\x80\x9D.");
  EXPECT_EQ(bench.server.calls("sendMessage").back().field("chat_id"), "42");
  EXPECT_EQ(last_log(), "default bot-rename user=42 outcome=ok prior=Vardeko Test Bot attempt=New_Bot.v2");

  EXPECT_EQ(rename("77", "/bot RENAME   Second  ", "bot"), "command:bot");
  EXPECT_EQ(bench.server.calls("setMyName")[1].field("name"), "Second");
  EXPECT_EQ(last_log(), "default bot-rename user=77 outcome=ok prior=New_Bot.v2 attempt=Second");
}

TEST_F(BotRename, RejectedCommandsNeverReachTelegram) {
  const std::string sixty_four(64, 'n');
  struct Case {
    std::string command, body, label, reply;
  };
  const std::vector<Case> cases = {
      {"bot", "/bot", "command:bot:usage-bot", "Usage: `/bot rename <name>`"},
      {"bot", "/bot rename", "command:bot:usage-bot", "Usage: `/bot rename <name>`"},
      {"bot", "/bot show Bob", "command:bot:usage-bot", "Usage: `/bot rename <name>`"},
      {"name", "/name", "command:bot:usage-name", "Usage: `/name <name>`"},
      {"name", "/name    ", "command:bot:usage-name", "Usage: `/name <name>`"},
      {"name", "/name " + sixty_four + "x", "command:bot:long", "A bot name must be 64 characters or fewer."},
      {"name", "/name a\tb", "command:bot:control", "The name cannot contain a line break or a control character."},
      {"bot", "/bot rename a\nb", "command:bot:control",
       "The name cannot contain a line break or a control character."},
      {"name", "/name a\xE2\x80\xA8" "b", "command:bot:control",
       "The name cannot contain a line break or a control character."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rename("42", c.body, c.command), c.label) << c.body;
    EXPECT_EQ(last_reply(), c.reply) << c.body;
  }
  EXPECT_EQ(bench.server.count("setMyName"), 0u);
  EXPECT_EQ(bench.server.count("getMyName"), 0u);
  EXPECT_TRUE(bench.log_lines().empty()) << "no audit for a malformed command";
  EXPECT_EQ(rename("42", "/name  " + sixty_four + "  "), "command:bot") << "blanks around do not count";
}

TEST_F(BotRename, PermissionGroupsAndOtherChannels) {
  EXPECT_EQ(rename("88", "/name Bob"), "command:bot:forbidden");
  EXPECT_EQ(last_reply(), "You don't have permission to rename this bot.");
  EXPECT_EQ(last_log(), "default bot-rename user=88 outcome=denied prior=- attempt=-");
  EXPECT_EQ(bench.server.count("setMyName"), 0u);

  auto message = BotProfileBench::text("42", "/name Bob");
  auto ctx = *p->_authorize_message(message);
  ctx.group_chat_id = -100;
  std::size_t sent = bench.port->texts().size();
  EXPECT_EQ(p->_handle_bot_rename("/name Bob", ctx, "name"), "dropped:group-command");
  EXPECT_EQ(bench.port->texts().size(), sent);

  auto imessage = std::make_shared<RecordingPort>("imessage", channels::base::ChannelCapabilities{});
  MessageProcessor other(MessageProcessorOptions{.port = imessage, .profile = "default"});
  access::AuthContext ictx{.user_id = std::string("+15550100"),
                           .profile = "default",
                           .principal = state::Principal{std::string("+15550100"), "default", "imessage", false},
                           .channel = "imessage"};
  ictx.inbound = InboundMessage{.delivery_id = "x",
                                .address = {.channel = "imessage", .profile = "default",
                                            .conversation_id = "+15550100", .actor_id = "+15550100",
                                            .conversation_kind = "private"}};
  EXPECT_EQ(other._handle_bot_rename("/name Bob", ictx, "name"), "command:bot:unavailable");
  EXPECT_EQ(imessage->last(), "This command changes a Telegram bot name.");
  EXPECT_EQ(bench.log_lines().size(), 1u);
}

TEST_F(BotRename, TelegramOutcomes) {
  // The prior name cannot be read: the change goes ahead, the reason is logged.
  bench.server.script("getMyName", TelegramReply::error(400, "Bad Request: no name"));
  EXPECT_EQ(rename("42", "/name One"), "command:bot");
  EXPECT_EQ(last_log(),
            "default bot-rename user=42 outcome=ok prior=- attempt=One reason=getMyName failed: Bad Request: no name");

  bench.server.script("setMyName", TelegramReply::error(429, "Too Many Requests: retry after 1", 1), 3);
  EXPECT_EQ(rename("42", "/name Two"), "command:bot:busy");
  EXPECT_EQ(last_reply(), "Telegram is busy. Wait a moment, then try again.");
  EXPECT_EQ(last_log(), "default bot-rename user=42 outcome=busy prior=One attempt=Two "
                        "reason=setMyName failed: Too Many Requests: retry after 1");

  // A server error leaves it open; reading the name back settles it.
  bench.server.script("setMyName", TelegramReply::error(502, "Bad Gateway"));
  bench.server.script("getMyName", TelegramReply::ok(Json{{"name", "One"}}));
  bench.server.script("getMyName", TelegramReply::ok(Json{{"name", "Three"}}));
  EXPECT_EQ(rename("42", "/name Three"), "command:bot");
  EXPECT_EQ(last_reply(), "Bot display name changed to \xE2\x80\x9CThree\xE2\x80\x9D.");

  bench.server.script("setMyName", TelegramReply::error(502, "Bad Gateway"));
  bench.server.script("getMyName", TelegramReply::ok(Json{{"name", "One"}}));
  bench.server.script("getMyName", TelegramReply::ok(Json{{"name", "one_x"}}));
  EXPECT_EQ(rename("42", "/name Four"), "command:bot:unconfirmed");
  EXPECT_EQ(last_reply(), "Telegram did not confirm the new name. The current name is \xE2\x80\x9Cone\\_x\xE2\x80\x9D.");
  EXPECT_EQ(last_log(), "default bot-rename user=42 outcome=unconfirmed prior=One attempt=Four "
                        "reason=setMyName failed: Bad Gateway");

  bench.server.script("setMyName", TelegramReply::ok(false));
  EXPECT_EQ(rename("42", "/name Five"), "command:bot:refused");
  EXPECT_EQ(last_reply(), "Telegram refused that name.");
  EXPECT_TRUE(last_log().ends_with("outcome=refused prior=One attempt=Five reason=setMyName returned not-ok"))
      << last_log();
}

TEST_F(BotRename, ASecondChangeWaitsForTheBotsLock) {
  std::unique_lock held(p->_rename_gate.lock_for("default"));
  std::atomic<bool> done{false};
  std::string label;
  std::thread second([&] {
    label = rename("42", "/name Waiting");
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(bench.server.count("getMyName") + bench.server.count("setMyName"), 0u) << "nothing reaches Telegram";
  held.unlock();
  second.join();
  EXPECT_EQ(label, "command:bot");
  EXPECT_EQ(bench.server.calls("setMyName").at(0).field("name"), "Waiting");
}

}  // namespace
}  // namespace vardeko::processor
