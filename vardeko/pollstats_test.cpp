#include "vardeko/pollstats.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vardeko::pollstats {
namespace {

class PollStats : public ::testing::Test {
 protected:
  PollStats() { reset(); }
  ~PollStats() override { reset(); }
  std::vector<std::string> lines;
  RecordOptions at(double now) {
    return {.now = now, .log = [this](const std::string& line) { lines.push_back(line); }};
  }
};

TEST_F(PollStats, ClassifiesByTheFirstMatchingMark) {
  EXPECT_EQ(classify_blip("SSL handshake timed out"), "handshake");
  EXPECT_EQ(classify_blip("[Errno 54] Connection reset by peer"), "reset");
  EXPECT_EQ(classify_blip("ERRNO 54"), "reset");
  EXPECT_EQ(classify_blip("getUpdates socket error: timeout"), "timeout");
  EXPECT_EQ(classify_blip("read timed out"), "timeout");
  EXPECT_EQ(classify_blip(""), "other");
  EXPECT_EQ(classify_blip("getUpdates failed: Bad Gateway"), "other");
}

TEST_F(PollStats, OneSummaryPerWindowClosedByTheNextBlip) {
  EXPECT_EQ(record("handshake", at(0)), std::nullopt);
  EXPECT_EQ(record("timed out", at(30)), std::nullopt);
  EXPECT_EQ(record("timed out", at(59.9)), std::nullopt);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(record("Bad Gateway", at(60.0)), "poll: 0 enabled, blips=3 handshake=1 timeout=2 reset=0");
  EXPECT_EQ(lines, std::vector<std::string>{"poll: 0 enabled, blips=3 handshake=1 timeout=2 reset=0"});
  // The closing blip opened the next window at 60.
  EXPECT_EQ(record("connection reset by peer", at(119.9)), std::nullopt);
  EXPECT_EQ(record("x", at(120)), "poll: 0 enabled, blips=2 handshake=0 timeout=0 reset=1 other=1");
  // Without a sink the line is only returned.
  EXPECT_EQ(record("x", {.now = 500.0}), "poll: 0 enabled, blips=1 handshake=0 timeout=0 reset=0 other=1");
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace vardeko::pollstats
