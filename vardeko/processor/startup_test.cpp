// The start-up beacon and the interrupted-turn notice against a recording
// port and the real access, passcode, restart-echo and marker files.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/inflight.hpp"
#include "vardeko/passcode.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/processor/test_support.hpp"
#include "vardeko/state/turns_switches.hpp"

namespace vardeko::processor {
namespace {

using channels::base::ChannelAddress;
using channels::base::ChannelCapabilities;
using processor_testing::RecordingPort;
using testing_support::StateFolder;

constexpr std::string_view BEACON = "\xE2\x9C\x85 Daemon is up, running, and healthy.";

class OwnerPolicy : public channels::base::ChannelAccessPolicy {
 public:
  std::optional<AuthContext> authorize(const InboundMessage& message) override {
    if (message.address.actor_id != "42" && message.address.actor_id != "43") return std::nullopt;
    return AuthContext{.user_id = std::stoll(message.address.actor_id), .profile = "default",
                       .role = message.address.actor_id == "42" ? "owner" : "member"};
  }
  std::string deny_reason(const InboundMessage&) override { return "not-owner"; }
};

struct Startup : ::testing::Test {
  StateFolder folder{"startup"};
  std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>(
      "telegram", ChannelCapabilities{.safe_chat_secret_entry = true, .proactive_policy = "unrestricted"});
  std::vector<std::string> log;

  Startup() {
    std::filesystem::create_directories(folder.state);
    std::ofstream(folder / "access.json")
        << R"({"users": {"42": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}}}}})";
  }
  static ChannelAddress owner() {
    return {.channel = "telegram", .profile = "default", .conversation_id = "42", .actor_id = "42",
            .conversation_kind = "private"};
  }
  std::unique_ptr<MessageProcessor> make(std::optional<ChannelAddress> address = owner()) {
    return std::make_unique<MessageProcessor>(MessageProcessorOptions{
        .port = port,
        .profile = "default",
        .policy = std::make_shared<OwnerPolicy>(),
        .owner_address = address,
        .log = [this](const std::string& line) { log.push_back(line); },
        .default_node = "home"});
  }
  void lock_on() {
    std::string salt = "salt-0123456789";
    nlohmann::ordered_json data = {{"hash_b64", passcode::_b64encode(passcode::_derive("2468", salt, 50))},
                                   {"iterations", 50},
                                   {"kdf", "pbkdf2-hmac-sha256"},
                                   {"salt_b64", passcode::_b64encode(salt)},
                                   {"version", 1}};
    std::ofstream(folder / "passcode.json") << data.dump(2) << "\n";
    ASSERT_TRUE(passcode::is_configured());
  }
  AuthContext owner_ctx(MessageProcessor& processor) {
    return *processor._authorize_message(MessageProcessor::_synthetic_message(owner()));
  }
};

TEST_F(Startup, BeaconWithoutPasscodeLock) {
  auto processor = make();
  processor->send_startup_beacon();
  EXPECT_EQ(port->sent, (std::vector<std::pair<std::string, std::string>>{{"42", std::string(BEACON)}}));
  EXPECT_EQ(log, std::vector<std::string>{"default startup beacon sent"});
  EXPECT_EQ(processor->awaiting_since(processor->_current_lane(owner_ctx(*processor))), std::nullopt);
}

TEST_F(Startup, BeaconAsksForThePasscodeWhileTheOwnerLaneIsLocked) {
  lock_on();
  auto processor = make();
  processor->send_startup_beacon();
  EXPECT_EQ(port->texts(), std::vector<std::string>{std::string(BEACON) + "\n" + LOCK_PROMPT_TEXT()});
  EXPECT_NE(processor->awaiting_since(processor->_current_lane(owner_ctx(*processor))), std::nullopt);
}

TEST_F(Startup, BeaconIsPlainOnceTheOwnerLaneIsUnlocked) {
  lock_on();
  auto processor = make();
  ASSERT_TRUE(processor->_unlock_current_lane(owner_ctx(*processor)));
  processor->send_startup_beacon();
  EXPECT_EQ(port->texts(), std::vector<std::string>{std::string(BEACON)});
  EXPECT_EQ(processor->awaiting_since(processor->_current_lane(owner_ctx(*processor))), std::nullopt);
}

TEST_F(Startup, BeaconFailuresAndRestartEchoOff) {
  {
    auto processor = make(std::nullopt);
    processor->send_startup_beacon();
    EXPECT_TRUE(port->sent.empty());
    EXPECT_EQ(log, std::vector<std::string>{"default startup beacon failed: No owner delivery address is configured"});
  }
  log.clear();
  {
    // The owner address of someone who is not an owner of this bot.
    auto processor = make(ChannelAddress{.channel = "telegram", .profile = "default", .conversation_id = "43",
                                         .actor_id = "43", .conversation_kind = "private"});
    processor->send_startup_beacon();
    EXPECT_TRUE(port->sent.empty());
    EXPECT_EQ(log, std::vector<std::string>{
                       "default startup beacon failed: This bot has no authorized owner delivery address"});
  }
  log.clear();
  state::write_restart_echo("default", "off");
  inflight::mark("default", 42LL, "home", "default");
  auto processor = make();
  processor->send_startup_beacon();
  processor->_notify_interrupted_turn();
  EXPECT_TRUE(port->sent.empty());
  EXPECT_EQ(log, std::vector<std::string>{"default startup beacon skipped: restart echo off"});
  EXPECT_TRUE(std::filesystem::exists(inflight::_path("default")));
}

TEST_F(Startup, InterruptedTurnNotice) {
  auto processor = make();
  processor->_notify_interrupted_turn();  // nothing stored
  EXPECT_TRUE(port->sent.empty());
  EXPECT_TRUE(log.empty());

  inflight::mark("default", 42LL, "home", "default");
  processor->_notify_interrupted_turn();
  EXPECT_EQ(port->sent, (std::vector<std::pair<std::string, std::string>>{
                            {"42", "\xE2\x9A\xA0\xEF\xB8\x8F The turn running in 'home' was cut off when I restarted, "
                                   "so no answer was sent. Resend it if it still matters."}}));
  EXPECT_EQ(log, std::vector<std::string>{"default reported an interrupted turn"});
  EXPECT_FALSE(std::filesystem::exists(inflight::_path("default")));
}

TEST_F(Startup, InterruptedTurnOfAUserWithoutAccessIsDropped) {
  auto processor = make();
  inflight::mark("default", 77LL, "home", "default");
  processor->_notify_interrupted_turn();
  EXPECT_TRUE(port->sent.empty());
  EXPECT_EQ(log, std::vector<std::string>{"default interrupted-turn notice dropped: no longer authorized"});
  EXPECT_FALSE(std::filesystem::exists(inflight::_path("default")));
}

TEST_F(Startup, InterruptedTurnNeedsAProactiveChannel) {
  port = std::make_shared<RecordingPort>("telegram", ChannelCapabilities{.proactive_policy = "reply_only"});
  auto processor = make();
  inflight::mark("default", 42LL, "home", "default");
  EXPECT_THROW(processor->_notify_interrupted_turn(), channels::base::ChannelPolicyError);
  EXPECT_TRUE(std::filesystem::exists(inflight::_path("default")));
}

TEST_F(Startup, LogMasksBotTokens) {
  ::testing::internal::CaptureStderr();
  _log("poll failed for 123456:ABCdef_ghi-jkl now");
  std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find(" poll failed for <redacted-token> now\n"), std::string::npos) << line;
  EXPECT_TRUE(line.starts_with("[vardeko] "));
  EXPECT_EQ(line.find("ABCdef"), std::string::npos);
}

}  // namespace
}  // namespace vardeko::processor
