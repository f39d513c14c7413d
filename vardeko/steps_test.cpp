// Step texts from agent narration and the pacing of step lines.
#include "vardeko/steps.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/utf8.hpp"

namespace vardeko::steps {
namespace {

const std::string ELLIPSIS = "\xE2\x80\xA6";

TEST(StepText, NarrationTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Let me check the config. Then I'll run the tests.", "Let me check the config."},
      {"## Plan", "Plan"},
      {"1) Run the suite again", "Run the suite again"},
      {"> - nested", "- nested"},
      {"Version 1.5 is out", "Version 1.5 is out"},
      {"e.g. this", "e.g."},
      {"Done!Next", "Done!Next"},
      {"OK", ""},
      {"Ok.", "Ok."},
      {"Reading /etc/hosts now.", ""},
      {"see ~/notes", ""},
      {"Editing src/main.py now.", "Editing src/main.py now."},
      {"-dash", "-dash"},
      {"and/or both", "and/or both"},
      {"Run ./run.sh first", ""},
      {"Open C:\\temp please", ""},
      {"\xE2\x80\xA2 Bullet point here", "Bullet point here"},
      {"* starred item", "starred item"},
      {"3. Third step here", "Third step here"},
      {"3.Third", "3.Third"},
      {"# # twice marked", "# twice marked"},
      {"Wait\xE2\x80\xA6 then go", "Wait\xE2\x80\xA6"},
      {"Really? Yes.", "Really?"},
      {"", ""},
  };
  for (const auto& [narration, step] : cases) EXPECT_EQ(step_text(narration, 140), step) << narration;
  EXPECT_EQ(step_text(std::nullopt, 140), "");
}

TEST(StepText, FencesAndBlankLines) {
  EXPECT_EQ(step_text("```\nprint(1)\n```\nNow I explain the code.", 140), "");
  EXPECT_EQ(step_text("First I look around.\n```sh\nls\n```", 140), "First I look around.");
  EXPECT_EQ(step_text("\n\n   \n  Checking the logs next.\nSecond line.", 140), "Checking the logs next.");
  // Every line boundary counts, not only the line feed.
  EXPECT_EQ(step_text("\xE2\x80\xA8Up top\xE2\x80\xA9"
                      "Below",
                      140),
            "Up top");
  EXPECT_EQ(step_text("One line\r\nTwo", 140), "One line");
  // A non-breaking space is white space too.
  EXPECT_EQ(step_text("Done.\xC2\xA0More", 140), "Done.");
}

TEST(StepText, TrimAtWordOrHard) {
  std::string exact(140, 'a');
  EXPECT_EQ(_trim(exact, 140), exact);

  // The last space inside the window at position 47: cut before it.
  std::string words = std::string(47, 'a') + " " + std::string(120, 'b');
  EXPECT_EQ(_trim(words, 140), std::string(47, 'a') + ELLIPSIS);

  // At position 46 (= 140 / 3): a hard cut at 140 characters.
  std::string early = std::string(46, 'a') + " " + std::string(120, 'b');
  EXPECT_EQ(_trim(early, 140), early.substr(0, 140) + ELLIPSIS);

  // No space at all: hard cut.
  std::string solid(200, 'x');
  EXPECT_EQ(_trim(solid, 140), std::string(140, 'x') + ELLIPSIS);

  // Trailing punctuation and spaces go before the ellipsis.
  std::string punct = std::string(60, 'a') + ",;:  tail" + std::string(100, 'c');
  EXPECT_EQ(_trim(punct, 140), std::string(60, 'a') + ELLIPSIS);
  EXPECT_EQ(_trim(std::string(60, 'a') + ",; " + std::string(100, 'c'), 140), std::string(60, 'a') + ELLIPSIS);

  // Characters, not bytes: 141 two-byte letters.
  std::string wide;
  for (int i = 0; i < 141; ++i) wide += "\xC3\xA9";
  std::string cut = _trim(wide, 140);
  EXPECT_EQ(platform::utf8::length(cut), 141u);
  EXPECT_EQ(cut.substr(cut.size() - 3), ELLIPSIS);
}

TEST(StepText, LongNarrationIsTrimmed) {
  std::string narration = "Now " + std::string(200, 'z') + " done.";
  std::string step = step_text(narration, 140);
  EXPECT_EQ(step, "Now " + std::string(136, 'z') + ELLIPSIS);
}

struct Recorder {
  std::vector<std::string> lines;
  std::vector<std::string> errors;
  bool fail = false;
  StepRelay relay(double start = 0, long long max = 8) {
    return StepRelay(
        [this](const std::string& line) {
          if (fail) throw std::runtime_error("chat unreachable");
          lines.push_back(line);
        },
        start, 10, 45, max, 140, [this](const std::string& message) { errors.push_back(message); });
  }
};

TEST(StepRelay, FirstDelayThenPending) {
  Recorder rec;
  StepRelay relay = rec.relay(100);
  relay.narration("Looking at the tests.", 103);
  EXPECT_TRUE(rec.lines.empty());
  EXPECT_EQ(relay.pending(), "Looking at the tests.");
  relay.maybe_emit(109.9);
  EXPECT_TRUE(rec.lines.empty());
  relay.maybe_emit(110);
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0], "\xE2\x96\xB8 Looking at the tests.");
  EXPECT_EQ(relay.sent(), 1);
  EXPECT_FALSE(relay.pending());
}

TEST(StepRelay, NarrationAtTheFirstDelayIsSentAtOnce) {
  Recorder rec;
  StepRelay relay = rec.relay(0);
  relay.narration("Reading the docs.", 10);
  EXPECT_EQ(rec.lines, std::vector<std::string>{"\xE2\x96\xB8 Reading the docs."});
}

TEST(StepRelay, LatestPendingWinsAndRepeatsAreIgnored) {
  Recorder rec;
  StepRelay relay = rec.relay(0);
  relay.narration("First idea.", 1);
  relay.narration("Second idea.", 2);
  relay.maybe_emit(10);
  EXPECT_EQ(rec.lines, std::vector<std::string>{"\xE2\x96\xB8 Second idea."});

  relay.narration("Third idea.", 20);
  relay.narration("Second idea.", 21);  // already sent: does not displace
  EXPECT_EQ(relay.pending(), "Third idea.");
  relay.narration("OK", 22);  // no step text: leaves the pending one
  EXPECT_EQ(relay.pending(), "Third idea.");
}

TEST(StepRelay, GapBetweenLines) {
  Recorder rec;
  StepRelay relay = rec.relay(0);
  relay.narration("Step one here.", 10);
  ASSERT_EQ(rec.lines.size(), 1u);
  for (double t = 11; t < 55; t += 5) relay.narration("Step at " + std::to_string(static_cast<int>(t)) + " now.", t);
  EXPECT_EQ(rec.lines.size(), 1u);
  relay.maybe_emit(54.99);
  EXPECT_EQ(rec.lines.size(), 1u);
  relay.maybe_emit(55);
  ASSERT_EQ(rec.lines.size(), 2u);
  EXPECT_EQ(rec.lines[1], "\xE2\x96\xB8 Step at 51 now.");
  EXPECT_EQ(relay.last_emit(), 55);
}

TEST(StepRelay, StopsAfterMaxFiresCountingFailures) {
  Recorder rec;
  StepRelay relay = rec.relay(0, 3);
  double t = 10;
  rec.fail = true;
  relay.narration("Step number zero.", t);
  EXPECT_EQ(rec.errors, std::vector<std::string>{"step relay emit failed: chat unreachable"});
  EXPECT_EQ(relay.sent(), 1);
  rec.fail = false;
  // The failed text is never accepted again.
  t += 45;
  relay.narration("Step number zero.", t);
  EXPECT_TRUE(rec.lines.empty());
  for (int i = 1; i <= 5; ++i) {
    relay.narration("Step number " + std::to_string(i) + ".", t);
    t += 45;
  }
  EXPECT_EQ(rec.lines.size(), 2u);
  EXPECT_EQ(relay.sent(), 3);
  relay.narration("Another step entirely.", t + 1000);
  relay.maybe_emit(t + 2000);
  EXPECT_EQ(rec.lines.size(), 2u);
  EXPECT_FALSE(relay.pending());
}

TEST(StepRelay, WithoutEmitNothingHappens) {
  std::vector<std::string> errors;
  StepRelay relay({}, 0, 0, 0, 8, 140, [&](const std::string& m) { errors.push_back(m); });
  relay.narration("Something to say.", 100);
  relay.maybe_emit(200);
  EXPECT_FALSE(relay.pending());
  EXPECT_EQ(relay.sent(), 0);
  EXPECT_TRUE(errors.empty());
}

TEST(StepRelay, ZeroMaxIsNeverActive) {
  Recorder rec;
  StepRelay relay = rec.relay(0, 0);
  relay.narration("Something to say.", 100);
  EXPECT_FALSE(relay.pending());
  EXPECT_TRUE(rec.lines.empty());
}

TEST(StepRelay, FailureWithoutOnErrorIsSwallowed) {
  StepRelay relay([](const std::string&) { throw std::runtime_error("down"); }, 0, 0, 0, 8, 140);
  EXPECT_NO_THROW(relay.narration("Trying anyway.", 1));
  EXPECT_EQ(relay.sent(), 1);
}

}  // namespace
}  // namespace vardeko::steps
