#include "vardeko/apierrors/signatures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vardeko::apierrors {
namespace {

struct Case {
  std::string text;
  std::optional<std::string> reply;
};

TEST(ApierrorsSignatures, RepliesAreFixedTexts) {
  EXPECT_EQ(CONTEXT_WINDOW_MESSAGE,
            "📏 The conversation is too long for the model's context window. Start a fresh thread with /new (or send a "
            "shorter message).");
  EXPECT_EQ(harness_key_message(),
            "🔑 The Vardeko harness has no API key on this Mac. Mint one at https://tarnix.app/account, then add it "
            "with `vardeko lane set-key`.");
  EXPECT_EQ(IMAGE_HISTORY_MESSAGE,
            "⚠️ Codex rejected the saved image history. I did not retry this turn. Conversation recovery could not "
            "complete. `/new` starts a fresh conversation and loses this chat context.");
  EXPECT_EQ(CODEX_TOO_OLD_MESSAGE,
            "⬆️ The Codex CLI on this Mac is too old for that model. Upgrade Codex (`npm i -g @openai/codex@latest`), "
            "or pick another model with /harness codex <model>.");
  EXPECT_EQ(OVERLOADED_MESSAGE, "🌩️ Anthropic is overloaded right now (a temporary capacity blip). Resend in a minute.");
  EXPECT_EQ(RATE_LIMIT_MESSAGE, "🚦 Hit the Anthropic API rate limit. Wait a minute or two, then resend.");
  EXPECT_EQ(USAGE_LIMIT_MESSAGE,
            "📉 The Claude subscription's usage limit was reached. It resets on a rolling window — try again later.");
  EXPECT_EQ(CREDIT_MESSAGE, "💳 API credit/quota issue — the account balance or plan limit needs attention.");
  EXPECT_EQ(MAX_TURNS_MESSAGE, "🔁 The agent hit its max-turns limit on this turn. Try a more specific ask, or /new.");
  EXPECT_EQ(AUTHENTICATION_MESSAGE,
            "🔑 Authentication with the API failed. Check the provider's credentials and try again.");
  EXPECT_EQ(TIMEOUT_MESSAGE, "⏱️ The API request timed out. Try again.");
  EXPECT_EQ(NETWORK_MESSAGE, "📡 A network error reaching the API. Check connectivity and resend.");
  EXPECT_EQ(SERVER_ERROR_MESSAGE, "🛠️ The API returned a server error (usually transient). Resend shortly.");
}

TEST(ApierrorsSignatures, ClassifyTable) {
  const std::string image_history =
      "input_image image_url normalization error: expected an inline base64 image data URL; "
      "url must be a base64 data url";
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"something odd happened", std::nullopt},
      {"This model requires a newer version of Codex.", std::string(CODEX_TOO_OLD_MESSAGE)},
      {"API Error: OVERLOADED", std::string(OVERLOADED_MESSAGE)},
      {"HTTP 529", std::string(OVERLOADED_MESSAGE)},
      // The earlier row wins.
      {"429 and then overloaded", std::string(OVERLOADED_MESSAGE)},
      {"status 429", std::string(RATE_LIMIT_MESSAGE)},
      {"used 14290 tokens", std::string(RATE_LIMIT_MESSAGE)},
      {"Too Many Requests", std::string(RATE_LIMIT_MESSAGE)},
      // Replies do not depend on the harness that failed.
      {"codex: stream error: rate limit exceeded", std::string(RATE_LIMIT_MESSAGE)},
      {"Claude AI usage limit reached|1717", std::string(USAGE_LIMIT_MESSAGE)},
      {"Your limit resets at 5pm", std::string(USAGE_LIMIT_MESSAGE)},
      {"the five-hour window", std::string(USAGE_LIMIT_MESSAGE)},
      {"Credit balance is too low", std::string(CREDIT_MESSAGE)},
      {"402 Payment Required", std::string(CREDIT_MESSAGE)},
      {"prompt is too long: 210000 tokens > 200000 maximum", std::string(CONTEXT_WINDOW_MESSAGE)},
      {"prompt is too long, quota", std::string(CREDIT_MESSAGE)},
      {"input exceeds the maximum context length", std::string(CONTEXT_WINDOW_MESSAGE)},
      {"error_max_turns", std::string(MAX_TURNS_MESSAGE)},
      {"session expired", std::string(AUTHENTICATION_MESSAGE)},
      {"Invalid x-api-key", std::string(AUTHENTICATION_MESSAGE)},
      {"Please run /login", std::string(AUTHENTICATION_MESSAGE)},
      {"request timed out", std::string(TIMEOUT_MESSAGE)},
      {"ETIMEDOUT", std::string(TIMEOUT_MESSAGE)},
      {"read ECONNRESET", std::string(NETWORK_MESSAGE)},
      {"getaddrinfo failed", std::string(NETWORK_MESSAGE)},
      {"HTTP 502 Bad Gateway", std::string(SERVER_ERROR_MESSAGE)},
      {"Service Unavailable", std::string(SERVER_ERROR_MESSAGE)},
      // The harness key is asked about before the table.
      {"VADAVURU_API_KEY is not set (401)", harness_key_message()},
      {"No usable credential for provider vadavuru", harness_key_message()},
      // All three image-history phrases win over everything, "too long" too.
      {image_history + " (too long)", std::string(IMAGE_HISTORY_MESSAGE)},
      // Two of them are not enough; the later steps decide.
      {"input_image image_url normalization error, inline base64 image data url, too long",
       std::string(CONTEXT_WINDOW_MESSAGE)},
      // Capital I with a dot is not an "i": the needle "timed out" stays unmatched.
      {"T\u0130MED OUT", std::nullopt},
      // Invalid bytes never break the test.
      {"\xff\xfe overloaded \xc3", std::string(OVERLOADED_MESSAGE)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.text), c.reply) << c.text;
  }
  EXPECT_EQ(classify(std::nullopt), std::nullopt);
}

TEST(ApierrorsSignatures, ContextOverflowIsExactlyTheOverflowReply) {
  EXPECT_FALSE(is_context_overflow(""));
  EXPECT_FALSE(is_context_overflow(std::nullopt));
  EXPECT_TRUE(is_context_overflow("Prompt is too long"));
  EXPECT_TRUE(is_context_overflow("context_length_exceeded"));
  EXPECT_FALSE(is_context_overflow("prompt is too long; quota"));
  EXPECT_FALSE(is_context_overflow("overloaded: too many tokens"));
  EXPECT_FALSE(is_context_overflow("vadavuru_api_key too long"));
  EXPECT_FALSE(is_context_overflow("timed out"));
}

TEST(ApierrorsSignatures, RowSixIsTheContextWindowTable) {
  EXPECT_EQ(SIGNATURES[5].reply, CONTEXT_WINDOW_MESSAGE);
  EXPECT_EQ(SIGNATURES[5].needles.data(), CONTEXT_WINDOW_NEEDLES.data());
  EXPECT_EQ(SIGNATURES[3].reply, USAGE_LIMIT_MESSAGE);
}

}  // namespace
}  // namespace vardeko::apierrors
