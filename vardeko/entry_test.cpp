#include "vardeko/entry.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <fstream>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "testing/support.hpp"

namespace vardeko::entry {
namespace {
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Puts this process into the plain "C" locale for the test and restores the
// locale it had afterwards.
class PlainLocale {
 public:
  PlainLocale() : cxx_(std::locale()), c_(std::setlocale(LC_ALL, nullptr)) {
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, "C");
  }
  ~PlainLocale() {
    std::locale::global(cxx_);
    std::setlocale(LC_ALL, c_.c_str());
  }

 private:
  std::locale cxx_;
  std::string c_;
};

std::optional<std::string> encode_c_runtime(wchar_t ch) {
  char buffer[MB_LEN_MAX];
  std::mbstate_t state{};
  std::size_t n = std::wcrtomb(buffer, ch, &state);
  if (n == static_cast<std::size_t>(-1)) return std::nullopt;
  return std::string(buffer, n);
}

TEST(ForceUtf8, CharacterConversionsBecomeUtf8UnderAnAsciiLocale) {
  PlainLocale plain;
  ASSERT_EQ(encode_c_runtime(L'\u00e9'), std::nullopt) << "the C locale cannot encode e-acute";
  _force_utf8();
  EXPECT_EQ(encode_c_runtime(L'\u00e9'), "\xc3\xa9");
  EXPECT_EQ(encode_c_runtime(L'\U0001F600'), "\xf0\x9f\x98\x80");

  // A wide file stream made afterwards writes UTF-8 too.
  TempDir tmp;
  {
    std::wofstream out(tmp / "wide.txt");
    out << L"caf\u00e9 \u20ac";
  }
  EXPECT_EQ(platform::files::read_file(tmp / "wide.txt"), "caf\xc3\xa9 \xe2\x82\xac");

  // Only the character handling changed: numbers are written as before.
  std::ostringstream number;
  number << 1234567.5 << ' ' << 1000000;
  EXPECT_EQ(number.str(), "1.23457e+06 1000000");
}

TEST(ForceUtf8, SetsPythonDefaultsOnlyWhenAbsent) {
  struct Row {
    std::optional<std::string> utf8_before, encoding_before;
    std::string utf8_after, encoding_after;
  };
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt, "1", "utf-8"},
      {std::nullopt, "latin-1", "1", "latin-1"},
      {std::nullopt, "", "1", ""},
      {"0", std::nullopt, "0", "utf-8"},
      {"", "", "", ""},
  };
  PlainLocale plain;
  for (const auto& row : rows) {
    ScopedEnv env;
    if (row.utf8_before) env.set("PYTHONUTF8", *row.utf8_before); else env.unset("PYTHONUTF8");
    if (row.encoding_before) env.set("PYTHONIOENCODING", *row.encoding_before); else env.unset("PYTHONIOENCODING");
    _force_utf8();
    EXPECT_EQ(platform::env::get("PYTHONUTF8"), row.utf8_after);
    EXPECT_EQ(platform::env::get("PYTHONIOENCODING"), row.encoding_after);
  }
}

TEST(ForceUtf8, ChildrenInheritTheDefaultsAndTheKeptValue) {
  PlainLocale plain;
  ScopedEnv env;
  env.unset("PYTHONUTF8").set("PYTHONIOENCODING", "");
  _force_utf8();
  auto ask = [](const std::string& name) {
    return platform::process::run({.argv = {testing_support::helper_program().string(), "env", name}});
  };
  auto utf8 = ask("PYTHONUTF8");
  EXPECT_EQ(utf8.status.code, 0);
  EXPECT_EQ(utf8.out, "1");
  auto encoding = ask("PYTHONIOENCODING");
  EXPECT_EQ(encoding.status.code, 0) << "present in the child, though empty";
  EXPECT_EQ(encoding.out, "");
}

}  // namespace
}  // namespace vardeko::entry
