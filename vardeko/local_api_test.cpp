#include "vardeko/local_api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"

namespace vardeko::local_api {
namespace {
using testing_support::error_of;
using Json = nlohmann::ordered_json;

struct Case {
  std::optional<std::string> value;
  std::optional<std::string> expected;
};

TEST(LocalApiBase, GivesNoneForTheCloudAndCanonicalLoopbackBases) {
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   \t", std::nullopt},
      {"/", std::nullopt},
      {"///", std::nullopt},
      {"https://api.telegram.org", std::nullopt},
      {"  https://api.telegram.org//  ", std::nullopt},
      {"\u00a0https://api.telegram.org/\u2003", std::nullopt},  // Unicode white space is trimmed too
      {" http://localhost:8081/// ", "http://localhost:8081"},
      {"http://localhost:08081", "http://localhost:8081"},
      {"http://127.0.0.1:00080/", "http://127.0.0.1:80"},
      {"http://127.0.0.1:65535", "http://127.0.0.1:65535"},
      {"http://localhost:1", "http://localhost:1"},
  };
  for (const Case& c : cases) {
    auto value = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    EXPECT_EQ(normalize_api_base(value), c.expected) << c.value.value_or("<none>");
  }
}

TEST(LocalApiBase, ACanonicalBaseNormalisesToItself) {
  for (std::string base : {"http://localhost:8081", "http://127.0.0.1:1"}) {
    EXPECT_EQ(normalize_api_base(normalize_api_base(base).value()), base);
  }
}

TEST(LocalApiBase, RefusesEverythingElseWithTheMessageOfItsFault) {
  const std::string form(LOOPBACK_FORM_MESSAGE);
  const std::string port(PORT_RANGE_MESSAGE);
  const std::pair<std::string, std::string> cases[] = {
      {"https://API.telegram.org", form},
      {"https://api.telegram.org/bot", form},
      {"https://localhost:8081", form},
      {"http://LOCALHOST:8081", form},
      {"http://127.0.0.2:8081", form},
      {"http://[::1]:8081", form},
      {"http://localhost", form},
      {"http://localhost:", form},
      {"http://localhost:8081/api", form},
      {"http://user@localhost:8081", form},
      {"http://localhost:8081 /", form},  // white space before a slash stays
      {"http://localhost:8081\n/", form},
      {"http://localhost:000000", form},  // six digits, even as zeros
      {"http://localhost:123456", form},
      {"http://localhost:+80", form},
      {"http://localhost:\xd9\xa1\xd9\xa2", form},  // digits of another script are not port digits
      {"http://localhost:0", port},
      {"http://localhost:00000", port},
      {"http://localhost:65536", port},
      {"http://127.0.0.1:99999", port},
  };
  for (const auto& [value, message] : cases) {
    EXPECT_EQ(error_of([&] { normalize_api_base(value); }), message) << value;
    EXPECT_THROW(normalize_api_base(value), ValueError) << value;
  }
}

TEST(LocalApiBase, AJsonValueMustBeTextOrNull) {
  EXPECT_EQ(normalize_api_base(Json(nullptr)), std::nullopt);
  EXPECT_EQ(normalize_api_base(Json("http://localhost:0081/")), "http://localhost:81");
  for (const Json& value : {Json(8081), Json(true), Json::array(), Json::object()}) {
    EXPECT_EQ(error_of([&] { normalize_api_base(value); }), NOT_TEXT_MESSAGE) << value.dump();
  }
}

TEST(LocalApiBase, StripRemovesOnlySurroundingUnicodeWhiteSpace) {
  EXPECT_EQ(_strip_space(" \t\u3000a b\u2028\n"), "a b");
  EXPECT_EQ(_strip_space("  "), "");
  EXPECT_EQ(_strip_space("\xff x \xfe"), "\xff x \xfe");  // bad bytes are not white space
}

}  // namespace
}  // namespace vardeko::local_api
