// The iMessage start and its notices: with no owner sender every notice is
// only logged; a channel that cannot start is logged by its class name only.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "testing/state_folder.hpp"
#include "vardeko/channels/imessage_daemon.hpp"
#include "vardeko/daemon/notices.hpp"
#include "vardeko/daemon/support.hpp"

namespace vardeko::daemon {
namespace {

struct Logged {
  std::mutex mutex;
  std::vector<std::string> lines;
  ScopedHooks hooks{{.log = [this](const std::string& line) {
    std::lock_guard held(mutex);
    lines.push_back(line);
  }}};
};

struct ScopedLoop {
  explicit ScopedLoop(channels::imessage_daemon::Loop loop)
      : previous(channels::imessage_daemon::install_loop(std::move(loop))) {}
  ~ScopedLoop() { channels::imessage_daemon::install_loop(previous); }
  channels::imessage_daemon::Loop previous;
};

TEST(ImessageStart, ForegroundWithoutASenderLogsEachNotice) {
  testing_support::StateFolder folder{"imessage-start"};
  Logged logged;
  ScopedLoop loop([](const channels::imessage_daemon::LoopOptions& options) {
    options.notify("Messages database cannot be read");
  });
  _start_imessage({}, {.foreground = true});
  EXPECT_EQ(logged.lines, std::vector<std::string>{"imessage notice: Messages database cannot be read"});
}

TEST(ImessageStart, ASenderGetsTheNoticeAndItsFailureIsLoggedByTheChannel) {
  testing_support::StateFolder folder{"imessage-sender"};
  Logged logged;
  std::vector<std::string> sent;
  ScopedLoop loop([](const channels::imessage_daemon::LoopOptions& options) {
    options.notify("first");
    options.notify("second");
  });
  _start_imessage(
      [&](const std::string& text) {
        sent.push_back(text);
        if (text == "second") throw std::runtime_error("secret detail");
      },
      {.foreground = true});
  EXPECT_EQ(sent, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(logged.lines, std::vector<std::string>{"imessage notice failed: runtime_error"});
}

TEST(ImessageStart, AFailureIsLoggedByClassNameOnly) {
  testing_support::StateFolder folder{"imessage-fail"};
  Logged logged;
  ScopedLoop loop([](const channels::imessage_daemon::LoopOptions&) {
    throw std::invalid_argument("do not show this");
  });
  _start_imessage({}, {.foreground = true});
  EXPECT_EQ(logged.lines, std::vector<std::string>{"imessage not started: invalid_argument"});
}

TEST(ImessageStart, WithoutAnInstalledTransportTheChannelIsNotStarted) {
  testing_support::StateFolder folder{"imessage-none"};
  Logged logged;
  ScopedLoop loop({});
  _start_imessage({}, {.foreground = true});
  EXPECT_EQ(logged.lines, std::vector<std::string>{"imessage not started: ChannelUnavailable"});
}

TEST(ImessageStart, BackgroundWithTheChannelOffStartsNothing) {
  testing_support::StateFolder folder{"imessage-off"};
  Logged logged;
  bool ran = false;
  ScopedLoop loop([&](const channels::imessage_daemon::LoopOptions&) { ran = true; });
  _start_imessage({}, {.foreground = false});
  EXPECT_FALSE(ran);
  EXPECT_TRUE(logged.lines.empty());
}

}  // namespace
}  // namespace vardeko::daemon
