// Cutting texts into pieces and sending them: the HTML-then-plain ladder,
// its pauses and the exact requests.
#include "vardeko/telegram/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/utf8.hpp"
#include "vardeko/format/plain.hpp"
#include "vardeko/format/telegram_html.hpp"
#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/errors.hpp"
#include "vardeko/telegram/test_support.hpp"

namespace vardeko::telegram {
namespace {

using namespace testing_telegram;
using Chunks = std::vector<std::string>;
using Fields = std::vector<std::pair<std::string, std::string>>;
using Sleeps = std::vector<double>;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(FenceSpansTest, FindsFencesInOrder) {
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(_fence_spans("no fences"), Spans{});
  EXPECT_EQ(_fence_spans("a```py\nx```b```c"), (Spans{{1, 11}, {12, 16}}));
  EXPECT_EQ(_fence_spans("\xC3\xA9```x```"), (Spans{{1, 8}}));  // positions count characters
  EXPECT_EQ(_fence_spans("``````"), (Spans{{0, 6}}));
}

TEST(ChunkTextTest, CutsAtParagraphsLinesOrTheLimit) {
  struct Case {
    std::string label;
    std::string text;
    long long limit;
    Chunks chunks;
  };
  const std::vector<Case> cases = {
      {"empty", "", 10, {}},
      {"within the limit, unchanged", "\n ab \n", 10, {"\n ab \n"}},
      {"only white space within the limit", "   \n ", 10, {"   \n "}},
      {"hard cut", "abcdefghijklmnop", 10, {"abcdefghij", "klmnop"}},
      {"paragraph first", "abc\n\ndef\nghij", 10, {"abc", "def\nghij"}},
      {"paragraph at 0 falls back to a line", "\n\nabc\ndefghijkl", 10, {"\n\nabc", "defghijkl"}},
      {"newlines dropped at the seams, spaces kept", "first line\n\n\n  second", 12, {"first line", "  second"}},
      {"white space left over is dropped", "abcdefghij\n  \n", 10, {"abcdefghij"}},
      {"trailing space of the last chunk stays", "abcdefghij\nxy  ", 10, {"abcdefghij", "xy  "}},
      {"a line break before a fence is cut at first", "ab\ncd ```xyz``` tail", 12, {"ab", "cd ```xyz```", " tail"}},
      {"a fence straddling the cut moves it before the fence", "abc ```defghij```", 10,
       {"abc ", "```defghij", "```"}},
      {"a fence opening the rest ends the chunk after it", "```ab\ncd```\nefghij", 12, {"```ab\ncd```", "efghij"}},
      // Its closing backticks then open a fence of their own.
      {"a fence longer than the limit is cut at the limit", "```abcdefghijklmno```", 10,
       {"```abcdefg", "hijklmno", "```"}},
      {"an unclosed fence after the start", "ab\n```cdefghijk", 10, {"ab", "```cdefghi", "jk"}},
  };
  for (const Case& c : cases) EXPECT_EQ(chunk_text(c.text, c.limit), c.chunks) << c.label;
  EXPECT_THROW(chunk_text("x", 0), ValueError);
}

TEST(ChunkTextTest, TheDefaultLimitCountsCharacters) {
  const std::string exact = "\n" + repeat("\xC3\xA9", 4094) + "\n";  // 4096 characters, 8190 bytes
  EXPECT_EQ(chunk_text(exact), Chunks{exact});
  auto cut = chunk_text(repeat("a", 4097));
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].size(), 4096u);
  cut = chunk_text(repeat("x", 5000));
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].size(), 4096u);
  EXPECT_EQ(cut[1].size(), 904u);
  for (const std::string& chunk : chunk_text(repeat("\xE2\x82\xAC word\n", 3000))) {
    EXPECT_LE(platform::utf8::length(chunk), 4096u);
  }
}

TEST(SendMessageTest, HtmlRefusedAsUnparsableIsSentAsPlainTextAtOnce) {
  LocalBot bot;
  const std::string markdown = "**bold** and `code`";
  const std::string html = format::to_telegram_html(markdown);
  bot.server.script("sendMessage",
                    TelegramReply::error(400, "Bad Request: can't parse entities: Unsupported start tag"));
  ::testing::internal::CaptureStderr();
  auto sent = bot.client.send_message(42, markdown, {.reply_to_message_id = 7});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(err,
            "[vardeko.telegram] HTML parse rejected, sending stripped text: sendMessage failed: Bad Request: can't "
            "parse entities: Unsupported start tag\n");
  auto calls = bot.server.calls("sendMessage");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].fields, (Fields{{"chat_id", "42"},
                                     {"text", html},
                                     {"parse_mode", "HTML"},
                                     {"reply_parameters", R"({"message_id": 7})"}}));
  EXPECT_EQ(calls[1].fields, (Fields{{"chat_id", "42"},
                                     {"text", format::html_to_plain(html)},
                                     {"reply_parameters", R"({"message_id": 7})"}}));
  EXPECT_EQ(calls[1].field("text"), "bold and code");
  EXPECT_TRUE(bot.clock.sleeps().empty());
}

TEST(SendMessageTest, TransientFailuresAreTriedThreeTimesThenPlain) {
  LocalBot bot;
  bot.server.script("sendMessage", TelegramReply::error(502, "Bad Gateway"), 3);
  auto sent = bot.client.send_message(42, "hello <world>");
  ASSERT_EQ(sent.size(), 1u);
  auto calls = bot.server.calls("sendMessage");
  ASSERT_EQ(calls.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i].field("parse_mode"), "HTML") << i;
  EXPECT_EQ(calls[0].field("text"), "hello &lt;world&gt;");
  EXPECT_FALSE(calls[3].field("parse_mode"));
  EXPECT_EQ(calls[3].field("text"), "hello <world>");
  EXPECT_EQ(bot.clock.sleeps(), (Sleeps{1.5, 1.5}));
}

TEST(SendMessageTest, AFailureStopsTheTextAndTheReportKeepsWhatArrived) {
  const std::string text = repeat("a", 4000) + "\n\n" + repeat("b", 4000) + "\n\n" + repeat("c", 4000);
  {
    LocalBot bot;
    bot.server.script("sendMessage", TelegramReply::ok(nlohmann::json{{"message_id", 1}, {"date", 1700000000}, {"text", "a"}}));
    bot.server.script("sendMessage", TelegramReply::error(403, "Forbidden: bot was blocked by the user"));
    EXPECT_EQ(error_of<TelegramError>([&] { bot.client.send_message(42, text); }),
              "sendMessage failed: Forbidden: bot was blocked by the user");
    EXPECT_EQ(bot.server.count("sendMessage"), 2u);
  }
  {
    LocalBot bot;
    bot.server.script("sendMessage", TelegramReply::ok(nlohmann::json{{"message_id", 1}, {"date", 1700000000}, {"text", "a"}}));
    bot.server.script("sendMessage", TelegramReply::error(403, "Forbidden: bot was blocked by the user"));
    TelegramSendReport report = bot.client.send_message_report(42, text);
    ASSERT_EQ(report.confirmed.size(), 1u);
    EXPECT_EQ(report.confirmed[0].message_id, 1);
    EXPECT_TRUE(report.error_is<TelegramError>());
    EXPECT_EQ(bot.server.count("sendMessage"), 2u);
  }
  {
    LocalBot bot;
    TelegramSendReport report = bot.client.send_message_report(42, text);
    EXPECT_EQ(report.confirmed.size(), 3u);
    EXPECT_FALSE(report.error);
    auto calls = bot.server.calls("sendMessage");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].field("text"), repeat("a", 4000));
    EXPECT_EQ(calls[1].field("text"), repeat("b", 4000));
    EXPECT_EQ(calls[2].field("text"), repeat("c", 4000));
  }
}

TEST(SendMessageTest, NothingIsSentForNoText) {
  LocalBot bot;
  EXPECT_TRUE(bot.client.send_message(42, "").empty());
  EXPECT_TRUE(bot.client.send_message(42, " \n\t ").empty());
  TelegramSendReport report = bot.client.send_message_report(42, "");
  EXPECT_TRUE(report.confirmed.empty());
  EXPECT_FALSE(report.error);
  EXPECT_EQ(bot.server.count(), 0u);
}

TEST(SendMessageTest, ReplyIdsAndHtmlThatOutgrowsAMessage) {
  LocalBot bot;
  bot.client.send_message(42, "x", {.reply_to_message_id = 0});
  bot.client.send_message(42, "x", {.reply_to_message_id = -3});
  bot.client.send_message(42, "x", {.reply_to_message_id = 12});
  auto calls = bot.server.calls("sendMessage");
  EXPECT_FALSE(calls[0].field("reply_parameters"));
  EXPECT_FALSE(calls[1].field("reply_parameters"));
  EXPECT_EQ(calls[2].field("reply_parameters"), R"({"message_id": 12})");

  bot.server.clear_calls();
  const std::string markdown = repeat("<", 1100);  // each becomes "&lt;"
  const std::string html = format::to_telegram_html(markdown);
  ASSERT_GT(platform::utf8::length(html), 4096u);
  bot.client.send_message(42, markdown, {.reply_to_message_id = 5});
  calls = bot.server.calls("sendMessage");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(*calls[0].field("text") + *calls[1].field("text"), html);
  EXPECT_EQ(calls[0].field("text")->size(), 4096u);
  EXPECT_EQ(calls[1].field("reply_parameters"), R"({"message_id": 5})");
}

TEST(SendOnceTest, OneExchangeOfTheTextAsItIs) {
  LocalBot bot;
  Json result = bot.client.send_once(42, "**as is** <b>");
  EXPECT_EQ(result.value("text", ""), "**as is** <b>");
  auto call = bot.server.calls("sendMessage").at(0);
  EXPECT_EQ(call.body, "chat_id=42&text=%2A%2Aas+is%2A%2A+%3Cb%3E");

  bot.server.script("sendMessage", TelegramReply::closed());
  std::string text = error_of<TransientTelegramError>([&] { bot.client.send_once(42, "x", {.timeout = 1.0}); });
  EXPECT_TRUE(text.starts_with("sendMessage socket error: ")) << text;
  EXPECT_EQ(bot.server.count("sendMessage"), 2u);
  EXPECT_TRUE(bot.clock.sleeps().empty());
}

TEST(SendChatActionTest, SendsTheActionAndIgnoresRefusals) {
  LocalBot bot;
  bot.client.send_chat_action(42);
  bot.server.script("sendChatAction", TelegramReply::error(400, "Bad Request: chat not found"));
  EXPECT_NO_THROW(bot.client.send_chat_action(-1, "upload_photo"));
  auto calls = bot.server.calls("sendChatAction");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].fields, (Fields{{"chat_id", "42"}, {"action", "typing"}}));
  EXPECT_EQ(calls[1].fields, (Fields{{"chat_id", "-1"}, {"action", "upload_photo"}}));
}

}  // namespace
}  // namespace vardeko::telegram
