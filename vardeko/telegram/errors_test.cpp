#include "vardeko/telegram/errors.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace vardeko::telegram {
namespace {

using channels::base::ChannelError;
using channels::base::TransientChannelError;

const std::string TOKEN = "123456789:AAHx-secret_value_abcdefghij";
const std::string R = "<redacted-token>";

// Makes each type of the family from one message.
const std::vector<std::pair<std::string, std::function<std::exception_ptr(std::string_view)>>>& makers() {
  static const std::vector<std::pair<std::string, std::function<std::exception_ptr(std::string_view)>>> all = {
      {"TelegramError", [](std::string_view m) { return std::make_exception_ptr(TelegramError(m)); }},
      {"VoiceDeliveryUnknown", [](std::string_view m) { return std::make_exception_ptr(VoiceDeliveryUnknown(m)); }},
      {"VoiceNotSubmitted", [](std::string_view m) { return std::make_exception_ptr(VoiceNotSubmitted(m)); }},
      {"VoiceRejected", [](std::string_view m) { return std::make_exception_ptr(VoiceRejected(m)); }},
      {"ProfilePhotoUnconfirmed",
       [](std::string_view m) { return std::make_exception_ptr(ProfilePhotoUnconfirmed(m)); }},
      {"TransientTelegramError",
       [](std::string_view m) { return std::make_exception_ptr(TransientTelegramError(m)); }},
  };
  return all;
}

std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ChannelError& e) {
    return e.what();
  }
}

TEST(TelegramErrorsTest, EveryTypeMasksTokensInItsMessage) {
  struct Case {
    std::string message;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"sendMessage failed: Bad Request: chat not found", "sendMessage failed: Bad Request: chat not found"},
      {"token " + TOKEN + " refused", "token " + R + " refused"},
      {"POST https://api.telegram.org/bot" + TOKEN + "/sendMessage transport error: reset",
       "POST https://api.telegram.org/bot" + R + "/sendMessage transport error: reset"},
      {"GET https://api.telegram.org/file/botSECRETPART/documents/file_1.pdf",
       "GET https://api.telegram.org/file/bot" + R + "/documents/file_1.pdf"},
      {"", ""},
  };
  for (const auto& [name, make] : makers()) {
    for (const Case& c : cases) {
      EXPECT_EQ(message_of(make(c.message)), c.expected) << name << " from " << c.message;
    }
  }
}

TEST(TelegramErrorsTest, OtherValuesBecomeTheirText) {
  EXPECT_STREQ(TelegramError(42).what(), "42");
  EXPECT_STREQ(TelegramError(-7LL).what(), "-7");
  EXPECT_STREQ(TelegramError(std::string("plain")).what(), "plain");
  std::runtime_error cause("wrapped " + TOKEN);
  EXPECT_EQ(std::string(TelegramError(cause).what()), "wrapped " + R);
}

TEST(TelegramErrorsTest, HandlersCatchAlongTheFamily) {
  struct Caught {
    bool telegram = false, transient_channel = false, channel = false, voice_not_submitted = false,
         runtime = false;
  };
  auto catches = [](const std::exception_ptr& error) {
    Caught c;
    auto attempt = [&](auto tag, bool& flag) {
      using E = typename decltype(tag)::type;
      try {
        std::rethrow_exception(error);
      } catch (const E&) {
        flag = true;
      } catch (...) {
      }
    };
    attempt(std::type_identity<TelegramError>{}, c.telegram);
    attempt(std::type_identity<TransientChannelError>{}, c.transient_channel);
    attempt(std::type_identity<ChannelError>{}, c.channel);
    attempt(std::type_identity<VoiceNotSubmitted>{}, c.voice_not_submitted);
    attempt(std::type_identity<std::runtime_error>{}, c.runtime);
    return c;
  };
  struct Row {
    std::string type;
    bool telegram, transient_channel, voice_not_submitted;
  };
  const std::vector<Row> rows = {
      {"TelegramError", true, false, false},           {"VoiceDeliveryUnknown", true, false, false},
      {"VoiceNotSubmitted", true, false, true},        {"VoiceRejected", true, false, true},
      {"ProfilePhotoUnconfirmed", true, false, false}, {"TransientTelegramError", true, true, false},
  };
  for (const Row& row : rows) {
    auto it = std::find_if(makers().begin(), makers().end(), [&](const auto& m) { return m.first == row.type; });
    ASSERT_NE(it, makers().end());
    Caught c = catches(it->second("x"));
    EXPECT_EQ(c.telegram, row.telegram) << row.type;
    EXPECT_EQ(c.transient_channel, row.transient_channel) << row.type;
    EXPECT_EQ(c.voice_not_submitted, row.voice_not_submitted) << row.type;
    EXPECT_TRUE(c.channel) << row.type;
    EXPECT_TRUE(c.runtime) << row.type;
  }
  // A plain transient channel failure is no Telegram error.
  Caught plain = catches(std::make_exception_ptr(TransientChannelError("down")));
  EXPECT_FALSE(plain.telegram);
  EXPECT_TRUE(plain.transient_channel);
  EXPECT_TRUE(plain.channel);
}

TEST(TelegramErrorsTest, TransientErrorHoldsOneChannelError) {
  TransientTelegramError error("sendMessage transport error: " + TOKEN);
  const ChannelError& as_channel = error;  // unambiguous: one virtual base
  const TelegramError& as_telegram = error;
  const TransientChannelError& as_transient = error;
  EXPECT_EQ(&as_channel, static_cast<const ChannelError*>(&as_telegram));
  EXPECT_EQ(&as_channel, static_cast<const ChannelError*>(&as_transient));
  EXPECT_EQ(std::string(as_transient.what()), "sendMessage transport error: " + R);
  // Copies keep the message (errors are copied when thrown).
  TransientTelegramError copy = error;
  EXPECT_STREQ(copy.what(), error.what());
}

TEST(TelegramErrorsTest, ClassifiersReadTheMarkerLists) {
  struct Row {
    std::string text;
    bool parse, transient, photo_content, photo_size, video_content;
  };
  const std::vector<Row> rows = {
      {"Bad Request: CAN'T PARSE ENTITIES: Unsupported start tag \"x\"", true, false, false, false, false},
      {"Bad Request: can't find end tag corresponding to start tag b", true, false, false, false, false},
      {"Character '>' is reserved and must be escaped with the preceding '\\'", true, false, false, false, false},
      {"Too Many Requests: retry after 5", false, true, false, false, false},
      {"sendMessage failed: Gateway Timeout", false, true, false, false, false},
      {"Bad Gateway", false, true, false, false, false},
      {"Internal Server Error", false, true, false, false, false},
      {"Service Unavailable", false, true, false, false, false},
      {"getUpdates transport error: connection refused", false, true, false, false, false},
      {"sendMessage socket error: Connection reset by peer", false, true, false, false, false},
      {"read timed out", false, true, false, false, false},
      {"Please try again later", false, true, false, false, false},
      {"Bad Request: chat not found", false, false, false, false, false},
      {"Bad Request: wrong file identifier/HTTP URL specified", false, false, true, false, true},
      {"Bad Request: PHOTO_INVALID_DIMENSIONS", false, false, true, false, false},
      {"Bad Request: IMAGE_PROCESS_FAILED", false, false, true, false, false},
      {"Bad Request: PHOTO_SAVE_FILE_INVALID", false, false, true, false, false},
      {"invalid photo dimensions", false, false, true, false, false},
      {"Request Entity Too Large: file is too big for a photo", false, false, true, true, false},
      {"Bad Request: VIDEO_FILE_INVALID", false, false, false, false, true},
      {"Bad Request: failed to send video", false, false, false, false, true},
      {"unsupported video codec", false, false, false, false, true},
      {"VIDEO_PROCESS_FAILED", false, false, false, false, true},
      {"VIDEO_CONTENT_TYPE_INVALID", false, false, false, false, true},
      {"parse entities timed out", true, true, false, false, false},
      {"", false, false, false, false, false},
  };
  for (const Row& row : rows) {
    TelegramError error(row.text);
    EXPECT_EQ(_is_parse_error(error), row.parse) << row.text;
    EXPECT_EQ(_is_transient(error), row.transient) << row.text;
    EXPECT_EQ(_is_photo_content_error(error), row.photo_content) << row.text;
    EXPECT_EQ(_is_photo_size_error(error), row.photo_size) << row.text;
    EXPECT_EQ(_is_video_content_error(error), row.video_content) << row.text;
  }
  // Any error may be classified, not only Telegram's.
  EXPECT_TRUE(_is_transient(std::runtime_error("SERVICE UNAVAILABLE")));
  EXPECT_FALSE(_is_parse_error(std::runtime_error("ok")));
}

}  // namespace
}  // namespace vardeko::telegram
