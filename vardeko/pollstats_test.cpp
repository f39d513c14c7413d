#include "vardeko/pollstats.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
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

TEST_F(PollStats, FlushClosesTheWindowEarly) {
  EXPECT_EQ(flush({.log = [this](const std::string& line) { lines.push_back(line); }}), std::nullopt);
  EXPECT_TRUE(lines.empty()) << "an empty window writes nothing";
  set_enabled(3);
  record("handshake failure", at(10));
  record("timed out", at(20));
  EXPECT_EQ(flush({.log = [this](const std::string& line) { lines.push_back(line); }}),
            "poll: 3 enabled, blips=2 handshake=1 timeout=1 reset=0");
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(flush(), std::nullopt);
  // The next blip opens a new window at its own moment.
  EXPECT_EQ(record("x", at(25)), std::nullopt);
  EXPECT_EQ(record("x", at(84.5)), std::nullopt);
  EXPECT_EQ(record("x", at(85)), "poll: 3 enabled, blips=2 handshake=0 timeout=0 reset=0 other=2");
}

TEST_F(PollStats, PollersCountAndReset) {
  set_enabled(-4);
  record("x", at(0));
  EXPECT_EQ(flush(), "poll: 0 enabled, blips=1 handshake=0 timeout=0 reset=0 other=1");
  set_enabled(2);
  record("timeout", at(0));
  reset();
  record("timeout", at(1));
  EXPECT_EQ(flush(), "poll: 0 enabled, blips=1 handshake=0 timeout=1 reset=0")
      << "reset forgets the window and the pollers";
}

TEST_F(PollStats, ASinkThatFailsLeavesTheWindowIdle) {
  record("x", at(0));
  EXPECT_THROW(record("y", {.now = 60.0, .log = [](const std::string&) { throw std::runtime_error("log down"); }}),
               std::runtime_error);
  EXPECT_EQ(flush(), std::nullopt) << "the closing blip was not counted";
  EXPECT_EQ(record("z", at(61)), std::nullopt);
  EXPECT_EQ(flush(), "poll: 0 enabled, blips=1 handshake=0 timeout=0 reset=0 other=1");
}

TEST_F(PollStats, BlipsOfManyThreadsAreAllCounted) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 100; ++i) record("Connection reset by peer", at(5));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(flush(), "poll: 0 enabled, blips=800 handshake=0 timeout=0 reset=800");
}

}  // namespace
}  // namespace vardeko::pollstats
