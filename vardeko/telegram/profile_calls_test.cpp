// The calls about the bot itself: exact request bodies, the checks made
// before anything is sent, and how results are read.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/errors.hpp"
#include "vardeko/telegram/test_support.hpp"

namespace vardeko::telegram {
namespace {

using namespace testing_telegram;
using namespace std::chrono_literals;
using nlohmann::json;
using Fields = std::vector<std::pair<std::string, std::string>>;
using Commands = std::vector<std::pair<std::string, std::string>>;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(BotProfileCallsTest, DeleteMessageUsesTheDeleteTimeoutAndReadsTheResult) {
  testing_support::StateFolder folder("delete", {{"VARDEKO_DELETE_TIMEOUT", "1"}});
  LocalBot bot({}, 10);
  EXPECT_TRUE(bot.client.delete_message(-100, 55));
  EXPECT_EQ(bot.server.calls("deleteMessage").at(0).fields, (Fields{{"chat_id", "-100"}, {"message_id", "55"}}));
  bot.server.script("deleteMessage", TelegramReply::http(200, R"({"ok":true})", "application/json"));
  EXPECT_FALSE(bot.client.delete_message(-100, 56));
  bot.server.script("deleteMessage", TelegramReply::ok(0));
  EXPECT_FALSE(bot.client.delete_message(-100, 57));
  bot.server.script("deleteMessage", TelegramReply::error(400, "Bad Request: message can't be deleted"));
  EXPECT_EQ(error_of<TelegramError>([&] { bot.client.delete_message(-100, 58); }),
            "deleteMessage failed: Bad Request: message can't be deleted");

  // Slower than the delete time-out, well within the client's own: the first
  // attempt times out.
  bot.server.script("deleteMessage", TelegramReply::ok(true).after(2500ms));
  EXPECT_TRUE(bot.client.delete_message(-100, 59));
  EXPECT_EQ(bot.clock.sleeps(), std::vector<double>{1.5});
  EXPECT_EQ(bot.server.count("deleteMessage"), 6u);
}

TEST(BotProfileCallsTest, CommandMenusAreSpacedJson) {
  LocalBot bot;
  bot.client.set_my_commands({{"start", "Begin"}, {"help", "Show help"}});
  bot.client.set_my_commands({});
  const std::string command40 = repeat("c", 40);
  bot.client.set_my_commands({{command40, repeat("d", 300)}, {"caf\xC3\xA9", "na\xC3\xAFve \xF0\x9F\x98\x80"}},
                             Json{{"type", "chat"}, {"chat_id", 42}});
  bot.client.set_my_commands({{"x", "y"}}, Json::object());
  bot.server.script("setMyCommands", TelegramReply::ok(false));
  EXPECT_NO_THROW(bot.client.set_my_commands({{"x", "y"}}));

  auto calls = bot.server.calls("setMyCommands");
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].fields,
            (Fields{{"commands", R"([{"command": "start", "description": "Begin"}, {"command": "help", "description": "Show help"}])"}}));
  EXPECT_EQ(calls[1].fields, (Fields{{"commands", "[]"}}));
  EXPECT_EQ(calls[2].fields,
            (Fields{{"commands", R"([{"command": ")" + command40 + R"(", "description": ")" + repeat("d", 256) +
                                     R"("}, {"command": "caf\u00e9", "description": "na\u00efve \ud83d\ude00"}])"},
                    {"scope", R"({"type": "chat", "chat_id": 42})"}}));
  EXPECT_EQ(calls[3].field("scope"), "{}");

  bot.client.delete_my_commands();
  bot.client.delete_my_commands(Json::object());
  bot.client.delete_my_commands(Json{{"type", "chat"}, {"chat_id", -5}});
  calls = bot.server.calls("deleteMyCommands");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].body, "");
  EXPECT_EQ(calls[1].fields, (Fields{{"scope", "{}"}}));
  EXPECT_EQ(calls[2].fields, (Fields{{"scope", R"({"type": "chat", "chat_id": -5})"}}));
}

TEST(BotProfileCallsTest, NamesAreCheckedBeforeSending) {
  LocalBot bot;
  const std::string refused = "bot name must be 1\xE2\x80\x93" "64 characters";
  for (const std::string& name : {std::string(), std::string("   "), std::string("\xE3\x80\x80\t"), repeat("n", 65),
                                  " " + repeat("n", 63) + " "}) {
    EXPECT_EQ(error_of<TelegramError>([&] { bot.client.set_my_name(name); }), refused) << name;
  }
  EXPECT_EQ(bot.server.count(), 0u);

  EXPECT_TRUE(bot.client.set_my_name(repeat("\xC3\xA9", 64)));
  EXPECT_TRUE(bot.client.set_my_name(" " + repeat("n", 62) + " ", "de"));
  auto calls = bot.server.calls("setMyName");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].fields, (Fields{{"name", repeat("\xC3\xA9", 64)}, {"language_code", ""}}));
  EXPECT_EQ(calls[1].fields, (Fields{{"name", " " + repeat("n", 62) + " "}, {"language_code", "de"}}));

  for (json result : {json(1), json("true"), json(false), json(nullptr)}) {
    bot.server.script("setMyName", TelegramReply::ok(result));
    EXPECT_FALSE(bot.client.set_my_name("Atlas")) << result.dump();
  }

  bot.server.script("getMyName", TelegramReply::ok(json{{"name", "Atlas"}}));
  EXPECT_EQ(bot.client.get_my_name(), "Atlas");
  EXPECT_EQ(bot.server.calls("getMyName").at(0).fields, (Fields{{"language_code", ""}}));
  bot.server.script("getMyName", TelegramReply::ok(json{{"name", nullptr}}));
  EXPECT_EQ(bot.client.get_my_name("en"), "");
  bot.server.script("getMyName", TelegramReply::ok(json::object()));
  EXPECT_EQ(bot.client.get_my_name(), "");
  bot.server.script("getMyName", TelegramReply::ok(json{{"name", ""}}));
  EXPECT_EQ(bot.client.get_my_name(), "");
  for (json result : {json(true), json::array()}) {
    bot.server.script("getMyName", TelegramReply::ok(result));
    EXPECT_EQ(error_of<TelegramError>([&] { bot.client.get_my_name(); }), "getMyName returned an unreadable name");
  }
}

TEST(BotProfileCallsTest, TheProfilePhotoIsOneMultipartUpload) {
  LocalBot bot;
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(1000, '\0') + "--x\r\n";
  EXPECT_TRUE(bot.client.set_my_profile_photo(jpeg));
  auto call = bot.server.calls("setMyProfilePhoto").at(0);
  EXPECT_TRUE(call.content_type.starts_with("multipart/form-data; boundary=")) << call.content_type;
  EXPECT_EQ(call.fields, (Fields{{"photo", R"({"type":"static","photo":"attach://photo"})"}}));
  ASSERT_EQ(call.files.size(), 1u);
  EXPECT_EQ(call.files[0].field, "photo");
  EXPECT_EQ(call.files[0].filename, "profile.jpg");
  EXPECT_EQ(call.files[0].content_type, "image/jpeg");
  EXPECT_EQ(call.files[0].data, jpeg);

  bot.server.script("setMyProfilePhoto", TelegramReply::ok(json(1)));
  EXPECT_FALSE(bot.client.set_my_profile_photo(jpeg));

  const std::string largest = std::string("\xFF\xD8\xFF", 3) + std::string(10485760 - 3, 'j');
  EXPECT_TRUE(bot.client.set_my_profile_photo(largest));
  EXPECT_EQ(bot.server.calls("setMyProfilePhoto").back().files.at(0).data.size(), 10485760u);
  const std::size_t sent = bot.server.count();
  EXPECT_EQ(error_of<TelegramError>([&] { bot.client.set_my_profile_photo(largest + "j"); }),
            "profile photo is too large");
  for (const std::string& bad : {std::string("\x89PNG\r\n\x1a\n", 8), std::string(), std::string("\xFF\xD8", 2)}) {
    EXPECT_EQ(error_of<TelegramError>([&] { bot.client.set_my_profile_photo(bad); }), "profile photo must be a jpeg");
  }
  EXPECT_EQ(bot.server.count(), sent);
}

TEST(BotProfileCallsTest, UploadTimeoutsGrowWithTheSize) {
  testing_support::StateFolder folder("upload");  // default settings
  EXPECT_EQ(_upload_socket_timeout(0), 120);
  EXPECT_EQ(_upload_socket_timeout(1310719), 120);
  EXPECT_EQ(_upload_socket_timeout(1310720), 121);
  EXPECT_EQ(_upload_socket_timeout(10485760), 156);
  EXPECT_EQ(_upload_socket_timeout(1LL << 40), 300);
}

TEST(BotProfileCallsTest, MultipartBodyLayout) {
  EXPECT_EQ(_multipart_body({{"chat_id", "5"}, {"caption", "a \"b\""}},
                            {{"document", {.filename = "r\"e\r\nport.txt", .content_type = "text/plain", .data = "hi"}}},
                            "BOUND"),
            "--BOUND\r\nContent-Disposition: form-data; name=\"chat_id\"\r\n\r\n5\r\n"
            "--BOUND\r\nContent-Disposition: form-data; name=\"caption\"\r\n\r\na \"b\"\r\n"
            "--BOUND\r\nContent-Disposition: form-data; name=\"document\"; filename=\"r%22e%0D%0Aport.txt\"\r\n"
            "Content-Type: text/plain\r\n\r\nhi\r\n"
            "--BOUND--\r\n");
  LocalBot bot;
  bot.client._api_multipart("sendDocument", {{"chat_id", "5"}},
                            {{"document", {.filename = "a.txt", .content_type = "text/plain", .data = "body"}}});
  auto call = bot.server.calls("sendDocument").at(0);
  EXPECT_EQ(call.field("chat_id"), "5");
  ASSERT_EQ(call.files.size(), 1u);
  EXPECT_EQ(call.files[0].data, "body");
}

}  // namespace
}  // namespace vardeko::telegram
