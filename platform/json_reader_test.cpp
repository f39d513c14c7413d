#include "platform/json_reader.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json_writer.hpp"

namespace platform::json {
namespace {
using nlohmann::ordered_json;
using Kind = JsonReadError::Kind;

std::optional<Kind> failure(std::string_view text, const ReadOptions& options = {}) {
  try {
    loads(text, options);
    return std::nullopt;
  } catch (const JsonReadError& error) {
    return error.kind();
  }
}

TEST(JsonReader, KeepsIntegersFractionsAndBooleansApart) {
  ordered_json doc = loads(R"({"i": 2, "n": -7, "f": 2.0, "e": 1e3, "t": true, "z": 0, "m": -0,
                               "big": 18446744073709551615, "small": -9223372036854775808})");
  EXPECT_TRUE(doc["i"].is_number_integer());
  EXPECT_TRUE(doc["n"].is_number_integer());
  EXPECT_EQ(doc["n"].get<long long>(), -7);
  EXPECT_TRUE(doc["f"].is_number_float());
  EXPECT_TRUE(doc["e"].is_number_float());
  EXPECT_TRUE(doc["t"].is_boolean());
  EXPECT_FALSE(doc["t"].is_number());
  EXPECT_TRUE(doc["z"].is_number_integer());
  EXPECT_TRUE(doc["m"].is_number_integer());
  EXPECT_TRUE(doc["big"].is_number_unsigned());
  EXPECT_EQ(doc["big"].get<unsigned long long>(), 18446744073709551615ULL);
  EXPECT_EQ(doc["small"].get<long long>(), std::numeric_limits<long long>::min());
}

TEST(JsonReader, KeepsMemberOrderAndReadsBackWhatTheWriterWrote) {
  ordered_json doc = loads(R"({"z": {"b": [1, "\u00eb", null], "a": {}}, "a": []})");
  EXPECT_EQ(dumps(doc), R"({"z": {"b": [1, "\u00eb", null], "a": {}}, "a": []})");
  EXPECT_EQ(doc["z"]["b"][1].get<std::string>(), "\xC3\xAB");
}

TEST(JsonReader, RefusesWhatIsNotExactlyOneJsonValue) {
  struct Case {
    std::string text;
    Kind kind;
  };
  const Case cases[] = {
      {"", Kind::syntax},
      {"   ", Kind::syntax},
      {"\xEF\xBB\xBF{}", Kind::syntax},  // byte-order mark
      {"{} {}", Kind::syntax},
      {"{}x", Kind::syntax},
      {"{\"a\": 1,}", Kind::syntax},
      {"[1, 2,]", Kind::syntax},
      {"{'a': 1}", Kind::syntax},
      {"{\"a\": NaN}", Kind::syntax},
      {"{\"a\": Infinity}", Kind::syntax},
      {"{\"a\": -Infinity}", Kind::syntax},
      {"{\"a\": 1} // note", Kind::syntax},
      {"{\"a\": 01}", Kind::syntax},
      {"{\"a\": \"\xC3\x28\"}", Kind::syntax},  // not UTF-8
      {"{\"a\": \"\xFF\"}", Kind::syntax},
      {"{\"a\": \"tab\there\"}", Kind::syntax},  // raw control character
      {std::string("{\"a\": 1}\0garbage", 16), Kind::syntax},  // a NUL byte is no end of the text
      {std::string("[1\0]", 4), Kind::syntax},
      {std::string("\0", 1), Kind::syntax},
      {"{\"a\": 1, \"a\": 1}", Kind::duplicate_key},
      {"{\"u\": {\"x\": {\"k\": 1, \"k\": 2}}}", Kind::duplicate_key},
      {"[{\"k\": 1}, {\"k\": 1, \"j\": 0, \"k\": 3}]", Kind::duplicate_key},
      {"{\"a\": 123456789012345678901234567890}", Kind::integer_range},
      {"[-9223372036854775809]", Kind::integer_range},
      {"[18446744073709551616]", Kind::integer_range},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.text), c.kind) << c.text;
  }
}

TEST(JsonReader, KeysThatDifferOnlyByEscapeAreTheSameKey) {
  EXPECT_EQ(failure(R"({"a": 1, "\u0061": 2})"), Kind::duplicate_key);
  EXPECT_EQ(failure(R"({"a": 1, "A": 2})"), std::nullopt);
}

TEST(JsonReader, BoundsNesting) {
  std::string deep_ok = std::string(10, '[') + std::string(10, ']');
  EXPECT_EQ(failure(deep_ok, {.max_depth = 10}), std::nullopt);
  std::string too_deep = std::string(11, '[') + std::string(11, ']');
  EXPECT_EQ(failure(too_deep, {.max_depth = 10}), Kind::too_deep);
  // Far deeper than the call stack could take, refused without a crash.
  std::string huge(1'000'000, '[');
  EXPECT_EQ(failure(huge), Kind::too_deep);
  std::string mixed;
  for (int i = 0; i < 600; ++i) mixed += "{\"k\": [";
  EXPECT_EQ(failure(mixed), Kind::too_deep);
}

TEST(JsonReader, ObjectBuilderSeesEveryObjectWithItsRepeats) {
  std::vector<std::vector<std::string>> seen;
  ReadOptions options{.object_builder = [&](Members&& members) {
    std::vector<std::string> keys;
    ordered_json object = ordered_json::object();
    for (auto& [key, value] : members) {
      keys.push_back(key);
      object[key] = std::move(value);  // last one wins here
    }
    seen.push_back(keys);
    return object;
  }};
  ordered_json doc = loads(R"({"b": {"x": 1, "x": 2}, "a": [{"y": 0}]})", options);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{"x", "x"}));  // innermost first
  EXPECT_EQ(seen[1], (std::vector<std::string>{"y"}));
  EXPECT_EQ(seen[2], (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(doc["b"]["x"], 2);
}

TEST(JsonReader, WhatTheObjectBuilderThrowsReachesTheCaller) {
  struct Refused : std::runtime_error {
    Refused() : std::runtime_error("refused") {}
  };
  ReadOptions options{.object_builder = [](Members&&) -> ordered_json { throw Refused(); }};
  EXPECT_THROW(loads("[1, {}]", options), Refused);
  EXPECT_NO_THROW(loads("[1, 2]", options));
}

TEST(JsonReader, ScalarsAtTheTopLevel) {
  EXPECT_EQ(loads(" 5 "), 5);
  EXPECT_EQ(loads("\"x\""), "x");
  EXPECT_TRUE(loads("null").is_null());
  EXPECT_TRUE(loads("false").is_boolean());
}

}  // namespace
}  // namespace platform::json
