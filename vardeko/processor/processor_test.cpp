// The processor's class statement: construction with only a port, the log
// writer it falls back on, the default program check, the per-thread
// classifier capture and the event names logged off Telegram.
#include "vardeko/processor/processor.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/regex.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/processor/test_support.hpp"

namespace vardeko::processor {
namespace {

using channels::base::ChannelCapabilities;
using processor_testing::RecordingPort;

struct ProcessorClass : ::testing::Test {
  testing_support::StateFolder folder{"processor-class"};
  std::vector<std::string> log;
  std::unique_ptr<MessageProcessor> make(std::string channel = "telegram", MessageProcessorOptions options = {}) {
    options.port = std::make_shared<RecordingPort>(std::move(channel), ChannelCapabilities{});
    if (!options.log) options.log = [this](const std::string& line) { log.push_back(line); };
    return std::make_unique<MessageProcessor>(std::move(options));
  }
  static Json json(const char* text) {
    return std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json::parse(text));
  }
};

TEST_F(ProcessorClass, OnlyAPortGivesTheDefaultProfileAndTheModuleLog) {
  testing_support::ScopedEnv env;
  env.unset("VARDEKO_UNLOCK_TTL");
  MessageProcessor processor({.port = std::make_shared<RecordingPort>("imessage", ChannelCapabilities{})});
  EXPECT_EQ(processor.profile(), "default");
  EXPECT_EQ(processor.unlock_ttl(), DEFAULT_UNLOCK_TTL_SECONDS);
  EXPECT_EQ(processor.owner_address(), std::nullopt);
  EXPECT_EQ(MessageProcessor::QUEUED_START_PREVIEW, 60);
  ::testing::internal::CaptureStderr();
  processor._log_event("default harness job failed: 123456:ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghi");
  std::string written = ::testing::internal::GetCapturedStderr();
  platform::regex::Regex line(
      R"(\[vardeko\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d default harness job failed\n)");
  EXPECT_TRUE(line.full_match(written)) << written;
  EXPECT_THROW(MessageProcessor({}), ValueError) << "a port is required";
}

TEST_F(ProcessorClass, LogWriterMasksBotTokens) {
  ::testing::internal::CaptureStderr();
  _log("poll failed for https://api.telegram.org/bot123456:ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghi/getUpdates");
  std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(written.find("ABCDEFGHIJ"), std::string::npos) << written;
  EXPECT_NE(written.find("<redacted-token>"), std::string::npos) << written;
  EXPECT_EQ(written.back(), '\n');
}

TEST_F(ProcessorClass, EventNamesOffTelegram) {
  auto telegram = make("telegram");
  telegram->_log_event("default attachment cleanup skipped outside download dir: /Users/x/secret");
  EXPECT_EQ(log.back(), "default attachment cleanup skipped outside download dir: /Users/x/secret");
  auto other = make("imessage");
  const std::pair<const char*, const char*> cases[] = {
      {"default attachment cleanup skipped outside download dir: /x",
       "default attachment cleanup skipped outside download dir"},
      {"default attachment cleanup skipped: y", "default attachment cleanup skipped"},
      {"default harness job failed: boom", "default harness job failed"},
      {"default harness job 12 answered", "default harness job"},
      {"default outbox root is a symlink \xE2\x80\x94 refusing cleanup at /p",
       "default outbox root is a symlink \xE2\x80\x94 refusing cleanup"},
      {"default something else entirely", "default processor event"},
      {"no profile in front", "default processor event"},
  };
  for (const auto& [message, logged] : cases) {
    other->_log_event(message);
    EXPECT_EQ(log.back(), logged) << message;
  }
}

TEST_F(ProcessorClass, ProgramCheckDefaultsToTheOrvProbe) {
  testing_support::StandInBin bin(folder.tmp / "bin");
  auto orv = bin.add("orv", {.out = "--json only\n"});
  testing_support::ScopedEnv env;
  env.set("VARDEKO_ORV_BIN", orv.string());
  testing_support::StateFolder pinned("processor-orv", {{"VARDEKO_ORV_BIN", orv.string()}});
  auto plain = make();
  ASSERT_TRUE(plain->binary_refusal());
  EXPECT_NE(plain->binary_refusal()->find("is too old"), std::string::npos);
  auto hooked = make("telegram", {.binary_refusal = [] { return std::optional<std::string>(); }});
  EXPECT_EQ(hooked->binary_refusal(), std::nullopt);
}

TEST_F(ProcessorClass, ClassifierCaptureIsPerThread) {
  auto first = make();
  auto second = make();
  EXPECT_EQ(first->_request_classify_raw(), nullptr);
  Json mine = json(R"({"functions": {"request.classify": {}}})");
  first->_request_classify_raw(mine);
  EXPECT_EQ(first->_request_classify_raw(), mine);
  EXPECT_EQ(second->_request_classify_raw(), nullptr) << "another processor's slot";

  Json seen_before, seen_after, theirs = json(R"({"worker": true})");
  std::thread worker([&] {
    seen_before = first->_request_classify_raw();
    first->_request_classify_raw(theirs);
    seen_after = first->_request_classify_raw();
  });
  worker.join();
  EXPECT_EQ(seen_before, nullptr) << "a thread that never set it reads none";
  EXPECT_EQ(seen_after, theirs);
  EXPECT_EQ(first->_request_classify_raw(), mine) << "the worker's value stays on the worker";
  first->_request_classify_raw(nullptr);
  EXPECT_EQ(first->_request_classify_raw(), nullptr);
}

TEST_F(ProcessorClass, ConstructorKeepsTheRunnersValues) {
  channels::base::ChannelAddress owner{.channel = "telegram",
                                       .profile = "work",
                                       .conversation_id = "42",
                                       .actor_id = "42",
                                       .conversation_kind = "private"};
  auto processor = make("telegram", {.profile = "work", .owner_address = owner, .unlock_ttl = 3600});
  EXPECT_EQ(processor->profile(), "work");
  EXPECT_EQ(processor->owner_address(), owner);
  EXPECT_EQ(processor->unlock_ttl(), 3600);
}

}  // namespace
}  // namespace vardeko::processor
