// The processor module's fixed texts and tables, byte for byte, the unlock
// lifetime read from the environment and the voice echo.
#include "vardeko/processor/texts.hpp"

#include <gtest/gtest.h>

#include <climits>

#include "testing/support.hpp"

namespace vardeko::processor {
namespace {

TEST(ProcessorConstants, FixedReplies) {
  EXPECT_EQ(STARTUP_BEACON_TEXT, "\xE2\x9C\x85 Daemon is up, running, and healthy.");
  EXPECT_EQ(ADMISSION_WARNING,
            "\xE2\x9A\xA0\xEF\xB8\x8F Latest external delivery context was unavailable. I will continue without it.");
  EXPECT_EQ(ADMISSION_RECOVERY_WARNING,
            "\xE2\x9A\xA0\xEF\xB8\x8F Latest external delivery context was unreadable. Run `vardeko delivery clear "
            "--all` to clear the saved data. I will continue without it.");
  EXPECT_EQ(AWAITING_TTL_SECONDS, 120);
  EXPECT_EQ(DEFAULT_UNLOCK_TTL_SECONDS, 604800);
  EXPECT_EQ(UNLOCK_FAILURE_LIMIT, 5);
  EXPECT_EQ(UNLOCK_LOCKOUT_SECONDS, 300);
  EXPECT_EQ(DOCS_AGENTS_URL, std::string(DOCS_URL) + "/llms.txt");
  EXPECT_EQ(SCOPED_MENU_LIMIT, 20);
  EXPECT_EQ(_harness_label("claude"), "Claude");
}

TEST(ProcessorConstants, Tables) {
  EXPECT_EQ(STREAM_QIM_FLAGS(),
            (std::set<std::string, std::less<>>{"qim", "-qim", "--qim", "decision", "-decision", "--decision"}));
  EXPECT_EQ(EFFORT_SOURCE_LABELS(),
            (std::map<std::string, std::string, std::less<>>{{"required", "Required by owner"},
                                                             {"personal", "Your choice"},
                                                             {"default", "Bot default"},
                                                             {"installation", "Installation default"},
                                                             {"product", "Product default"}}));
  EXPECT_EQ(VIDEO_FRAME_NAMES(), (std::set<std::string, std::less<>>{"frame-01.jpg", "frame-02.jpg", "frame-03.jpg",
                                                                     "frame-04.jpg", "frame-05.jpg", "frame-06.jpg"}));
  EXPECT_EQ(LOCKED_SAFE_COMMANDS.size(), 16u);
  for (auto word : {"claim", "sessions", "start", "s", "x", "whoami"}) EXPECT_TRUE(is_locked_safe_command(word));
}

TEST(ProcessorConstants, LogEventsLongerTextsFirst) {
  const auto& events = LOG_EVENTS();
  ASSERT_EQ(events.size(), 58u);
  EXPECT_EQ(events.front(), "attachment cleanup skipped outside download dir");
  EXPECT_EQ(events[1], "outbox root is a symlink \xE2\x80\x94 refusing to sweep");
  EXPECT_EQ(events.back(), "discarded");
  // An entry that begins another must come after it, or the longer one could
  // never be the first match.
  for (std::size_t i = 0; i < events.size(); ++i) {
    for (std::size_t j = i + 1; j < events.size(); ++j) {
      EXPECT_FALSE(events[j].size() > events[i].size() && events[j].substr(0, events[i].size()) == events[i])
          << events[j] << " stands after " << events[i];
    }
  }
}

TEST(ProcessorConstants, UnlockLifetimeFromTheEnvironment) {
  const std::vector<std::pair<std::optional<std::string>, long long>> cases = {
      {std::nullopt, 604800}, {"", 604800},    {"soon", 604800},   {"1.5", 604800},
      {"0", 604800},          {"-60", 604800}, {" 3600 ", 3600},   {"86400", 86400},
      {"1_000", 1000},        {"+90", 90},     {"1__000", 604800}, {"_1000", 604800},
      {"1000_", 604800},      {"- 5", 604800}, {"12 34", 604800},  {"99999999999999999999999", LLONG_MAX},
  };
  for (const auto& [value, seconds] : cases) {
    testing_support::ScopedEnv env;
    if (value) {
      env.set("VARDEKO_UNLOCK_TTL", *value);
    } else {
      env.unset("VARDEKO_UNLOCK_TTL");
    }
    EXPECT_EQ(_unlock_ttl_seconds(), seconds) << value.value_or("unset");
  }
}

TEST(ProcessorConstants, HumanizedLifetimes) {
  const std::pair<long long, std::string> cases[] = {
      {604800, "1 week"}, {1209600, "14 days"}, {86400, "1 day"}, {3600, "1 hour"},   {7200, "2 hours"},
      {90000, "1d 1h"},   {608400, "7d 1h"},    {0, "0 hours"},   {1799, "0 hours"},  {1800, "0 hours"},
      {5400, "2 hours"},  {9000, "2 hours"},    {86399, "1 day"}, {648000, "7d 12h"},
  };
  for (const auto& [seconds, words] : cases) EXPECT_EQ(_humanize_ttl(seconds), words) << seconds;
}

TEST(ProcessorConstants, VoiceEchoPreview) {
  const std::string MIC = "\xF0\x9F\x8E\x99 ";
  EXPECT_EQ(_voice_echo_preview("hello"), MIC + "*hello*");
  EXPECT_EQ(_voice_echo_preview("snake_case *bold*"), MIC + "*snake\\_case \\*bold\\**");
  EXPECT_EQ(_voice_echo_preview("back\\slash ~tilde"), MIC + "*back\\\\slash \\~tilde*");
  EXPECT_EQ(_voice_echo_preview("one\n\ntwo"), MIC + "*one*\n\n*two*");
  EXPECT_EQ(_voice_echo_preview("end\n"), MIC + "*end*\n");
  EXPECT_EQ(_voice_echo_preview("  "), MIC + "*  *");
  EXPECT_EQ(_voice_echo_preview("cr\r\nlf"), MIC + "*cr\r*\n*lf*");
  EXPECT_EQ(_voice_echo_preview(""), MIC);
  std::string long_text(5000, 'a');
  EXPECT_EQ(_voice_echo_preview(long_text), MIC + "*" + long_text + "*");
}

}  // namespace
}  // namespace vardeko::processor
