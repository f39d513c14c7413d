#include "vardeko/telegram/confirmations.hpp"

#include <algorithm>
#include <functional>
#include <type_traits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

using Json = nlohmann::ordered_json;

Json text_message(long long id, std::string text = "hi") {
  return Json{{"message_id", id}, {"date", 1700000000}, {"chat", Json{{"id", 5}}}, {"text", std::move(text)}};
}

std::string confirmation_error(const Json& response) {
  try {
    confirmed_message(response);
  } catch (const TelegramError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(ConfirmedMessageTest, ReadsTextAndMediaConfirmations) {
  EXPECT_EQ(confirmed_message(text_message(7, "")), ConfirmedTelegramMessage(7, 1700000000, K::TEXT, ""));
  Json photo{{"message_id", 8}, {"date", 253402300799}, {"photo", Json::array({Json{{"file_id", "a"}}})}};
  EXPECT_EQ(confirmed_message(photo), ConfirmedTelegramMessage(8, 253402300799, K::PHOTO, std::nullopt));
  photo["caption"] = "look";
  photo["text"] = "ignored";
  EXPECT_EQ(confirmed_message(photo).content, "look");
  Json note{{"message_id", 9}, {"date", 1}, {"video_note", Json{{"file_id", "v"}}}};
  EXPECT_EQ(confirmed_message(note).kind, K::VIDEO_NOTE);
}

TEST(ConfirmedMessageTest, RefusesImplausibleConfirmations) {
  const Json file{{"file_id", "x"}};
  auto with = [](Json base, const std::string& key, Json value) {
    base[key] = std::move(value);
    return base;
  };
  const Json base{{"message_id", 7}, {"date", 1700000000}};
  struct Case {
    Json response;
    std::string expected;
  };
  const std::string no_id = "Telegram returned a send confirmation without a message id";
  const std::string no_date = "Telegram returned a send confirmation without a valid date";
  const std::vector<Case> cases = {
      {Json::array(), "Telegram returned an unreadable send confirmation"},
      {Json("text"), "Telegram returned an unreadable send confirmation"},
      {Json{{"date", 1}, {"text", "x"}}, no_id},
      {with(text_message(1), "message_id", true), no_id},
      {with(text_message(1), "message_id", 1.0), no_id},
      {with(text_message(1), "message_id", 0), no_id},
      {with(text_message(1), "message_id", -5), no_id},
      {with(text_message(1), "message_id", "12"), no_id},
      {with(text_message(1), "message_id", 18446744073709551615ULL), no_id},
      {with(text_message(1), "date", 0), no_date},
      {with(text_message(1), "date", false), no_date},
      {with(text_message(1), "date", 253402300800LL), "Telegram returned a send confirmation with an invalid date"},
      {with(with(base, "photo", Json::array({file})), "document", file),
       "Telegram returned an ambiguous media send confirmation"},
      {with(base, "photo", file), "Telegram returned an invalid photo send confirmation"},
      {with(base, "photo", Json::array()), "Telegram returned an invalid photo send confirmation"},
      {with(base, "photo", nullptr), "Telegram returned an invalid photo send confirmation"},
      {with(base, "video", Json::array({file})), "Telegram returned an invalid video send confirmation"},
      {with(with(base, "photo", file), "video", file), "Telegram returned an invalid photo send confirmation"},
      {with(with(base, "photo", Json::array({file})), "sticker", Json::object()),
       "Telegram returned an invalid sticker send confirmation"},
      {with(base, "video_note", Json::object()), "Telegram returned an invalid video_note send confirmation"},
      {base, "Telegram returned a text confirmation without text"},
      {with(base, "text", 5), "Telegram returned a text confirmation without text"},
      {with(with(base, "document", file), "caption", nullptr),
       "Telegram returned a media confirmation with an invalid caption"},
      {with(base, "text", "a\xED\xA0\x80z"),
       "Telegram returned an invalid send confirmation: content must be valid Unicode"},
  };
  for (const Case& c : cases) EXPECT_EQ(confirmation_error(c.response), c.expected) << c.response.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(ConfirmedSendReportTest, KeepsWhatWasConfirmedBeforeABadConfirmation) {
  auto report = confirmed_send_report(Json());
  EXPECT_TRUE(report.confirmed.empty());
  EXPECT_FALSE(report.error);
  EXPECT_EQ(confirmed_send_report(Json("text")), TelegramSendReport());
  EXPECT_EQ(confirmed_send_report(Json::array()), TelegramSendReport());
  EXPECT_EQ(confirmed_send_report(text_message(3)).confirmed.size(), 1u);

  Json three = Json::array({text_message(1), Json{{"message_id", 2}}, text_message(3)});
  auto partial = confirmed_send_report(three);
  ASSERT_EQ(partial.confirmed.size(), 1u);
  EXPECT_EQ(partial.confirmed[0].message_id, 1);
  ASSERT_TRUE(partial.error_is<TelegramError>());
  try {
    std::rethrow_exception(partial.error);
  } catch (const TelegramError& e) {
    EXPECT_STREQ(e.what(), "Telegram returned a send confirmation without a valid date");
  }

  auto given = std::make_exception_ptr(TransientTelegramError("sendMessage socket error: reset"));
  auto overridden = confirmed_send_report(std::vector<Json>(three.begin(), three.end()), given);
  EXPECT_EQ(overridden.confirmed.size(), 1u);
  EXPECT_EQ(overridden.error, given);
  EXPECT_TRUE(overridden.error_is<TransientTelegramError>());
}

}  // namespace
}  // namespace vardeko::telegram
