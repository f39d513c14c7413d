// The queued-start notice: its preview of the earlier message, and a send
// failure that must not cost the turn.
#include <gtest/gtest.h>

#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/processor/test_support.hpp"

namespace vardeko::processor {
namespace {

using processor_testing::FlakyPort;
using processor_testing::RecordingPort;

constexpr std::string_view HEAD = "\xE2\x96\xB6\xEF\xB8\x8F Starting your earlier message";

class QueuedNotice : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"queued-notice"};
  std::vector<std::string> log;

  QueuedNotice() {
    std::filesystem::create_directories(folder.state);
    testing_support::write_file(folder / "access.json", processor_testing::OWNER_42);
  }
  std::unique_ptr<MessageProcessor> make(std::shared_ptr<channels::base::ChannelPort> port) {
    return std::make_unique<MessageProcessor>(MessageProcessorOptions{
        .port = std::move(port), .profile = "default", .log = [this](const std::string& line) { log.push_back(line); }});
  }
  static AuthContext ctx() {
    return AuthContext{.user_id = 42LL, .profile = "default", .inbound = processor_testing::private_message()};
  }
};

TEST_F(QueuedNotice, PreviewOfTheEarlierMessage) {
  const std::string sixty(60, 'a');
  const std::string fifty_nine(59, 'b');
  // 59 letters, a space at the 60th place, then more.
  const std::string space_at_sixty = fifty_nine + " tail";
  // 60 code points of two bytes each.
  std::string umlauts;
  for (int i = 0; i < 61; ++i) umlauts += "\xC3\xBC";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", std::string(HEAD)},
      {" \n\t  ", std::string(HEAD)},
      {"hello", std::string(HEAD) + ": \xE2\x80\x9Chello\xE2\x80\x9D"},
      {"  first\n\n   second  ", std::string(HEAD) + ": \xE2\x80\x9C" "first second\xE2\x80\x9D"},
      {sixty, std::string(HEAD) + ": \xE2\x80\x9C" + sixty + "\xE2\x80\x9D"},
      {sixty + "b", std::string(HEAD) + ": \xE2\x80\x9C" + sixty + "\xE2\x80\xA6\xE2\x80\x9D"},
      {space_at_sixty, std::string(HEAD) + ": \xE2\x80\x9C" + fifty_nine + "\xE2\x80\xA6\xE2\x80\x9D"},
      {umlauts, std::string(HEAD) + ": \xE2\x80\x9C" + umlauts.substr(0, 120) + "\xE2\x80\xA6\xE2\x80\x9D"},
  };
  for (const auto& [text, notice] : cases) {
    auto port = std::make_shared<RecordingPort>("telegram", channels::base::ChannelCapabilities{});
    auto p = make(port);
    p->_announce_queued_start(ctx(), text);
    EXPECT_EQ(port->texts(), std::vector<std::string>{notice}) << text;
  }
}

TEST_F(QueuedNotice, AChannelErrorIsLoggedAndSwallowed) {
  auto port = std::make_shared<FlakyPort>("telegram", channels::base::ChannelCapabilities{});
  port->fail_sends = true;
  auto p = make(port);
  EXPECT_NO_THROW(p->_announce_queued_start(ctx(), "hello"));
  EXPECT_EQ(port->attempts, 1);
  EXPECT_EQ(log, std::vector<std::string>{"default queued-start notice failed: chat unreachable"});
}

// A port whose send fails with an error that is not the channel's.
class BrokenPort : public RecordingPort {
 public:
  using RecordingPort::RecordingPort;
  DeliveryResult send_text(const channels::base::ChannelAddress&, std::string_view,
                           const std::optional<std::string>&) override {
    throw std::runtime_error("bug in the port");
  }
};

TEST_F(QueuedNotice, OtherSendErrorsReachTheJob) {
  auto p = make(std::make_shared<BrokenPort>("telegram", channels::base::ChannelCapabilities{}));
  EXPECT_THROW(p->_announce_queued_start(ctx(), "hello"), std::runtime_error);
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace vardeko::processor
