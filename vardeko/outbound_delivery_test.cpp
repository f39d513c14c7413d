#include "vardeko/outbound_delivery.hpp"

#include <gtest/gtest.h>

#include "testing/state_folder.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/voice/test_support.hpp"

namespace vardeko::outbound_delivery {
namespace {

using external_delivery::DeliveryOrigin;
using external_delivery::Destination;
using telegram::ConfirmedTelegramMessage;
using telegram::TelegramMessageKind;
using telegram::TelegramSendReport;

const std::string DIGEST(64, 'c');

long long bound_contexts() {
  auto db = platform::sqlite::Database::open(voice_delivery::ledger_path());
  auto count = db.prepare("SELECT COUNT(*) FROM voice_contexts");
  count.step();
  return count.column_int(0);
}

class OutboundDelivery : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"outbound"};
  const Destination chat{"default", 123456789, 42};
  const TelegramSendReport voice_and_text{{ConfirmedTelegramMessage(7, 1700000000, TelegramMessageKind::VOICE, {}),
                                           ConfirmedTelegramMessage(8, 1700000001, TelegramMessageKind::TEXT, "hi")}};
  voice::RecognitionResult heard{DIGEST, "transcribed", "hello", voice_media::VoiceText{"hello", "synthesis"}};
};

TEST_F(OutboundDelivery, AVoiceNoteIsBoundToItsMessageWithItsSpokenContext) {
  const auto scope = voice_delivery::capture_scope(chat, {.node = "home"});
  OutboundDeliveryResult result = finalize_report(voice_and_text, {.destination = chat,
                                                                   .origin = DeliveryOrigin::ALERT,
                                                                   .spoken = {{{7, {"hello", "synthesis"}}}},
                                                                   .recognition = {{{7, heard}}},
                                                                   .context_scopes = {{{7, scope}}},
                                                                   .operation_ids = {{{7, "voice:1"}}}});
  EXPECT_EQ(result.confirmed.size(), 2u);
  EXPECT_EQ(result.recording_error, std::nullopt);
  EXPECT_EQ(result.context_note(), std::nullopt);
  ASSERT_EQ(result.recognition.size(), 1u);
  EXPECT_EQ(result.recognition[0], std::make_pair(7LL, heard));

  auto db = platform::sqlite::Database::open(voice_delivery::ledger_path());
  auto row = db.prepare("SELECT message_id, operation_id, spoken_text, delivered_at, node FROM voice_contexts");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.column_int(0), 7);
  EXPECT_EQ(row.column_text(1), "voice:1");
  EXPECT_EQ(row.column_text(2), "hello");
  EXPECT_EQ(row.column_int(3), 1700000000);
  EXPECT_EQ(row.column_text(4), "home");
  EXPECT_FALSE(row.step()) << "only the voice note with a scope is bound";
}

TEST_F(OutboundDelivery, RecognitionFollowsTheVoiceSettingsAtDeliveryTime) {
  voice::ScopedOutgoingCheck off([](const std::optional<std::string>&) { return false; });
  OutboundDeliveryResult result = finalize_report(
      voice_and_text, {.destination = chat, .origin = DeliveryOrigin::ALERT, .recognition = {{{7, heard}}}});
  ASSERT_EQ(result.recognition.size(), 1u);
  EXPECT_EQ(result.recognition[0].second, voice::RecognitionResult(DIGEST, "disabled"));
  // Without a destination nothing is recorded and nothing refreshed.
  OutboundDeliveryResult plain =
      finalize_report(voice_and_text, {.origin = DeliveryOrigin::CLI, .recognition = {{{7, heard}}}});
  EXPECT_EQ(plain.recognition.at(0).second, heard);
}

TEST_F(OutboundDelivery, AResetDuringPreparationIsAFailedRecordingWithANote) {
  const auto scope = voice_delivery::capture_scope(chat);
  {
    auto db = platform::sqlite::Database::open(voice_delivery::ledger_path());
    db.prepare("INSERT INTO context_generations (chat, generation) VALUES ('default|123456789|42', 3)").run();
  }
  OutboundDeliveryResult result = finalize_report(
      voice_and_text, {.destination = chat, .origin = DeliveryOrigin::ALERT, .context_scopes = {{{7, scope}}}});
  EXPECT_EQ(result.recording_error, "conversation was reset during voice preparation");
  EXPECT_EQ(result.context_note(), "delivered; context recording failed: conversation was reset during voice preparation");
  EXPECT_EQ(bound_contexts(), 0);
}

TEST_F(OutboundDelivery, AnUnusableLedgerBecomesTheRecordingError) {
  const auto scope = voice_delivery::capture_scope(chat);
  std::filesystem::remove(voice_delivery::ledger_path());
  std::filesystem::create_directories(voice_delivery::ledger_path());
  OutboundDeliveryResult result = finalize_report(
      voice_and_text, {.destination = chat, .origin = DeliveryOrigin::ALERT, .context_scopes = {{{7, scope}}}});
  EXPECT_EQ(result.context_note(),
            "delivered; context recording failed: this voice operation is busy; check its status before retrying");
}

TEST_F(OutboundDelivery, TheOriginIsRequired) {
  try {
    finalize_report(voice_and_text, {.destination = chat});
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "origin must be a DeliveryOrigin");
  }
  EXPECT_THROW(finalize_report(voice_and_text, {.origin = static_cast<DeliveryOrigin>(9)}), ValueError);
  EXPECT_EQ(finalize_report(TelegramSendReport{}, {.destination = chat, .origin = DeliveryOrigin::CLI}).context_note(),
            std::nullopt);
}

}  // namespace
}  // namespace vardeko::outbound_delivery
