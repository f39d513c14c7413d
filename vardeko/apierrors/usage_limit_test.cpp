#include "vardeko/apierrors/usage_limit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vardeko/apierrors/signatures.hpp"

namespace vardeko::apierrors {
namespace {

std::optional<UsageLimit> evidence_of_message(const std::string& message) {
  return usage_limit_evidence({.message = message});
}

TEST(ApierrorsUsageLimit, CodesCountWhenExact) {
  EXPECT_EQ(usage_limit_evidence({.code = "usage_limit_reached"}), UsageLimit{});
  EXPECT_EQ(usage_limit_evidence({.code = "  USAGE_LIMIT_EXCEEDED \n"}), UsageLimit{});
  EXPECT_EQ(usage_limit_evidence({.code = "usage_limit"}), UsageLimit{});
  for (std::string code : {"rate_limit", "usage limit", "usage-limit", "", "usage_limit_hit"}) {
    EXPECT_EQ(usage_limit_evidence({.code = code}), std::nullopt) << code;
  }
  EXPECT_EQ(usage_limit_evidence({}), std::nullopt);
  EXPECT_EQ(_usage_code(" Usage_Limit "), "usage_limit");
  EXPECT_EQ(_usage_code(std::nullopt), "");
}

TEST(ApierrorsUsageLimit, MessagePhrases) {
  EXPECT_TRUE(evidence_of_message("You have hit your Usage Limit"));
  EXPECT_TRUE(evidence_of_message("error: USAGE_LIMIT"));
  EXPECT_FALSE(evidence_of_message("usage-limit hit"));
  EXPECT_FALSE(evidence_of_message("rate limit"));
  // A usage phrase on standard error alone is not enough.
  EXPECT_FALSE(usage_limit_evidence({.stderr_text = "You've hit your usage limit."}));
}

TEST(ApierrorsUsageLimit, CodexWorkspaceSentences) {
  const std::string add = "Your workspace is out of credits. Add credits to continue.";
  EXPECT_TRUE(usage_limit_evidence({.stderr_text = "starting\n" + add + "\nbye"}));
  EXPECT_TRUE(usage_limit_evidence({.stderr_text = "  Your workspace   is out of credits.\tAdd credits to continue.  "}));
  EXPECT_FALSE(usage_limit_evidence({.stderr_text = "your workspace is out of credits. add credits to continue."}));
  EXPECT_FALSE(usage_limit_evidence({.stderr_text = "Error: " + add}));
  // A sentence wrapped over two lines counts in the message.
  EXPECT_TRUE(evidence_of_message(
      "Your workspace is out of credits. Ask your workspace owner\nto refill in order to continue."));
  EXPECT_TRUE(_codex_usage_sentence(add));
  EXPECT_FALSE(_codex_usage_sentence(""));
}

TEST(ApierrorsUsageLimit, CleanupLinesAreRemovedFirst) {
  EXPECT_EQ(strip_cleanup_lines("a\nwrite_stdin failed: whatever usage limit\nb"), "a\nb");
  EXPECT_EQ(strip_cleanup_lines("Thread 7 was Not Found\nkept"), "kept");
  EXPECT_EQ(strip_cleanup_lines("unknown process id 12\n"), "");
  EXPECT_EQ(strip_cleanup_lines("thread pool busy\nnot found\n"), "thread pool busy\nnot found");
  EXPECT_EQ(strip_cleanup_lines("  \nfirst\n\nsecond\r\nwrite_stdin\n  "), "first\n\nsecond");
  EXPECT_EQ(strip_cleanup_lines(std::nullopt), "");
  EXPECT_EQ(strip_cleanup_lines("bad \xff byte"), "bad \uFFFD byte");
  // A workspace sentence on a cleanup line is gone before the test.
  EXPECT_FALSE(usage_limit_evidence(
      {.stderr_text = "write_stdin: Your workspace is out of credits. Add credits to continue."}));
}

TEST(ApierrorsUsageLimit, ResetTimes) {
  struct Case {
    std::string message;
    std::optional<std::string> reset_at;
  };
  const std::vector<Case> cases = {
      {"usage limit reached, resets at 5pm.", "5pm"},
      {"usage limit; resets at 9:30 am EST", "9:30 am EST"},
      {"usage limit. Resets At 2025-06-01T10:00:00Z", "2025-06-01T10:00:00Z"},
      {"usage limit, reset at 14:05 UTC+02:00", "14:05 UTC+02:00"},
      {"usage limit, resets at 5\tpm", "5 pm"},
      {"usage limit, resets at 12:00 PM gmt-0530!", "12:00 PM gmt-0530"},
      {"usage limit, resets at 2025-06-01 23:59:59 +0100", "2025-06-01 23:59:59 +0100"},
      {"usage limit, resets at 7:15 Pdt", "7:15 Pdt"},
      {"usage limit, resets at 08:00 AEDT", "08:00 AEDT"},
      {"usage limit, resets at 08:00 NZST (tomorrow)", "08:00 NZST"},
      // A zone that is none of the listed ones stays outside the capture.
      {"usage limit, resets at 08:00 XYZ", "08:00"},
      // Shorter forms are tried before giving up: a zone that would run on
      // into a letter is left out.
      {"usage limit, resets at 08:00 ESTX", "08:00"},
      {"usage limit, resets at 08:00ESTX", std::nullopt},
      {"usage limit, resets at 5", std::nullopt},
      {"usage limit, resets  at 5pm", std::nullopt},
      {"usage limit, presets at 5pm", std::nullopt},
      {"usage limit, resets at 25:00", std::nullopt},
      {"usage limit, resets at 13pm", std::nullopt},
      {"usage limit, resets at 10:00:", std::nullopt},
      {"usage limit, resets at 9:30am resets at 10pm", "9:30am"},
  };
  for (const auto& c : cases) {
    auto evidence = evidence_of_message(c.message);
    ASSERT_TRUE(evidence) << c.message;
    EXPECT_EQ(evidence->reset_at, c.reset_at) << c.message;
  }
}

TEST(ApierrorsUsageLimit, MessageResetTimeWinsOverStandardError) {
  EXPECT_EQ(usage_limit_evidence({.message = "usage limit, resets at 3pm", .stderr_text = "resets at 4pm"}),
            UsageLimit{"3pm"});
  EXPECT_EQ(usage_limit_evidence({.code = "usage_limit", .message = "", .stderr_text = "x\nresets at 4pm"}),
            UsageLimit{"4pm"});
  // The reset time of a cleanup line is not taken.
  EXPECT_EQ(usage_limit_evidence({.code = "usage_limit", .stderr_text = "thread 3 not found, resets at 4pm"}),
            UsageLimit{});
  EXPECT_EQ(_reset_at({std::nullopt, "resets at 1am"}), "1am");
  EXPECT_EQ(_reset_at({"nothing", std::nullopt}), std::nullopt);
}

TEST(ApierrorsUsageLimit, RepliesPerHarness) {
  const UsageLimit none{};
  const UsageLimit at3{"3pm"};
  EXPECT_EQ(usage_limit_reply("claude", none), CLAUDE_USAGE_LIMIT);
  EXPECT_EQ(CLAUDE_USAGE_LIMIT, USAGE_LIMIT_MESSAGE);
  EXPECT_EQ(usage_limit_reply("claude", UsageLimit{""}),
            "📉 The Claude subscription's usage limit was reached. It resets on a rolling window — try again later.");
  EXPECT_EQ(usage_limit_reply("claude", at3),
            "📉 The Claude subscription's usage limit was reached. It resets at 3pm. Try again later.");
  EXPECT_EQ(usage_limit_reply("grok", none), "📉 The Grok usage limit was reached. Try again after the limit resets.");
  EXPECT_EQ(usage_limit_reply("grok", at3),
            "📉 The Grok usage limit was reached. Try again after the limit resets. It resets at 3pm.");
  EXPECT_EQ(usage_limit_reply("opencode", none),
            "📉 The OpenCode turn stopped because the usage limit was reached. Wait for the plan limit to reset, or "
            "/harness claude to continue now.");
  EXPECT_EQ(usage_limit_reply("opencode", at3),
            "📉 The OpenCode turn stopped because the usage limit was reached. It resets at 3pm. Wait for the plan "
            "limit to reset, or /harness claude to continue now.");
  EXPECT_EQ(usage_limit_reply("orv", none),
            "The ORV turn stopped because the usage limit was reached. Try again after the limit resets.");
  EXPECT_EQ(usage_limit_reply("orv", at3),
            "The ORV turn stopped because the usage limit was reached. Try again after the limit resets. It resets "
            "at 3pm.");
  // Other names, Codex with a capital among them, never show the reset time.
  EXPECT_EQ(usage_limit_reply("Codex", at3),
            "The Codex turn stopped because the usage limit was reached. Try again after the limit resets.");
  EXPECT_EQ(usage_limit_reply("gemini", at3, {.work = "not_started", .cleanup = true}),
            "The gemini turn stopped because the usage limit was reached. Try again after the limit resets.");
}

TEST(ApierrorsUsageLimit, CodexReplies) {
  EXPECT_EQ(usage_limit_reply("codex", UsageLimit{"5pm"}, {.work = "not_started"}),
            "The Codex turn stopped because the usage limit was reached. Ask the workspace owner to refill credits. "
            "It resets at 5pm. No automatic retry was made.");
  EXPECT_EQ(usage_limit_reply("codex", UsageLimit{}, {.cleanup = true}),
            "The Codex turn stopped because the usage limit was reached. Ask the workspace owner to refill credits. "
            "Work may have started. Completion is unverified. No automatic retry was made.\nA tool-session cleanup "
            "error was also recorded.");
  EXPECT_EQ(usage_limit_reply("codex", UsageLimit{}, {.work = "effectful"}),
            "The Codex turn stopped because the usage limit was reached. Ask the workspace owner to refill credits. "
            "Work may have started. Completion is unverified. No automatic retry was made.");
  EXPECT_EQ(usage_limit_reply("codex", UsageLimit{"9:30 am EST"}, {.work = "not_started", .cleanup = true}),
            "The Codex turn stopped because the usage limit was reached. Ask the workspace owner to refill credits. "
            "It resets at 9:30 am EST. No automatic retry was made.\nA tool-session cleanup error was also "
            "recorded.");
}

}  // namespace
}  // namespace vardeko::apierrors
