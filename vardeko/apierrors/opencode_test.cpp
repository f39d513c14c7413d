#include "vardeko/apierrors/opencode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vardeko/apierrors/provider.hpp"
#include "vardeko/apierrors/signatures.hpp"

namespace vardeko::apierrors {
namespace {

TEST(ApierrorsOpencode, ErrorDigest) {
  struct Case {
    std::string text;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"timestamp=1 level=ERROR service=llm message=\"stream failed\" cause=\"socket closed early\"\n"
       "timestamp=2 level=INFO message=\"retrying\"\n",
       "stream failed\nsocket closed early"},
      // The empty value is dropped.
      {"level=Error error.error=\"APICallError\" message=\"\"", "APICallError"},
      {"LEVEL=ERROR message=\"same\"\nlevel=error message=\"same\"\nlevel=errors message=\"same\"",
       "same\nsame\nsame"},
      {"level=info message=\"not an error line\"", ""},
      {"level=error but no field", ""},
      // Keys that end in a field name count; other letter cases do not.
      {"level=ERROR error.message=\"a\" data.cause=\"b\" Message=\"c\"", "a\nb"},
      // A value ends at the first quote, escaped or not.
      {R"(level=ERROR message="say \"hi\"")", "say \\"},
      {"x\r\nlevel=ERROR cause=\"one\"\u2028level=ERROR cause=\"two\"", "one\ntwo"},
  };
  for (const auto& c : cases) EXPECT_EQ(opencode_error_digest(c.text), c.digest) << c.text;
  EXPECT_EQ(opencode_error_digest(std::nullopt), "");
}

TEST(ApierrorsOpencode, StripLogLines) {
  struct Case {
    std::string text;
    std::string stripped;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"timestamp=1 level=WARN message=\"m\"\nkept", "kept"},
      {"timestamp=1 level=WARNING message=\"m\"", "timestamp=1 level=WARNING message=\"m\""},
      {"timestamp=1 level=warn message=\"m\"", "timestamp=1 level=warn message=\"m\""},
      {"timestamp=1 loglevel=INFO m", "timestamp=1 loglevel=INFO m"},
      {"timestamp=1 log.level=INFO m", ""},
      {"level=INFO without a time", "level=INFO without a time"},
      {"AI_APICallError: provider failed\n\ntimestamp=3 level=DEBUG x\n",
       "AI_APICallError: provider failed\n"},
      {"a\r\nb\rc\n", "a\nb\nc"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_log_lines(c.text), c.stripped) << c.text;
  EXPECT_EQ(strip_log_lines(std::nullopt), "");
}

TEST(ApierrorsOpencode, Classify) {
  const std::string usage_reply =
      "📉 The GLM plan's usage limit was reached — it resets at 2025-06-01 14:00. Wait it out, or /harness claude "
      "to continue now.";
  struct Case {
    std::string raw;
    OpencodeClassification result;
  };
  const std::string info_only = "timestamp=1 level=INFO message=\"a\"\ntimestamp=2 level=INFO message=\"b\"";
  const std::vector<Case> cases = {
      {"", {std::nullopt, ""}},
      // Nothing left after stripping: the basis is the input itself.
      {info_only, {std::nullopt, info_only}},
      {"timestamp=1 level=ERROR message=\"Rate limit exceeded (429), resets at 2025-06-01 14:00\"",
       {usage_reply, "Rate limit exceeded (429), resets at 2025-06-01 14:00"}},
      // The marker is only in the whole text, not in the digest.
      {"timestamp=1 level=ERROR message=\"stream error\"", {std::string(PROVIDER_GENERIC), "stream error"}},
      // A shared reply that names Anthropic does not fit opencode.
      {"overloaded_error", {std::string(PROVIDER_GENERIC), "overloaded_error"}},
      {"usage_limit hit", {std::string(PROVIDER_GENERIC), "usage_limit hit"}},
      // Other shared replies stand.
      {"request timed out\n", {std::string(TIMEOUT_MESSAGE), "request timed out"}},
      {"level=ERROR message=\"prompt is too long\"", {std::string(CONTEXT_WINDOW_MESSAGE), "prompt is too long"}},
      // The provider table is tried before the shared one.
      {"quota exceeded, overloaded", {std::string(PROVIDER_CREDIT_MESSAGE), "quota exceeded, overloaded"}},
      {"401 Unauthorized", {std::string(PROVIDER_AUTH_MESSAGE), "401 Unauthorized"}},
      // Log noise is stripped before the shared table sees the text.
      {"timestamp=1 level=INFO message=\"connection reset\"\nsomething odd", {std::nullopt, "something odd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_opencode(c.raw), c.result) << c.raw;
  EXPECT_EQ(classify_opencode(std::nullopt), (OpencodeClassification{std::nullopt, ""}));
}

}  // namespace
}  // namespace vardeko::apierrors
