#include "vardeko/polloutage.hpp"

#include <gtest/gtest.h>

#include "testing/state_folder.hpp"

namespace vardeko::polloutage {
namespace {

using Lines = std::vector<std::string>;

class PollOutage : public ::testing::Test {
 protected:
  PollOutage() {
    reset();
    configure({"a", "b"});
  }
  ~PollOutage() override { reset(); }
  testing_support::StateFolder folder{"outage"};  // default settings: 300 s outage, 3600 s repeat
  int delivered = 0;
  std::string outcome = "sent";
  Lines logged;
  FailOptions options(bool with_log = false) {
    FailOptions o{.deliver = [this] {
      ++delivered;
      if (outcome == "unrecorded") {
        _note_not_remembered();
        return std::string("sent");
      }
      return outcome;
    }};
    if (with_log) o.log = [this](const std::string& line) { logged.push_back(line); };
    return o;
  }
};

TEST_F(PollOutage, AlertsOnceEveryBotHasFailedLongEnough) {
  EXPECT_EQ(mark_fail("a", 0, options()), Lines{});
  EXPECT_EQ(mark_fail("a", 350, options()), Lines{});  // b still polls
  EXPECT_EQ(mark_fail("b", 100, options()), Lines{});
  EXPECT_EQ(mark_fail("a", 399.9, options()), Lines{});  // all failing only since 100
  EXPECT_EQ(delivered, 0);
  EXPECT_EQ(mark_fail("a", 400, options()), Lines{"poll: all bots failing"});
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(mark_fail("b", 3999.9, options()), Lines{});  // within the repeat interval
  EXPECT_EQ(mark_fail("b", 4000, options(true)), Lines{});
  EXPECT_EQ(logged, Lines{"poll: all bots failing"});
  EXPECT_EQ(delivered, 2);
}

TEST_F(PollOutage, RecoveryAndUnwatchedBots) {
  mark_fail("a", 0, options());
  mark_fail("b", 0, options());
  mark_ok("b", 200);
  EXPECT_EQ(mark_fail("a", 1000, options()), Lines{});
  EXPECT_EQ(mark_fail("b", 1000, options()), Lines{});  // b's run starts again at 1000
  EXPECT_EQ(mark_fail("x", 5000, options()), Lines{});  // not watched
  mark_ok("x", 5000);
  EXPECT_EQ(mark_fail("a", 1300, options()), Lines{"poll: all bots failing"});
  // Dropping a bot from the watch leaves the other one alone in it.
  configure({"a"});
  outcome = "failed";
  EXPECT_EQ(mark_fail("a", 4900, options()), (Lines{"poll: all bots failing", "poll: outage alert failed"}));
  outcome = "unrecorded";
  EXPECT_EQ(mark_fail("a", 8500, options(true)), Lines{"poll: outage alert was not remembered"});
  EXPECT_EQ(delivered, 3);
}

TEST_F(PollOutage, TheAlertsProfileComesFromTheSendProfileFileAlone) {
  EXPECT_EQ(configured_alerts_profile(), std::nullopt);
  EXPECT_EQ(deliver(), "skipped");
  for (const char* text : {"", "  \n", "Not A Slug", "9lives"}) {
    testing_support::write_file(folder / "send-profile", text);
    EXPECT_EQ(configured_alerts_profile(), std::nullopt) << text;
  }
  testing_support::write_file(folder / "send-profile", "  alerts\n");
  EXPECT_EQ(configured_alerts_profile(), "alerts");
  EXPECT_EQ(deliver(), "failed");  // the alert cannot be sent yet
}

}  // namespace
}  // namespace vardeko::polloutage
