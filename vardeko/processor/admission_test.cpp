// The external-delivery admission snapshot: who gets one, the reply
// information, the store's diagnostics and the warnings they bring, voice
// parts kept to their lane, and /new's clear.
#include <gtest/gtest.h>

#include <fstream>

#include "testing/state_folder.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/processor/test_support.hpp"

namespace vardeko::processor {
namespace {

using channels::base::ChannelCapabilities;
using external_delivery::AdmissionResult;
using external_delivery::DeliveryKind;
using external_delivery::DeliveryRecord;
using external_delivery::Destination;
using processor_testing::FlakyPort;
using testing_support::StateFolder;

// A store stand-in that answers as told and records what it was asked.
class Store : public external_delivery::AdmissionStore {
 public:
  AdmissionResult admit(const Destination& destination) override {
    admitted.push_back(destination.key());
    if (admit_throws) throw std::runtime_error("store exploded");
    return answer;
  }
  void clear(const Destination& destination) override {
    cleared.push_back(destination.key());
    if (clear_fails) throw external_delivery::StorageError(std::string(external_delivery::CLEAR_UNREADABLE_MESSAGE));
  }
  AdmissionResult answer{};
  bool admit_throws = false;
  bool clear_fails = false;
  std::vector<std::string> admitted, cleared;
};

// A processor whose port tells destinations: private chats only.
class Destinations : public MessageProcessor {
 public:
  using MessageProcessor::MessageProcessor;
  bool _port_has_delivery_destination() const override { return offers; }
  std::optional<std::optional<Destination>> _port_delivery_destination(const InboundMessage& message) override {
    if (!offers) return std::nullopt;
    if (message.address.conversation_kind != "private") return std::optional<Destination>();
    return std::optional<Destination>(Destination("default", 7, std::stoll(message.address.conversation_id)));
  }
  bool offers = true;
};

struct Admissions : ::testing::Test {
  StateFolder folder{"admission"};
  std::shared_ptr<FlakyPort> port = std::make_shared<FlakyPort>("telegram", ChannelCapabilities{});
  std::shared_ptr<Store> store = std::make_shared<Store>();
  external_delivery::ScopedAdmissionStore installed{store};
  std::vector<std::string> log;
  std::unique_ptr<Destinations> processor;

  Admissions() {
    std::filesystem::create_directories(folder.state);
    std::ofstream(folder / "access.json") << processor_testing::OWNER_42;
    processor = std::make_unique<Destinations>(
        MessageProcessorOptions{.port = port,
                                .profile = "default",
                                .policy = std::make_shared<processor_testing::OwnerPolicy>(),
                                .log = [this](const std::string& line) { log.push_back(line); },
                                .default_node = "home"});
  }
  AuthContext ctx(std::optional<channels::base::ReplyRef> reply = std::nullopt) {
    auto message = processor_testing::private_message();
    message.reply_to = std::move(reply);
    return *processor->_authorize_message(message);
  }
};

TEST_F(Admissions, ReplyInformation) {
  struct Case {
    std::optional<std::string> id;
    std::optional<long long> expected;
  };
  for (const auto& c : std::vector<Case>{{"123", 123}, {"abc", std::nullopt}, {"", std::nullopt},
                                         {std::nullopt, std::nullopt}, {"-5", std::nullopt}}) {
    auto message = processor_testing::private_message();
    message.reply_to = channels::base::ReplyRef{.message_id = c.id, .text = "quoted", .truncated = true};
    auto info = MessageProcessor::_reply_info(message);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->message_id(), c.expected) << c.id.value_or("<none>");
    EXPECT_EQ(info->text(), std::optional<std::string>("quoted"));
    EXPECT_TRUE(info->truncated());
  }
  EXPECT_FALSE(MessageProcessor::_reply_info(processor_testing::private_message()));
}

TEST_F(Admissions, PrivateMessageCarriesRecordAndReply) {
  store->answer = AdmissionResult{.record = DeliveryRecord{.parts = {{.kind = DeliveryKind::TEXT, .message_id = 9}}}};
  auto snapshot = processor->_admission_snapshot(ctx(channels::base::ReplyRef{.message_id = "77", .text = "earlier"}));
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(snapshot->record);
  EXPECT_EQ(snapshot->record->parts.size(), 1u);
  ASSERT_TRUE(snapshot->reply);
  EXPECT_EQ(snapshot->reply->message_id(), std::optional<long long>(77));
  EXPECT_FALSE(snapshot->diagnostic);
  EXPECT_EQ(store->admitted, std::vector<std::string>{"default|7|42|none"});
  EXPECT_TRUE(port->sent.empty());
  EXPECT_TRUE(log.empty());
}

TEST_F(Admissions, GroupChatAndPortsWithoutDestinationsGetEmptySnapshots) {
  store->answer = AdmissionResult{.record = DeliveryRecord{.parts = {{.kind = DeliveryKind::TEXT}}}};
  auto group = ctx();
  group.group_chat_id = -100;
  EXPECT_TRUE(processor->_admission_snapshot(group)->empty());
  processor->offers = false;
  EXPECT_TRUE(processor->_admission_snapshot(ctx(channels::base::ReplyRef{.message_id = "1"}))->empty());
  processor->_forget_external_delivery(processor_testing::private_message());
  EXPECT_TRUE(store->admitted.empty());
  EXPECT_TRUE(store->cleared.empty());
  EXPECT_TRUE(port->sent.empty());
}

TEST_F(Admissions, DiagnosticsWarnEveryTime) {
  store->answer = AdmissionResult{.diagnostic = std::string(external_delivery::ADMISSION_DIAGNOSTIC_STORE_UNREADABLE)};
  for (int i = 0; i < 2; ++i) {
    auto snapshot = processor->_admission_snapshot(ctx());
    EXPECT_EQ(snapshot->diagnostic, std::optional<std::string>("external delivery store unreadable"));
    EXPECT_FALSE(snapshot->record);
  }
  const std::string recovery =
      "\xE2\x9A\xA0\xEF\xB8\x8F Latest external delivery context was unreadable. Run `vardeko delivery clear --all` "
      "to clear the saved data. I will continue without it.";
  EXPECT_EQ(port->texts(), (std::vector<std::string>{recovery, recovery}));
  EXPECT_EQ(log, (std::vector<std::string>{"default external delivery store unreadable",
                                           "default external delivery store unreadable"}));

  port->sent.clear();
  log.clear();
  store->admit_throws = true;
  auto snapshot = processor->_admission_snapshot(ctx());
  EXPECT_EQ(snapshot->diagnostic, std::optional<std::string>("external delivery context unavailable"));
  EXPECT_EQ(port->texts(), std::vector<std::string>{"\xE2\x9A\xA0\xEF\xB8\x8F Latest external delivery context was "
                                                    "unavailable. I will continue without it."});
}

TEST_F(Admissions, RefusedReplyFailsTheWholeCapture) {
  store->answer = AdmissionResult{.record = DeliveryRecord{.parts = {{.kind = DeliveryKind::TEXT}}}};
  auto [snapshot, line] = processor->_capture_admission_snapshot(
      ctx(channels::base::ReplyRef{.message_id = "3", .text = std::string(2001, 'a')}));
  EXPECT_EQ(*snapshot, (external_delivery::AdmissionSnapshot(
                           std::nullopt, std::nullopt, std::string("external delivery context unavailable"))));
  EXPECT_EQ(line, std::optional<std::string>("default external delivery context failed: ValueError"));
  EXPECT_TRUE(port->sent.empty());  // the capture tells nobody

  port->fail_sends = true;
  processor->_report_admission_snapshot(ctx(), snapshot, line);
  EXPECT_EQ(log, (std::vector<std::string>{"default external delivery context failed: ValueError",
                                           "default external delivery warning failed: ChannelError"}));
}

TEST_F(Admissions, VoicePartsWithoutALedgerAreDropped) {
  store->answer = AdmissionResult{.record = DeliveryRecord{.parts = {{.kind = DeliveryKind::VOICE, .message_id = 1},
                                                                     {.kind = DeliveryKind::TEXT, .message_id = 2}}}};
  auto mixed = processor->_admission_snapshot(ctx());
  ASSERT_TRUE(mixed->record);
  EXPECT_EQ(mixed->record->parts, (std::vector<external_delivery::DeliveryPart>{
                                      {.kind = DeliveryKind::TEXT, .message_id = 2}}));
  store->answer = AdmissionResult{.record = DeliveryRecord{.parts = {{.kind = DeliveryKind::VOICE}}}};
  auto voice_only = processor->_admission_snapshot(ctx());
  EXPECT_TRUE(voice_only->empty());
  EXPECT_TRUE(port->sent.empty());
}

TEST_F(Admissions, ForgetOnNewSurvivesAnUnreadableStore) {
  processor->_forget_external_delivery(processor_testing::private_message());
  EXPECT_EQ(store->cleared, std::vector<std::string>{"default|7|42|none"});
  store->clear_fails = true;
  processor->_forget_external_delivery(processor_testing::private_message());
  EXPECT_EQ(log, std::vector<std::string>{"default external delivery clear on /new failed: StorageError"});
}

TEST(AdmissionSnapshotJson, NamesEveryField) {
  external_delivery::AdmissionSnapshot snapshot(std::nullopt, external_delivery::ReplyInfo(5, "hi", false),
                                                std::nullopt);
  EXPECT_EQ(snapshot.to_json(),
            R"({"record": null, "reply": {"message_id": 5, "text": "hi", "truncated": false}, "diagnostic": null})");
  EXPECT_THROW(external_delivery::ReplyInfo(0, "x", false), ValueError);
  EXPECT_THROW(external_delivery::ReplyInfo(1, std::nullopt, true), ValueError);
}

}  // namespace
}  // namespace vardeko::processor
