#include "vardeko/botname.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vardeko/telegram/errors.hpp"

namespace vardeko::botname {
namespace {

std::string parsed(std::string_view command, std::string_view text) {
  try {
    return "name:" + parse(command, text);
  } catch (const NameRejected& rejected) {
    EXPECT_STREQ(rejected.what(), rejected.code.c_str());
    return "code:" + rejected.code;
  }
}

TEST(BotNameParse, GrammarsAndChecks) {
  const std::string sixty_four(64, 'n');
  struct Case {
    std::string command, text, expected;
  };
  const std::vector<Case> cases = {
      {"name", "/name", "code:usage-name"},
      {"name", "/name  \t ", "code:usage-name"},
      {"bot", "/bot", "code:usage-bot"},
      {"bot", "/bot rename", "code:usage-bot"},
      {"bot", "/bot rename    ", "code:usage-bot"},
      {"bot", "/bot show My Bot", "code:usage-bot"},
      {"bot", "/bot RENAME My Bot", "name:My Bot"},
      {"bot", "/bot Rename My Bot", "name:My Bot"},
      {"bot", "/bot rename\tMy Bot", "code:usage-bot"},
      {"bot", "/bot  rename My Bot", "name:My Bot"},
      {"bot", "/bot rename   My   Bot   ", "name:My   Bot"},
      {"name", "  /name@SomeBot Bob", "name:Bob"},
      {"name", "/name rename Foo", "name:rename Foo"},
      {"name", "/name " + sixty_four, "name:" + sixty_four},
      {"name", "/name  " + sixty_four + "  ", "name:" + sixty_four},
      {"name", "/name " + sixty_four + "n", "code:long"},
      {"name", "/name Bob\nSmith", "code:control"},
      {"name", "/name Bob\rSmith", "code:control"},
      {"name", "/name Bob\tSmith", "code:control"},
      {"name", "/name Bob\xE2\x80\xA8Smith", "code:control"},
      {"name", "/name Bob\xE2\x80\xA9Smith", "code:control"},
      {"name", "/name " + std::string(70, 'n') + "\n" + "x", "code:control"},
      {"name", "/name Bob\xE2\x80\x8DSmith", "name:Bob\xE2\x80\x8DSmith"},  // zero-width joiner
      {"name", "/name Bob\xE2\x80\x8FSmith", "name:Bob\xE2\x80\x8FSmith"},  // right-to-left mark
      {"name", "/name \xC2\xA0" "Bob\xC2\xA0Smith\xC2\xA0", "name:Bob\xC2\xA0Smith"},
      {"name", "/name \xE2\x80\x8B" "Bob", "name:\xE2\x80\x8B" "Bob"},  // zero-width space is no white space
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.command, c.text), c.expected) << c.text;
  // 64 flags of two code points each are 128 code points.
  std::string flags;
  for (int i = 0; i < 32; ++i) flags += "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
  EXPECT_EQ(parsed("name", "/name " + flags), "name:" + flags);
  EXPECT_EQ(parsed("name", "/name " + flags + "a"), "code:long");
}

TEST(BotNameText, QuoteOneLineAndScrub) {
  EXPECT_EQ(quote("my_bot*\\x"), "\xE2\x80\x9Cmy\\_bot\\*\\\\x\xE2\x80\x9D");
  EXPECT_EQ(quote("a~b>c=d"), "\xE2\x80\x9C" "a~b>c=d\xE2\x80\x9D");
  EXPECT_EQ(quote("]#{+)-.!*|(_[\\}`"), "\xE2\x80\x9C\\]\\#\\{\\+\\)\\-\\.\\!\\*\\|\\(\\_\\[\\\\\\}\\`\xE2\x80\x9D");
  EXPECT_EQ(quote(""), "\xE2\x80\x9C\xE2\x80\x9D");

  EXPECT_EQ(one_line(std::nullopt), "-");
  EXPECT_EQ(one_line(""), "-");
  EXPECT_EQ(one_line("   "), "");
  EXPECT_EQ(one_line("a\nb  c"), "a b c");
  EXPECT_EQ(one_line(std::string(100, 'z')), std::string(80, 'z'));

  EXPECT_EQ(scrub("POST https://api.telegram.org/bot123456:ABCDEFGHIJKLMNOP/setMyName failed"),
            "POST https://api.telegram.org/bot<redacted>/setMyName failed");
  EXPECT_EQ(scrub("token 123456:ABCDEFGHIJ_-xyz leaked"), "token <redacted> leaked");
  EXPECT_EQ(scrub("a /bot b /bot/x"), "a /bot b /bot/x");
  EXPECT_EQ(scrub("the /botanist said"), "the /bot<redacted> said");
  std::string long_text(300, 'q');
  long_text[10] = '\n';
  std::string out = scrub(long_text);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(out.size(), 180u);
}

TEST(BotNameApply, OutcomesOfTheReadAndTheWrite) {
  using telegram::TelegramError;
  using telegram::TransientTelegramError;
  struct Case {
    std::string label;
    std::vector<std::function<std::string()>> reads;
    std::function<void(const std::string&)> write;
    RenameResult expected;
    int reads_made;
  };
  auto name = [](std::string value) { return [value] { return value; }; };
  auto fails = [](std::string text) { return [text]() -> std::string { throw TelegramError(text); }; };
  const std::vector<Case> cases = {
      {"ok", {name("Old")}, [](const std::string&) {}, {"ok", "Old", "New", "New", ""}, 1},
      {"read fails, write succeeds", {fails("getMyName failed: Bad Gateway")}, [](const std::string&) {},
       {"ok", std::nullopt, "New", "New", "getMyName failed: Bad Gateway"}, 1},
      {"busy", {name("Old")},
       [](const std::string&) { throw TransientTelegramError("setMyName failed: Too Many Requests: retry after 5"); },
       {"busy", "Old", "New", std::nullopt, "setMyName failed: Too Many Requests: retry after 5"}, 1},
      {"429 by chance", {name("Old")}, [](const std::string&) { throw TransientTelegramError("id 14290 gone"); },
       {"busy", "Old", "New", std::nullopt, "id 14290 gone"}, 1},
      {"timeout, read back equal", {name("Old"), name("New")},
       [](const std::string&) { throw TransientTelegramError("setMyName socket error: timed out"); },
       {"ok", "Old", "New", "New", ""}, 2},
      {"timeout, read back differs", {name("Old"), name("new")},
       [](const std::string&) { throw TransientTelegramError("setMyName socket error: timed out"); },
       {"unconfirmed", "Old", "New", "new", "setMyName socket error: timed out"}, 2},
      {"timeout, read back fails", {name("Old"), fails("getMyName failed: down")},
       [](const std::string&) { throw TransientTelegramError("setMyName socket error: timed out"); },
       {"unconfirmed", "Old", "New", std::nullopt, "getMyName failed: down"}, 2},
      {"refused with 429 in text", {name("Old")},
       [](const std::string&) { throw TelegramError("setMyName failed: 429 is not a name"); },
       {"refused", "Old", "New", std::nullopt, "setMyName failed: 429 is not a name"}, 1},
      {"other error", {name("Old")}, [](const std::string&) { throw std::runtime_error("boom"); },
       {"refused", "Old", "New", std::nullopt, "boom"}, 1},
  };
  for (const auto& c : cases) {
    int reads = 0;
    RenameResult result = apply("New", {.read_name = [&] { return c.reads.at(reads++)(); }, .write_name = c.write});
    EXPECT_EQ(result, c.expected) << c.label << ": " << result.code << " " << result.detail;
    EXPECT_EQ(reads, c.reads_made) << c.label;
  }
}

TEST(BotNameReplies, EveryCode) {
  EXPECT_EQ(user_reply("ok", {.name = "a_b"}), "Bot display name changed to \xE2\x80\x9C" "a\\_b\xE2\x80\x9D.");
  EXPECT_EQ(user_reply("ok"), "Bot display name changed to \xE2\x80\x9C\xE2\x80\x9D.");
  EXPECT_EQ(user_reply("usage-bot"), "Usage: `/bot rename <name>`");
  EXPECT_EQ(user_reply("usage-name"), "Usage: `/name <name>`");
  EXPECT_EQ(user_reply("control"), "The name cannot contain a line break or a control character.");
  EXPECT_EQ(user_reply("long"), "A bot name must be 64 characters or fewer.");
  EXPECT_EQ(user_reply("busy"), "Telegram is busy. Wait a moment, then try again.");
  EXPECT_EQ(user_reply("unconfirmed", {.current = "x.y"}),
            "Telegram did not confirm the new name. The current name is \xE2\x80\x9Cx\\.y\xE2\x80\x9D.");
  EXPECT_EQ(user_reply("unconfirmed", {.current = ""}), "Telegram did not confirm the new name.");
  EXPECT_EQ(user_reply("unconfirmed"), "Telegram did not confirm the new name.");
  EXPECT_EQ(user_reply("unavailable"), "This command changes a Telegram bot name.");
  EXPECT_EQ(user_reply("forbidden"), "You don't have permission to rename this bot.");
  EXPECT_EQ(user_reply("refused"), "Telegram refused that name.");
  EXPECT_EQ(user_reply("anything"), "Telegram refused that name.");
}

TEST(BotNameGate, OneLockPerProfileAndASecondChangeWaits) {
  RenameGate gate;
  EXPECT_EQ(&gate.lock_for("default"), &gate.lock_for("default"));
  EXPECT_NE(&gate.lock_for("default"), &gate.lock_for("work"));
  std::unique_lock first(gate.lock_for("default"));
  std::atomic<bool> second_in{false};
  std::thread other([&] {
    std::lock_guard second(gate.lock_for("default"));
    second_in = true;
  });
  {
    std::lock_guard another_bot(gate.lock_for("work"));  // other bots do not wait
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_in.load());
  first.unlock();
  other.join();
  EXPECT_TRUE(second_in.load());
}

}  // namespace
}  // namespace vardeko::botname
