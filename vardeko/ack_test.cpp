// The one-time warning decisions and their texts, and the briefing.
#include "vardeko/ack.hpp"

#include <gtest/gtest.h>

namespace vardeko::ack {
namespace {

const std::string HIGH_85 = "Context window is at 85%. `/compact` or `/new` if replies feel thin.";
const std::string HALF_50 =
    "Context window is at 50%. Halfway. Plenty of room \xE2\x80\x94 `/compact` only if you want a smaller thread.";

TEST(AckWarnings, ContextMarks) {
  struct Case {
    std::optional<long long> percent;
    Marks fired;
    std::optional<std::string> text;
    Marks after;
  };
  std::vector<Case> cases = {
      {std::nullopt, {}, std::nullopt, {}},
      {-1, {}, std::nullopt, {}},
      {49, {}, std::nullopt, {}},
      {50, {}, HALF_50, {50}},
      {79, {50}, std::nullopt, {50}},
      {80, {50}, "Context window is at 80%. `/compact` or `/new` if replies feel thin.", {50, 80}},
      {85, {}, HIGH_85, {50, 80}},
      {90, {50, 80}, std::nullopt, {50, 80}},
      // A fall and a rise does not announce a mark again.
      {55, {50}, std::nullopt, {50}},
  };
  for (const auto& c : cases) {
    auto [text, after] = context_warning(c.percent, c.fired);
    EXPECT_EQ(text, c.text) << c.percent.value_or(-999);
    EXPECT_EQ(after, c.after) << c.percent.value_or(-999);
  }
  EXPECT_EQ(context_warning(50, std::nullopt).first, HALF_50);
}

TEST(AckWarnings, SessionSizeMarksAndImageNote) {
  auto [ten, ten_marks] = session_size_warning(10485760, std::nullopt);
  EXPECT_EQ(ten, "\xF0\x9F\x93\xA6 This session's transcript is 10 MB and growing. Consider /new at a good stopping "
                 "point to keep turns fast.");
  EXPECT_EQ(ten_marks, (Marks{10485760}));
  auto [big, big_marks] = session_size_warning(25000000, std::nullopt);
  EXPECT_EQ(big, "\xF0\x9F\x93\xA6 This session's transcript is 23 MB \xE2\x80\x94 very large. Turns can start "
                 "failing with network-style errors at this size. Start a fresh thread with /new soon.");
  EXPECT_EQ(big_marks, (Marks{10485760, 20971520}));
  EXPECT_FALSE(session_size_warning(10485759, std::nullopt).first);
  EXPECT_FALSE(session_size_warning(std::nullopt, Marks{10485760}).first);
  EXPECT_FALSE(session_size_warning(30000000, Marks{10485760, 20971520}).first);

  EXPECT_EQ(session_size_image_note(12582912, 6291456),
            "\xF0\x9F\x96\xBC\xEF\xB8\x8F Mostly images: 6 MB of the 12 MB is rendered PDF pages or photos the agent "
            "read, and the model re-ships them every turn. Have it write the numbers you need to a notes file "
            "instead of re-reading the file.");
  EXPECT_FALSE(session_size_image_note(12582912, 6291455));
  EXPECT_FALSE(session_size_image_note(12582912, std::nullopt));
  EXPECT_FALSE(session_size_image_note(0, 0));
}

TEST(AckBriefing, CarriesFactsFlagAndConversation) {
  std::string briefing =
      build_briefing(Facts{{"node", "home"}, {"harness", "claude"}}, {.last_cheap = true, .conversation = "owner: hi"});
  EXPECT_NE(briefing.find("- node: home\n- harness: claude\n"), std::string::npos) << briefing;
  EXPECT_NE(briefing.find("answered by you"), std::string::npos);
  EXPECT_NE(briefing.find("owner: hi"), std::string::npos);
  std::string bare = build_briefing(std::nullopt);
  EXPECT_NE(bare.find("- none"), std::string::npos);
  EXPECT_EQ(bare.find("RECENT CONVERSATION"), std::string::npos);
}

TEST(AckTriage, StandardTriageHandsOffSilentlyWithoutAModel) {
  EXPECT_EQ(triage("hello"), HANDOFF_SILENT());
}

}  // namespace
}  // namespace vardeko::ack
