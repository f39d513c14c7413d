#include "vardeko/handoff.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "platform/utf8.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"

namespace vardeko::handoff {
namespace {

using state::UserId;

TEST(Handoff, LaneKeys) {
  auto tg = lane_key("default", UserId{42LL}, "home", "main");
  EXPECT_EQ(tg, (LaneKey{.profile = "default", .user_id = UserId{42LL}, .node = "home", .thread = "main"}));
  auto im = lane_key("default", UserId{42LL}, "home", "main", "imessage");
  EXPECT_EQ(im, (LaneKey{.channel = "imessage", .profile = "default", .user_id = UserId{std::string("42")},
                         .node = "home", .thread = "main"}));
  EXPECT_NE(tg, lane_key("default", UserId{std::string("42")}, "home", "main"));
  for (const std::string& bad : std::vector<std::string>{"iMessage", "", std::string(33, 'a')}) {
    EXPECT_EQ(testing_support::error_of([&] { lane_key("p", UserId{1LL}, "n", "t", bad); }),
              "Invalid channel or profile namespace")
        << bad;
  }
}

TEST(Handoff, InstantAndAi) {
  EXPECT_EQ(instant("claude", " \n \t", 3, 1.0), nullptr);
  auto one = instant("claude", "  x  ", 1, 5.5);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(*one, (Handoff{.from_harness = "claude", .mode = "instant", .text = "  x  ", .created_at = 5.5, .entries = 1}));

  const std::string summary = "\n " + std::string(9000, 's') + " \n";
  auto long_alone = ai("codex", summary, "  \n", 0, 2.0);
  EXPECT_EQ(long_alone->text, std::string(8000, 's'));
  EXPECT_EQ(long_alone->mode, "ai");
  auto with_tail = ai("codex", summary, "\n t \n", 4, 2.0);
  EXPECT_EQ(with_tail->text, std::string(8000, 's') + "\n\nt");
  EXPECT_EQ(platform::utf8::length(with_tail->text), 8003u);
  EXPECT_EQ(with_tail->entries, 4);
  EXPECT_EQ(platform::utf8::length(ai("c", std::string(9000, 'x').replace(0, 2, "é"), "", 0, 0)->text), 8000u);
}

TEST(Handoff, CardTextsAndLines) {
  Handoff six{.from_harness = "claude", .mode = "instant", .text = "t", .created_at = 0, .entries = 6};
  Handoff single = six;
  single.entries = 1;
  Handoff none = six;
  none.entries = 0;
  EXPECT_EQ(card_row(six), (format::Row{"Handoff", "`instant` · 6 exchanges from `claude`"}));
  EXPECT_EQ(card_row(single)[1], "`instant` · 1 exchange from `claude`");
  EXPECT_EQ(card_row(none)[1], "`instant` · 0 exchanges from `claude`");
  EXPECT_EQ(writing_row("codex"), (format::Row{"Handoff", "`ai` · writing with `codex`…"}));
  EXPECT_EQ(fallback_line("timeout", six), "Handoff · ai failed (timeout) · using the last 6 exchanges instead.");
  EXPECT_EQ(fallback_line("empty", single), "Handoff · ai failed (empty) · using the last 1 exchange instead.");
  EXPECT_EQ(ready_line("claude", 412), "✍️ Handoff ready (412 words) from claude.");
  EXPECT_EQ(ready_line("grok", 1), "✍️ Handoff ready (1 word) from grok.");
}

TEST(Handoff, WhenLabelFollowsTheLocalTimeZone) {
  testing_support::ScopedEnv env;
  const double instant_s = 1700000000.9;  // 2023-11-14 22:13:20 UTC
  env.set("TZ", "UTC0");  // POSIX forms: no time-zone database needed
  EXPECT_EQ(when_label(instant_s), "2023-11-14 22:13");
  env.set("TZ", "IST-5:30");
  EXPECT_EQ(when_label(instant_s), "2023-11-15 03:43");
  env.unset("TZ");
  ::tzset();
}

}  // namespace
}  // namespace vardeko::handoff
