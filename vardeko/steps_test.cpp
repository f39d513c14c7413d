#include "vardeko/steps.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace vardeko::steps {
namespace {

TEST(StepText, FirstSentenceWithoutMarkupOrPaths) {
  const std::pair<const char*, const char*> cases[] = {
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
      {"Open C:\\temp first", ""},
      {"\n\n   \n  Second line wins? Yes.\nThird", "Second line wins?"},
      {"```\ncode\n```\nprose after", ""},
      {"Prose first\n```sh\nls /etc\n```", "Prose first"},
      {"\u2022 bullet item\u2026 more", "bullet item\u2026"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(step_text(std::string_view(in), 140), out) << in;
  EXPECT_EQ(step_text(std::nullopt, 140), "");
}

TEST(StepText, TrimCutsAtALateSpaceOrHard) {
  std::string exact(140, 'a');
  EXPECT_EQ(_trim(exact, 140), exact);
  // The last space inside the window at position 47: cut before it.
  std::string late = std::string(47, 'b') + " " + std::string(150, 'c');
  EXPECT_EQ(_trim(late, 140), std::string(47, 'b') + "\u2026");
  // At position 46 or earlier, or none: a hard cut at 140.
  std::string early = std::string(46, 'd') + " " + std::string(150, 'e');
  EXPECT_EQ(_trim(early, 140), early.substr(0, 140) + "\u2026");
  std::string none(200, 'f');
  EXPECT_EQ(_trim(none, 140), std::string(140, 'f') + "\u2026");
  // Trailing spaces and punctuation go before the ellipsis.
  std::string punct = std::string(60, 'g') + ",;: " + std::string(100, 'h');
  EXPECT_EQ(_trim(punct, 140), std::string(60, 'g') + "\u2026");
}

struct Sent {
  std::vector<std::string> lines;
  std::vector<std::string> errors;
  StepRelay relay(double start = 0) {
    return StepRelay([this](const std::string& line) { lines.push_back(line); },
                     {.start = start, .first_delay = 10, .gap = 45, .max_count = 8, .maxlen = 140,
                      .on_error = [this](const std::string& e) { errors.push_back(e); }});
  }
};

TEST(StepRelay, FirstDelayGapAndLatestPending) {
  Sent sent;
  StepRelay relay = sent.relay(100);
  relay.narration("Reading the logs.", 103);
  EXPECT_TRUE(sent.lines.empty());
  relay.narration("Checking the tests.", 105);
  relay.maybe_emit(109.9);
  EXPECT_TRUE(sent.lines.empty());
  relay.maybe_emit(110);
  EXPECT_EQ(sent.lines, std::vector<std::string>{"\u25B8 Checking the tests."}) << "only the later one";
  relay.narration("Fixing the parser.", 120);
  relay.narration("Checking the tests.", 121);
  EXPECT_EQ(relay.pending(), "Fixing the parser.") << "a sent text does not displace the pending one";
  relay.maybe_emit(154.9);
  EXPECT_EQ(sent.lines.size(), 1u);
  relay.maybe_emit(155);
  EXPECT_EQ(sent.lines.back(), "\u25B8 Fixing the parser.");

  Sent at_once;
  StepRelay on_time = at_once.relay(0);
  on_time.narration("Starting now.", 10);
  EXPECT_EQ(at_once.lines.size(), 1u) << "a narration exactly at the first delay goes out at once";
}

TEST(StepRelay, FailuresCountAndTheMaximumEndsTheRelay) {
  int calls = 0;
  std::vector<std::string> errors;
  StepRelay relay(
      [&](const std::string&) {
        ++calls;
        throw std::runtime_error("chat down");
      },
      {.start = 0, .first_delay = 0, .gap = 0, .max_count = 2, .maxlen = 140,
       .on_error = [&](const std::string& e) { errors.push_back(e); }});
  relay.narration("One thing.", 1);
  relay.narration("One thing.", 2);
  relay.narration("Two things.", 3);
  relay.narration("Three things.", 4);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(relay.sent(), 2);
  EXPECT_EQ(errors, (std::vector<std::string>{"step relay emit failed: chat down", "step relay emit failed: chat down"}));

  StepRelay mute(nullptr, {.start = 0, .first_delay = 0, .gap = 0, .max_count = 8, .maxlen = 140,
                           .on_error = [&](const std::string& e) { errors.push_back(e); }});
  mute.narration("Anything at all.", 5);
  EXPECT_EQ(mute.pending(), std::nullopt);
  EXPECT_EQ(errors.size(), 2u);
}

}  // namespace
}  // namespace vardeko::steps
