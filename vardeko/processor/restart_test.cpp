// /restart: owner only, held while failed passcode attempts are on record for
// a locked lane, refused where the channel cannot restart, and otherwise only
// recorded for the runner's hand-off.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/passcode.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/processor/test_support.hpp"

namespace vardeko::processor {
namespace {

using processor_testing::RecordingPort;
using testing_support::StateFolder;
using testing_support::write_file;

constexpr std::string_view FORBIDDEN = "\xE2\x9B\x94 `/restart` is owner-only.";
constexpr std::string_view HELD =
    "\xF0\x9F\x94\x92 Unlock first \xE2\x80\x94 /restart is held while failed passcode attempts are on record.";
constexpr std::string_view UNSUPPORTED = "This channel cannot restart the daemon from chat.";

class Restarter : public MessageProcessor {
 public:
  using MessageProcessor::MessageProcessor;
  using MessageProcessor::_restart_after_offset;
  void _cancel_photo_work(const AuthContext&) override { ++photo_cancels; }
  int photo_cancels = 0;
};

class Restart : public ::testing::Test {
 protected:
  StateFolder folder{"restart"};
  std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>(
      "telegram", channels::base::ChannelCapabilities{.inbound_delete = true, .safe_chat_secret_entry = true});

  Restart() {
    std::filesystem::create_directories(folder.state);
    write_file(folder / "access.json", R"({"telegram_access_version": 2, "users": {
      "42": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}}},
      "77": {"profiles": {"default": {"role": "member", "nodes": ["*"]}}}}})");
  }

  void configure() {
    std::string_view salt = "salt-0123456789";
    nlohmann::ordered_json data = {{"hash_b64", passcode::_b64encode(passcode::_derive("4321", salt, 50))},
                                   {"iterations", 50},
                                   {"kdf", "pbkdf2-hmac-sha256"},
                                   {"salt_b64", passcode::_b64encode(salt)},
                                   {"version", 1}};
    write_file(folder / "passcode.json", data.dump(2) + "\n");
  }

  std::unique_ptr<Restarter> make(bool supported = true) {
    MessageProcessorOptions options{.port = port, .profile = "default", .log = [](const std::string&) {}};
    if (supported) options.restart_after_ack = [](const AuthContext&) { return true; };
    return std::make_unique<Restarter>(std::move(options));
  }

  static InboundMessage message(std::string text, long long user = 42) {
    std::string id = std::to_string(user);
    return InboundMessage{.delivery_id = "9",
                          .message_id = "5",
                          .address = {.channel = "telegram", .profile = "default", .conversation_id = id,
                                      .actor_id = id, .conversation_kind = "private"},
                          .text = std::move(text)};
  }
  static AuthContext ctx(const InboundMessage& m, long long user = 42, std::string role = "owner") {
    return AuthContext{.user_id = user, .profile = "default", .role = std::move(role), .inbound = m};
  }
};

TEST_F(Restart, TheOwnersRestartIsRecordedWithoutAReply) {
  auto p = make();
  auto m = message("/restart now please");
  AuthContext c = ctx(m);
  EXPECT_EQ(p->_handle_command("/restart now please", m, c), "command:restart");
  EXPECT_EQ(p->_restart_after_offset, c);
  EXPECT_TRUE(port->sent.empty());
  EXPECT_EQ(p->photo_cancels, 1) << "the chat's photo work is cancelled first";
}

TEST_F(Restart, RefusalsLeaveNothingPending) {
  struct Case {
    std::string name;
    long long user;
    std::string role;
    bool supported;
    std::string label;
    std::string_view reply;
  };
  const std::vector<Case> cases = {
      {"member", 77, "member", true, "command:restart:forbidden", FORBIDDEN},
      {"member where unsupported", 77, "member", false, "command:restart:forbidden", FORBIDDEN},
      {"channel without restart", 42, "owner", false, "command:restart:unsupported", UNSUPPORTED},
  };
  for (const auto& c : cases) {
    port->sent.clear();
    auto p = make(c.supported);
    auto m = message("/restart", c.user);
    EXPECT_EQ(p->_handle_restart(ctx(m, c.user, c.role)), c.label) << c.name;
    EXPECT_EQ(port->texts(), std::vector<std::string>{std::string(c.reply)}) << c.name;
    EXPECT_EQ(p->_restart_after_offset, std::nullopt) << c.name;
  }
}

TEST_F(Restart, FailedPasscodeAttemptsHoldItUntilTheLaneIsUnlocked) {
  configure();
  auto p = make();
  auto m = message("/restart");
  AuthContext c = ctx(m);
  // A locked lane alone does not hold it.
  EXPECT_EQ(p->_handle_restart(c), "command:restart");
  p->_restart_after_offset.reset();

  auto pw = message("/pw 9999");
  p->_handle_pw("/pw 9999", pw, ctx(pw));
  ASSERT_TRUE(p->_unlock_attempts_on_record(c));
  port->sent.clear();
  EXPECT_EQ(p->_handle_restart(c), "command:restart:held");
  EXPECT_EQ(port->texts(), std::vector<std::string>{std::string(HELD)});
  EXPECT_EQ(p->_restart_after_offset, std::nullopt);

  ASSERT_TRUE(p->_unlock_current_lane(c));
  EXPECT_EQ(p->_handle_restart(c), "command:restart");
  EXPECT_EQ(p->_restart_after_offset, c);
}

TEST_F(Restart, TheImessageChannelCannotRestart) {
  auto imessage = std::make_shared<RecordingPort>("imessage", channels::base::ChannelCapabilities{});
  Restarter p(MessageProcessorOptions{.port = imessage, .profile = "default", .log = [](const std::string&) {}});
  channels::base::ChannelAddress address{.channel = "imessage", .profile = "default", .conversation_id = "ann",
                                         .actor_id = "ann", .conversation_kind = "private"};
  AuthContext c{.user_id = std::string("ann"),
                .profile = "default",
                .principal = state::Principal{.user_id = std::string("ann"), .profile = "default",
                                              .channel = "imessage"},
                .channel = "imessage",
                .inbound = InboundMessage{.address = address}};
  EXPECT_EQ(p._handle_restart(c), "command:restart:unsupported");
  EXPECT_EQ(imessage->texts(), std::vector<std::string>{std::string(UNSUPPORTED)});
}

}  // namespace
}  // namespace vardeko::processor
