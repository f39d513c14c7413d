#include "platform/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace platform::json {
namespace {
using nlohmann::ordered_json;

TEST(JsonWriter, IndentedDocumentKeepsMemberOrderAndWritesEmptyContainersInline) {
  ordered_json doc = ordered_json::object();
  doc["z"] = 1;
  doc["a"] = ordered_json::array({1, 2, ordered_json::object()});
  doc["m"] = ordered_json::object();
  doc["e"] = ordered_json::array();
  EXPECT_EQ(dumps(doc, {.indent = 2, .trailing_newline = true}),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2,\n"
            "    {}\n"
            "  ],\n"
            "  \"m\": {},\n"
            "  \"e\": []\n"
            "}\n");
}

TEST(JsonWriter, SeparatorAndIndentChoices) {
  ordered_json doc = ordered_json::array({1, ordered_json::object({{"x", nullptr}, {"y", true}})});
  struct Case {
    WriteOptions options;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "[1, {\"x\": null, \"y\": true}]"},
      {{.item_separator = ",", .key_separator = ":"}, "[1,{\"x\":null,\"y\":true}]"},
      {{.indent = 0}, "[\n1,\n{\n\"x\": null,\n\"y\": true\n}\n]"},
      // A separator with a trailing blank keeps it before the line break.
      {{.indent = 2, .item_separator = ", "}, "[\n  1, \n  {\n    \"x\": null, \n    \"y\": true\n  }\n]"},
      {{.trailing_newline = true}, "[1, {\"x\": null, \"y\": true}]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(dumps(doc, c.options), c.expected);
}

TEST(JsonWriter, AsciiEscapingMatchesPythonsEnsureAscii) {
  ordered_json doc = ordered_json::object(
      {{"\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80\x7F\x01\"\\/\b\f\n\r\t"}});
  EXPECT_EQ(dumps(doc), R"({"\u00e9": "\u65e5\u672c\ud83d\ude00\u007f\u0001\"\\/\b\f\n\r\t"})");
}

TEST(JsonWriter, WithoutAsciiEscapingUtf8IsWrittenAsIsAndControlsStillEscaped) {
  ordered_json doc = ordered_json::object({{"\xC3\xA9", "\xE6\x97\xA5\xF0\x9F\x98\x80\x7F\x01\""}});
  EXPECT_EQ(dumps(doc, {.ensure_ascii = false}),
            "{\"\xC3\xA9\": \"\xE6\x97\xA5\xF0\x9F\x98\x80\x7F\\u0001\\\"\"}");
}

TEST(JsonWriter, NumbersAreSpelledTheWayPythonSpellsThem) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {1e22, "1e+22"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {2.5e-300, "2.5e-300"},
      {3.14, "3.14"},
      {12345.678, "12345.678"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(format_double(value), expected) << value;
    EXPECT_EQ(dumps(ordered_json(value)), expected);
  }
  EXPECT_EQ(dumps(ordered_json(-42)), "-42");
  EXPECT_EQ(dumps(ordered_json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(dumps(ordered_json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

TEST(JsonWriter, PlainJsonIsWrittenToo) {
  nlohmann::json doc = {{"b", 1}, {"a", false}};
  EXPECT_EQ(dumps(doc), "{\"a\": false, \"b\": 1}");  // nlohmann::json orders its own keys
}

TEST(JsonWriter, RefusesWhatCannotBeWritten) {
  EXPECT_THROW(dumps(ordered_json("bad \xFF byte")), JsonWriteError);
  EXPECT_THROW(dumps(ordered_json::object({{"\xC0\x80", 1}})), JsonWriteError);
  EXPECT_THROW(dumps(ordered_json::binary({1, 2})), JsonWriteError);
  EXPECT_THROW(dumps(ordered_json(1), {.indent = -1}), JsonWriteError);
}

}  // namespace
}  // namespace platform::json

namespace platform::json {
namespace {

TEST(JsonWriterSortKeys, SortsEveryDepthByCodePoint) {
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(
      R"({"b": 1, "a": {"z": [{"y": 1, "x": 2}], "\u00e9": 0, "e": 0}, "B": null})");
  EXPECT_EQ(dumps(value, {.sort_keys = true}),
            R"({"B": null, "a": {"e": 0, "z": [{"x": 2, "y": 1}], "\u00e9": 0}, "b": 1})");
  EXPECT_EQ(dumps(value), R"({"b": 1, "a": {"z": [{"y": 1, "x": 2}], "\u00e9": 0, "e": 0}, "B": null})")
      << "without the option the value's own order stands";
}

}  // namespace
}  // namespace platform::json
