#include "vardeko/agent/stream_redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vardeko::agent {
namespace {

struct Case {
  std::string in;
  std::string out;
};

// 40 characters with upper- and lower-case letters and two digits.
const std::string RANDOM40 = "A" + std::string(37, 'b') + "12";

TEST(RedactSecrets, TheSixRulesByExample) {
  const std::vector<Case> cases{
      {"", ""},
      {"nothing secret here", "nothing secret here"},
      // Secret fields: name and separator kept, value masked up to white space, comma or semicolon.
      {"api_key=abc123 rest", "api_key=<redacted> rest"},
      {"API-KEY: xyz,next", "API-KEY: <redacted>,next"},
      {"password = hunter2; ok", "password = <redacted>; ok"},
      {"export GITHUB_TOKEN=ghp_abc", "export GITHUB_TOKEN=<redacted>"},
      {"passcode:1234", "passcode:<redacted>"},
      {"client_secret=s3cr3t", "client_secret=<redacted>"},
      {"ApiKey=val", "ApiKey=<redacted>"},
      {"max_tokens=4096", "max_tokens=<redacted>"},
      {"author: Jane Doe", "author: <redacted> Doe"},
      {"OAuthClient=web", "OAuthClient=<redacted>"},
      // Telegram bot tokens: 6 or more digits, a colon, 20 or more token characters.
      {"bot 123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw0 ok", "bot <redacted-token> ok"},
      {"id 12345:ABCDEFGHIJKLMNOPQRSTUVWXYZ ok", "id 12345:ABCDEFGHIJKLMNOPQRSTUVWXYZ ok"},
      {"123456:short", "123456:short"},
      // Bearer tokens: the word and its white space kept.
      {"bearer abcdefghijklmnop", "bearer <redacted>"},
      {"BEARER  abc.def_ghi~jkl+mn/o=", "BEARER  <redacted>"},
      {"bearer abcdefghijklmno", "bearer abcdefghijklmno"},
      // An authorization header loses both the token and the word Bearer.
      {"Authorization: Bearer abcdefghijklmnopqrstu", "Authorization: <redacted> <redacted>"},
      // A field whose value was a key: the field rule runs first.
      {"OPENAI_API_KEY=sk-abcdefghijklmnopqrstuvwx", "OPENAI_API_KEY=<redacted>"},
      {"bot_token=123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw0", "bot_token=<redacted>"},
      // Provider keys.
      {"key sk-ant-api03-abcdefgh done", "key <redacted-key> done"},
      {"key sk-ant-abcdefgh done", "key <redacted-key> done"},
      {"key sk-abcdefghij0123456789 done", "key <redacted-key> done"},
      {"key sk-short done", "key sk-short done"},
      {"key sk-ant-abc done", "key sk-ant-abc done"},
      // URL queries.
      {"see https://example.com/a/b?q=1&page=2 end", "see https://example.com/a/b?<redacted> end"},
      {"see https://example.com/path?token=abc&x=1 now", "see https://example.com/path?<redacted> now"},
      {"see http://example.com/a/b end", "see http://example.com/a/b end"},
      {"HTTPS://example.com/?q=1", "HTTPS://example.com/?q=1"},
      // Long random-looking runs.
      {"da39a3ee5e6b4b0d3255bfef95601890afd80709", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"id " + RANDOM40 + " end", "id <redacted-secret> end"},
      {"id A" + std::string(38, 'b') + "1 end", "id A" + std::string(38, 'b') + "1 end"},
      {RANDOM40 + std::string(25, 'c'), RANDOM40 + std::string(25, 'c')},
      {"A" + std::string(61, 'b') + "12", "<redacted-secret>"},
      {"/" + RANDOM40, "/" + RANDOM40},
      {"x=" + RANDOM40, "x=" + RANDOM40},
      {"+" + RANDOM40, "+" + RANDOM40},
      {"file." + RANDOM40, "file.<redacted-secret>"},
      // The hyphen belongs to the run, so the run starts at the "a".
      {"a-" + RANDOM40, "<redacted-secret>"},
      {"\u00e9" + RANDOM40, "\u00e9<redacted-secret>"},
  };
  for (const auto& c : cases) EXPECT_EQ(_redact_secrets(c.in), c.out) << c.in;
}

TEST(RedactSecrets, MaskingTwiceChangesNothingMore) {
  for (std::string text : {"Authorization: Bearer abcdefghijklmnopqrstu", "api_key=1 https://x.io/p?a=b",
                           "bot 123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw0"}) {
    std::string once = _redact_secrets(text);
    EXPECT_EQ(_redact_secrets(once), once) << text;
  }
}

TEST(LooksRandom, UpperLowerAndTwoDigits) {
  EXPECT_TRUE(_looks_random("aB12"));
  EXPECT_TRUE(_looks_random("x_Y-9z9"));
  EXPECT_FALSE(_looks_random("ab12"));
  EXPECT_FALSE(_looks_random("AB12"));
  EXPECT_FALSE(_looks_random("aB1"));
  EXPECT_FALSE(_looks_random("aB__--"));
  EXPECT_FALSE(_looks_random(""));
}

TEST(ShortenUserPaths, HomePathsAndCredentialStores) {
  const std::vector<Case> cases{
      {"", ""},
      {"read /Users/alice/project/src/main.cpp now", "read ~/project/src/main.cpp now"},
      {"/Users/alice/.ssh/id_rsa", "<redacted-path>"},
      {"/Users/alice/.SSH/config", "<redacted-path>"},
      {"/Users/alice/.aws/config", "<redacted-path>"},
      {"/Users/alice/keys/id_rsa", "<redacted-path>"},
      {"/Users/alice/.config/gh/token.json", "<redacted-path>"},
      {"/Users/alice/Library/CREDENTIALS", "<redacted-path>"},
      {"/Users/alice/docs/credentials.txt", "~/docs/credentials.txt"},
      {"/Users/alice/work/vardeko/packages/tui/internal/app/model.go", "\u2026/internal/app/model.go"},
      {"/Users/alice/" + std::string(30, 'a') + "/" + std::string(30, 'b'),
       "~/" + std::string(30, 'a') + "/" + std::string(30, 'b')},
      {"/Users/alice/work/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r", "~/work/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r"},
      {"/Users/alice/work/segment/segment/segment/segment/segment/segment/file.txt",
       "\u2026/segment/segment/file.txt"},
      {"x/Users/alice/a", "x/Users/alice/a"},
      {"./Users/alice/a", "./Users/alice/a"},
      {"-/Users/alice/a", "-/Users/alice/a"},
      {"\u00e9/Users/alice/a", "\u00e9/Users/alice/a"},
      {"(see /Users/alice/notes.txt)", "(see ~/notes.txt)"},
      {"'/Users/bob/x.txt' and \"/Users/bob/y\" and `/Users/bob/z`", "'~/x.txt' and \"~/y\" and `~/z`"},
      {"/Users/alice", "/Users/alice"},
      {"/users/alice/a", "/users/alice/a"},
      {"/home/alice/a", "/home/alice/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(_shorten_user_paths(c.in), c.out) << c.in;
}

TEST(RedactRelayText, SecretsFirstThenPaths) {
  EXPECT_EQ(_redact_relay_text(""), "");
  EXPECT_EQ(_redact_relay_text("cat /Users/alice/.netrc api_key=1"), "cat <redacted-path> api_key=<redacted>");
  EXPECT_EQ(_redact_relay_text("cat /Users/alice/notes password=/Users/alice/x"), "cat ~/notes password=<redacted>");
  EXPECT_EQ(_redact_relay_text("token=/Users/alice/x"), "token=<redacted>");
}

}  // namespace
}  // namespace vardeko::agent
