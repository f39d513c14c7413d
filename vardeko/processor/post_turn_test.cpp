// Post-turn notices and owner-turn filing against a recording port and a
// stand-in desktop tool that records its arguments and input.
#include <gtest/gtest.h>

#include <fstream>

#include "testing/state_folder.hpp"
#include "vardeko/commands_settings.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/processor/test_support.hpp"
#include "vardeko/state/turns_switches.hpp"

namespace vardeko::processor {
namespace {

using channels::base::ChannelCapabilities;
using processor_testing::RecordingPort;
using testing_support::StateFolder;

class FailingPort : public RecordingPort {
 public:
  using RecordingPort::RecordingPort;
  DeliveryResult send_text(const channels::base::ChannelAddress& to, std::string_view text,
                           const std::optional<std::string>& reply_to) override {
    if (fail) throw channels::base::ChannelError("chat not found");
    return RecordingPort::send_text(to, text, reply_to);
  }
  bool fail = false;
};

struct PostTurn : ::testing::Test {
  StateFolder folder;
  std::shared_ptr<FailingPort> port = std::make_shared<FailingPort>("imessage", ChannelCapabilities{});
  std::vector<std::string> log;
  std::unique_ptr<MessageProcessor> processor;

  explicit PostTurn()
      : folder("post-turn", {{"VARDEKO_TARNIX_BIN", (std::filesystem::temp_directory_path() / "unused").string()}}) {
    processor = std::make_unique<MessageProcessor>(MessageProcessorOptions{
        .port = port, .profile = "default", .log = [this](const std::string& line) { log.push_back(line); }});
  }
  static AuthContext ctx(std::string role = "owner") {
    InboundMessage m{.delivery_id = "",
                     .message_id = "55",
                     .address = {.channel = "imessage", .profile = "default", .conversation_id = "c1",
                                 .actor_id = "alice", .conversation_kind = "private"}};
    return AuthContext{.user_id = std::string("alice"),
                       .role = std::move(role),
                       .principal = state::Principal{.user_id = std::string("alice"), .profile = "default",
                                                     .channel = "imessage"},
                       .channel = "imessage",
                       .inbound = m};
  }
};

TEST_F(PostTurn, SelectionLineAndDecisionNotice) {
  commands_settings::QimSelection pick{.effort = "high", .model = "opus"};
  processor->_send_qim_selection(ctx(), std::any{});
  processor->_send_qim_selection(ctx(), pick);  // both show settings off by default
  processor->_send_decision_notice(ctx(), std::nullopt);
  processor->_send_decision_notice(ctx(), "");
  EXPECT_TRUE(port->sent.empty());

  state::write_decision_show_effort("default", "on");
  state::write_decision_show_model("default", "on");
  processor->_send_qim_selection(ctx(), pick);
  processor->_send_decision_notice(ctx(), "Effort fell back to the pinned level.");
  EXPECT_EQ(port->texts(), (std::vector<std::string>{"Qim \xC2\xB7 effort `high` \xC2\xB7 model `opus`",
                                                     "Effort fell back to the pinned level."}));
  EXPECT_TRUE(log.empty());

  port->fail = true;
  processor->_send_qim_selection(ctx(), pick);
  processor->_send_decision_notice(ctx(), "line");
  // Off Telegram the event log names only listed events; these are not listed.
  EXPECT_EQ(log, (std::vector<std::string>{"default processor event", "default processor event"}));
}

TEST(SelectionLine, NamesAndFallbacks) {
  EXPECT_EQ(commands_settings::_format_dial("effort", "me`dium", "no-key"), "effort `medium` (fallback: no-key)");
  EXPECT_EQ(commands_settings::_echo_name(std::nullopt), "Qim");
  EXPECT_EQ(commands_settings::_echo_name("  "), "Qim");
  EXPECT_EQ(commands_settings::_echo_name("  Sonar  "), "Sonar");
  EXPECT_EQ(commands_settings::_echo_name("bad`name"), "the assigned decision model");
  EXPECT_EQ(commands_settings::_echo_name("two\nlines"), "the assigned decision model");
}

TEST_F(PostTurn, OwnerTurnsAreFiledWithTheDesktopTool) {
  auto record = folder.tmp / "filed.txt";
  auto tool = folder.tmp / "tarnix";
  std::ofstream(tool) << "#!/bin/sh\n{ printf '%s\\n' \"$*\"; printf 'node=%s\\n' \"$TARNIX_NODE\"; cat; } > '"
                      << record.string() << "'\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  testing_support::StateFolder tooled("post-turn-tool", {{"VARDEKO_TARNIX_BIN", tool.string()}});
  std::filesystem::create_directories(tooled.state);

  processor->_file_owner_turn("please file this", ctx("member"), "home", std::nullopt, "default");
  EXPECT_FALSE(std::filesystem::exists(record));

  processor->_file_owner_turn("please file this", ctx(), "home", std::nullopt, "default");
  EXPECT_EQ(tooled.read(record),
            "filing-coordinator run --node home --json --request-id 55 --persona default --conversation default\n"
            "node=home\nplease file this");
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace vardeko::processor
