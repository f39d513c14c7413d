#include "vardeko/telegram/confirmations.hpp"

#include <algorithm>
#include <functional>
#include <type_traits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vardeko::telegram {
namespace {

using K = TelegramMessageKind;

std::string refusal(const std::function<void()>& make) {
  try {
    make();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(TelegramMessageKindTest, TextValuesInDeclarationOrder) {
  const std::vector<std::string> expected = {"text",  "photo", "video",      "animation", "document",
                                             "audio", "voice", "video_note", "sticker"};
  ASSERT_EQ(TELEGRAM_MESSAGE_KINDS.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(value(TELEGRAM_MESSAGE_KINDS[i]), expected[i]);
    EXPECT_TRUE(TELEGRAM_MESSAGE_KINDS[i] == expected[i]);
    EXPECT_EQ(message_kind_from_value(expected[i]), TELEGRAM_MESSAGE_KINDS[i]);
  }
  EXPECT_FALSE(K::VOICE == "audio");
  EXPECT_EQ(message_kind_from_value("Voice"), std::nullopt);
  EXPECT_EQ(message_kind_from_value(""), std::nullopt);
}

TEST(TelegramMessageKindTest, ConfirmedMediaKindsAreAllButText) {
  const std::vector<K> expected = {K::PHOTO, K::VIDEO, K::ANIMATION, K::DOCUMENT,
                                   K::AUDIO, K::VOICE, K::VIDEO_NOTE, K::STICKER};
  EXPECT_EQ(std::vector<K>(CONFIRMED_MEDIA_KINDS.begin(), CONFIRMED_MEDIA_KINDS.end()), expected);
  EXPECT_EQ(std::count(CONFIRMED_MEDIA_KINDS.begin(), CONFIRMED_MEDIA_KINDS.end(), K::TEXT), 0);
}

TEST(ConfirmedTelegramMessageTest, ValidationInOrder) {
  struct Case {
    std::string label;
    long long message_id, delivered_at;
    K kind;
    std::optional<std::string> content;
    std::string expected;
  };
  const std::string surrogate = "a\xED\xA0\x80z";  // an unpaired U+D800 written as UTF-8
  const std::vector<Case> cases = {
      {"text with content", 1, 1700000000, K::TEXT, "hi", "(accepted)"},
      {"text with empty content", 7, 1700000000, K::TEXT, "", "(accepted)"},
      {"photo without caption", 7, 1700000000, K::PHOTO, std::nullopt, "(accepted)"},
      {"voice with caption", 7, 1700000000, K::VOICE, "note", "(accepted)"},
      {"last supported second", 7, 253402300799, K::STICKER, std::nullopt, "(accepted)"},
      {"text without content", 7, 1700000000, K::TEXT, std::nullopt, "a text confirmation must have content"},
      {"id zero", 0, 1700000000, K::TEXT, "hi", "message_id must be a positive integer"},
      {"negative id", -5, 1700000000, K::TEXT, "hi", "message_id must be a positive integer"},
      {"wrong everywhere", 0, 0, static_cast<K>(42), surrogate, "message_id must be a positive integer"},
      {"date zero", 7, 0, K::TEXT, "hi", "delivered_at must be a positive integer"},
      {"negative date", 7, -1, K::TEXT, "hi", "delivered_at must be a positive integer"},
      {"date past 9999", 7, 253402300800, K::TEXT, "hi", "delivered_at is outside the supported range"},
      {"undeclared kind", 7, 1700000000, static_cast<K>(42), "hi", "kind must be a TelegramMessageKind"},
      {"unpaired surrogate", 7, 1700000000, K::TEXT, surrogate, "content must be valid Unicode"},
      {"broken caption", 7, 1700000000, K::PHOTO, std::string("\xFF"), "content must be valid Unicode"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { ConfirmedTelegramMessage(c.message_id, c.delivered_at, c.kind, c.content); }),
              c.expected)
        << c.label;
  }
}

TEST(ConfirmedTelegramMessageTest, ValuesCompareByField) {
  ConfirmedTelegramMessage a(5, 1700000000, K::TEXT, "hi");
  EXPECT_EQ(a, ConfirmedTelegramMessage(5, 1700000000, K::TEXT, "hi"));
  EXPECT_NE(a, ConfirmedTelegramMessage(5, 1700000000, K::TEXT, "ho"));
  EXPECT_NE(a, ConfirmedTelegramMessage(6, 1700000000, K::TEXT, "hi"));
  static_assert(!std::is_copy_assignable_v<ConfirmedTelegramMessage>);
}

TEST(TelegramSendReportTest, AllFourCombinationsAndTheErrorCheck) {
  std::vector<ConfirmedTelegramMessage> two = {ConfirmedTelegramMessage(1, 1700000000, K::TEXT, "a"),
                                               ConfirmedTelegramMessage(2, 1700000001, K::TEXT, "b")};
  auto stop = std::make_exception_ptr(VoiceDeliveryUnknown("sendVoice transport error: reset"));

  TelegramSendReport sent(two);
  EXPECT_EQ(sent.confirmed, two);
  EXPECT_FALSE(sent.error);
  EXPECT_FALSE(sent.error_is<TelegramError>());

  TelegramSendReport partial(two, stop);
  EXPECT_EQ(partial.confirmed.size(), 2u);
  EXPECT_TRUE(partial.error_is<TelegramError>());
  EXPECT_TRUE(partial.error_is<VoiceDeliveryUnknown>());
  EXPECT_FALSE(partial.error_is<VoiceNotSubmitted>());

  TelegramSendReport failed({}, std::make_exception_ptr(TransientTelegramError("sendMessage timed out")));
  EXPECT_TRUE(failed.confirmed.empty());
  EXPECT_TRUE(failed.error_is<channels::base::TransientChannelError>());

  TelegramSendReport nothing;
  EXPECT_TRUE(nothing.confirmed.empty());
  EXPECT_FALSE(nothing.error);
  EXPECT_EQ(nothing, TelegramSendReport());
  EXPECT_EQ(partial, TelegramSendReport(two, stop));

  EXPECT_EQ(refusal([] { TelegramSendReport({}, std::make_exception_ptr(std::runtime_error("x"))); }),
            "error must be a TelegramError or None");
  EXPECT_EQ(refusal([] { TelegramSendReport({}, std::make_exception_ptr(channels::base::ChannelError("x"))); }),
            "error must be a TelegramError or None");
  // The error is kept as thrown: rethrowing gives the subtype back.
  try {
    std::rethrow_exception(partial.error);
  } catch (const VoiceDeliveryUnknown& e) {
    EXPECT_STREQ(e.what(), "sendVoice transport error: reset");
  }
}

}  // namespace
}  // namespace vardeko::telegram
