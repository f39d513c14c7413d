#include "vardeko/apierrors/sign_in.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/utf8.hpp"

namespace vardeko::apierrors {
namespace {

TEST(ApierrorsSeatRefusal, FixedTexts) {
  EXPECT_EQ(MACHINE_TOKEN_MESSAGE,
            "🔑 That node's files are on another of your Macs, and this bridge is signed in with a machine token — "
            "which is not allowed to open a session on your own files (deliberately). Sign in on this Mac, then try "
            "again.");
  EXPECT_EQ(SEAT_REPLY_PREFIX, "⚠️ ");
}

TEST(ApierrorsSeatRefusal, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> reply;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"nothing about seats here", std::nullopt},
      // The refusal line is found past unrelated output.
      {"starting session\nThe Mac 'studio' may be asleep or offline.\n",
       "⚠️ The Mac 'studio' may be asleep or offline."},
      // The tool's own prefix is cut off...
      {"tarnix open-session: node 'docs' isn't connected right now", "⚠️ node 'docs' isn't connected right now"},
      {"  wrengal seat:   No shared node matches 'x'  ", "⚠️ No shared node matches 'x'"},
      // ...but only in the tool's lower-case name.
      {"Tarnix open-session: node 'docs' isn't connected right now",
       "⚠️ Tarnix open-session: node 'docs' isn't connected right now"},
      // Needles ignore case.
      {"The seat Could Not Be Reached", "⚠️ The seat Could Not Be Reached"},
      // Only the first refusal line counts.
      {"a\r\nseat did not answer\r\nseat is shared in local mode", "⚠️ seat did not answer"},
      // The machine token wins, wherever it stands.
      {"seat could not be reached\nerror: MACHINE_TOKEN_FORBIDDEN", std::string(MACHINE_TOKEN_MESSAGE)},
      {"a machine token cannot open a session here", std::string(MACHINE_TOKEN_MESSAGE)},
      // A stray byte is shown as U+FFFD and does not keep the prefix on.
      {"tarnix seat: node \xff did not answer", "⚠️ node \uFFFD did not answer"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_seat_refusal(c.text), c.reply) << c.text;
  EXPECT_EQ(classify_seat_refusal(std::nullopt), std::nullopt);
}

TEST(ApierrorsSeatRefusal, DetailIsSanitisedAndCut) {
  std::string token(40, 'k');
  std::string words;
  for (int i = 0; i < 100; ++i) words += "word ";
  auto reply = classify_seat_refusal("tarnix open: /Users/rir/work could not be reached with " + token +
                                     std::string(30, ' ') + "\t" + words);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->rfind("⚠️ ", 0), 0u);
  std::string detail = reply->substr(std::string("⚠️ ").size());
  EXPECT_EQ(platform::utf8::length(detail), 220u);
  EXPECT_EQ(detail.rfind("<path> could not be reached with <redacted> word word ", 0), 0u) << detail;
  EXPECT_EQ(detail.find("rir"), std::string::npos);
}

TEST(ApierrorsImageHistory, NeedsAllThreePhrases) {
  EXPECT_FALSE(is_codex_image_history_error(std::nullopt));
  EXPECT_FALSE(is_codex_image_history_error(""));
  const std::string two = "Input_Image image_url normalization error\nMust be a base64 data URL";
  EXPECT_FALSE(is_codex_image_history_error(two));
  EXPECT_TRUE(is_codex_image_history_error("INLINE BASE64 IMAGE DATA URL\n" + two));
  EXPECT_TRUE(is_codex_image_history_error(two + "; inline base64 image data url"));
}

TEST(ApierrorsSignIn, FixedTexts) {
  EXPECT_EQ(GENERIC_SIGN_IN_MESSAGE,
            "🔑 Sign-in failed.\n\nCheck the selected harness's sign-in credentials. Then resend your message.");
  EXPECT_EQ(*classify_sign_in("Not logged in", "claude"),
            "🔑 Claude sign-in failed.\n\nSend /login to sign in again. Then resend your message.");
  EXPECT_EQ(*classify_sign_in("Not logged in", "codex"),
            "🔑 Codex sign-in failed.\n\nSend /login to sign in again. Then resend your message.");
  EXPECT_EQ(*classify_sign_in("Not logged in", "grok"),
            "🔑 Grok sign-in failed.\n\nSend /login to sign in again. Then resend your message.");
}

TEST(ApierrorsSignIn, Table) {
  const std::string claude = "🔑 Claude sign-in failed.\n\nSend /login to sign in again. Then resend your message.";
  const std::string codex = "🔑 Codex sign-in failed.\n\nSend /login to sign in again. Then resend your message.";
  const std::string generic(GENERIC_SIGN_IN_MESSAGE);
  struct Case {
    std::string text;
    std::string harness;
    std::optional<std::string> reply;
  };
  const std::vector<Case> cases = {
      {"", "claude", std::nullopt},
      {"not logged in", "opencode", std::nullopt},
      {"Not logged in · Please run /login", "claude", claude},
      {"not logged in; api key missing", "claude", std::nullopt},
      {"x-api-key rejected: session expired", "claude", std::nullopt},
      {"Your session has expired", "claude", claude},
      {"Your session has expired", "orv", generic},
      {"Your session has expired", "Claude", generic},
      {"Refresh token has been revoked", "codex", codex},
      {"please run codex login", "codex", codex},
      // The OAuth alternatives.
      {"error: expired oauth token", "codex", codex},
      {"The OAuth access token has been REVOKED.", "claude", claude},
      {"oauth refresh token was invalidated", "claude", claude},
      {"OAuth sign-in has failed", "grok", "🔑 Grok sign-in failed.\n\nSend /login to sign in again. Then resend "
                                           "your message."},
      {"oauth login failed", "orv", generic},
      {"Failed to refresh the OAuth token", "claude", claude},
      {"failed to sign in using oauth", "claude", claude},
      // Words broken over two lines, or without a failure word, do not count.
      {"The OAuth access token has been\nrevoked", "claude", std::nullopt},
      {"using oauth token for the request", "claude", std::nullopt},
      // Word boundaries hold: "preexpired" is no "expired".
      {"preexpired oauth token", "claude", std::nullopt},
      {"unauthorized", "claude", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_sign_in(c.text, c.harness), c.reply) << c.text << " / " << c.harness;
  EXPECT_EQ(classify_sign_in(std::nullopt, "claude"), std::nullopt);
}

}  // namespace
}  // namespace vardeko::apierrors
