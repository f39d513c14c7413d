#include "vardeko/apierrors/excerpt.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "platform/utf8.hpp"

namespace vardeko::apierrors {
namespace {

TEST(ApierrorsExcerpt, PickErrorLine) {
  struct Case {
    std::string text;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"\n  \n\t\n", ""},
      // The keyword order decides before the line order.
      {"hit the limit\nsome error here", "some error here"},
      {"first error\nsecond error", "first error"},
      {"alpha\n  beta  \n\n", "beta"},
      {"note\nSERVER OVERLOADED\nbye", "SERVER OVERLOADED"},
      // Keywords match inside words.
      {"one\nfile generated\ntwo", "file generated"},
      {"one\nwrote to stderror.log\nrate", "wrote to stderror.log"},
      {"a\u2028 b timed out \u2029c", "b timed out"},
  };
  for (const auto& c : cases) EXPECT_EQ(_pick_error_line(c.text), c.line) << c.text;
  EXPECT_EQ(_pick_error_line(std::nullopt), "");
}

TEST(ApierrorsExcerpt, FindMessageSearchesObjectsDepthFirst) {
  using json = nlohmann::ordered_json;
  EXPECT_EQ(_find_message(json::parse(R"({"error":{"message":"inner"},"message":"own"})")), "own");
  EXPECT_EQ(_find_message(json::parse(R"({"error":{"message":"inner"},"detail":{"message":"later"}})")), "inner");
  EXPECT_EQ(_find_message(json::parse(R"({"message":404,"detail":"  the detail "})")), "the detail");
  EXPECT_EQ(_find_message(json::parse(R"({"error_description":"desc","x":{"message":"m"}})")), "desc");
  EXPECT_EQ(_find_message(json::parse(R"({"message":"   "})")), std::nullopt);
  EXPECT_EQ(_find_message(json::parse(R"({"errors":[{"message":"in array"}]})")), std::nullopt);
  EXPECT_EQ(_find_message(json::parse(R"(["message"])")), std::nullopt);
  EXPECT_EQ(_find_message(json::parse(R"({"a":{"b":{"c":{"d":{"message":"deep"}}}}})")), "deep");
  EXPECT_EQ(_find_message(json::parse(R"({"a":{"b":{"c":{"d":{"e":{"message":"too deep"}}}}}})")), std::nullopt);
  EXPECT_EQ(_find_message(json::parse(R"({"message":"x"})"), 5), std::nullopt);
}

TEST(ApierrorsExcerpt, JsonErrorMessage) {
  EXPECT_EQ(_json_error_message("no brace"), std::nullopt);
  EXPECT_EQ(_json_error_message(R"(API Error: 500 {"error":{"message":"  Internal failure  "}})"),
            "Internal failure");
  // Text after the value: not one JSON value.
  EXPECT_EQ(_json_error_message(R"({"message":"m"} (retrying))"), std::nullopt);
  // The first brace opens no JSON, even with JSON later on.
  EXPECT_EQ(_json_error_message(R"(at {line 3} {"message":"m"})"), std::nullopt);
  // A repeated member keeps its last value.
  EXPECT_EQ(_json_error_message(R"({"message":"first","message":"second"})"), "second");
  // Nesting beyond what the reader takes counts as no message.
  std::string deep = "{\"a\":" + std::string(600, '[') + std::string(600, ']') + ",\"message\":\"m\"}";
  EXPECT_EQ(_json_error_message(deep), std::nullopt);
}

TEST(ApierrorsExcerpt, SanitizeExcerpt) {
  struct Case {
    std::string text;
    std::string excerpt;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"\n \n", ""},
      {"Request failed: {\"error\":{\"type\":\"x\",\"message\":\"  Overloaded  \"}}", "Overloaded"},
      {R"(oops {"message":"   ","code":1})", R"(oops {"message":" ","code":1})"},
      {R"(fail {"errors":[{"message":"hidden"}]})", R"(fail {"errors":[{"message":"hidden"}]})"},
      {R"(fail {"a":{"b":{"c":{"d":{"message":"four"}}}}})", "four"},
      {R"(fail {"a":{"b":{"c":{"d":{"e":{"message":"five"}}}}}})",
       R"(fail {"a":{"b":{"c":{"d":{"e":{"message":"five"}}}}}})"},
      {R"(error {"message":"m"} (see log))", R"(error {"message":"m"} (see log))"},
      // Paths end at a colon, white space or a quote; only a capital U counts.
      {"error: open /Users/rir/work: permission denied", "error: open <path>: permission denied"},
      {"error: open /users/rir/work: permission denied", "error: open /users/rir/work: permission denied"},
      {"error at /home/me/x.py and '/tmp/a b' and C:/var/log/x", "error at <path> and '<path> b' and C:<path>"},
      {"error in /private/etc/hosts\"quoted", "error in <path>\"quoted"},
      // Token-like runs of 24 and more.
      {"error key sk-abcdefghijklmnopqrstuvw", "error key <redacted>"},
      {"error key abcdefghijklmnopqrstuvw", "error key abcdefghijklmnopqrstuvw"},
      {"error Pneumonoultramicroscopicsilicovolcanoconiosis", "error <redacted>"},
      // A path marker is never taken for a token.
      {"error /Users/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/x", "error <path>"},
      {"error \t with   many\t\tspaces ", "error with many spaces"},
      // Invalid bytes stand as U+FFFD, never as broken text.
      {"error \xff\xfe here", "error \uFFFD\uFFFD here"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_excerpt(c.text), c.excerpt) << c.text;
  EXPECT_EQ(sanitize_excerpt(std::nullopt), "");
}

TEST(ApierrorsExcerpt, CutCountsCharactersWithoutMarker) {
  EXPECT_EQ(sanitize_excerpt("abcd efgh ijkl", 10), "abcd efgh ");
  EXPECT_EQ(sanitize_excerpt("ääää öööö üüüü", 10), "ääää öööö ");
  EXPECT_EQ(sanitize_excerpt("error key " + std::string(30, 'z'), 14), "error key <red");
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "løng ";
  std::string cut = sanitize_excerpt(long_text);
  EXPECT_EQ(platform::utf8::length(cut), DEFAULT_EXCERPT_LIMIT);
  // 44 whole words and their spaces: the cut may end in a space.
  EXPECT_EQ(cut.substr(cut.size() - 6), "løng ");
  EXPECT_EQ(sanitize_excerpt("short", 220), "short");
}

}  // namespace
}  // namespace vardeko::apierrors
