#include "vardeko/passcode.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "testing/state_folder.hpp"

namespace vardeko::passcode {
namespace {

using testing_support::StateFolder;
using testing_support::write_file;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// A verifier file at a small count so tests stay fast.
std::string verifier_text(std::string_view passcode, long long iterations, std::string_view salt = "0123456789abcdef") {
  nlohmann::ordered_json data = {{"hash_b64", _b64encode(_derive(passcode, salt, iterations))},
                                 {"iterations", iterations},
                                 {"kdf", "pbkdf2-hmac-sha256"},
                                 {"salt_b64", _b64encode(salt)},
                                 {"updated", "2024-01-02T03:04:05Z"},
                                 {"version", 1}};
  return data.dump(2) + "\n";
}

TEST(Passcode, SetWritesTheExactLayoutWithOwnerOnlyMode) {
  StateFolder folder;
  // Older, wider permissions on the file and a stale temp name must not leak.
  std::filesystem::create_directories(folder.state);
  write_file(folder / "passcode.json", "old");
  ::chmod((folder / "passcode.json").c_str(), 0644);
  write_file(folder / ".passcode.json.tmp", "leftover");
  ::chmod((folder / ".passcode.json.tmp").c_str(), 0666);

  set_passcode("correct horse");
  std::string text = folder.read(folder / "passcode.json");
  EXPECT_EQ(mode_of(folder / "passcode.json"), 0600u);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1) {
    lines.push_back(text.substr(start, at - start));
  }
  ASSERT_EQ(lines.size(), 8u) << text;
  EXPECT_EQ(lines[0], "{");
  EXPECT_EQ(lines[1].substr(0, 15), "  \"hash_b64\": \"");
  EXPECT_EQ(lines[1].size(), 15u + 44 + 2);
  EXPECT_EQ(lines[1].substr(15 + 43, 3), "=\",");
  EXPECT_EQ(lines[2], "  \"iterations\": 600000,");
  EXPECT_EQ(lines[3], "  \"kdf\": \"pbkdf2-hmac-sha256\",");
  EXPECT_EQ(lines[4].substr(0, 15), "  \"salt_b64\": \"");
  EXPECT_EQ(lines[4].size(), 15u + 44 + 2);
  EXPECT_EQ(lines[5].substr(0, 14), "  \"updated\": \"");
  EXPECT_EQ(lines[5].size(), 14u + 20 + 2);
  EXPECT_EQ(lines[5][14 + 19], 'Z');
  EXPECT_EQ(lines[6], "  \"version\": 1");
  EXPECT_EQ(lines[7], "}");
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  // No temporary file of the write is left behind; the stale one is not ours.
  for (const auto& entry : std::filesystem::directory_iterator(folder.state)) {
    auto name = entry.path().filename().string();
    EXPECT_TRUE(name == "passcode.json" || name == ".passcode.json.tmp") << name;
  }
  EXPECT_EQ(folder.read(folder / ".passcode.json.tmp"), "leftover");
}

TEST(Passcode, VerifiesOnlyTheExactPasscode) {
  StateFolder folder;
  EXPECT_FALSE(verify("anything at all"));  // nothing configured
  set_passcode(" pass word ");
  EXPECT_TRUE(is_configured());
  EXPECT_TRUE(verify(" pass word "));
  for (std::string wrong : {"pass word", " pass word", "pass word ", " pass Word ", "", " pass word  "}) {
    EXPECT_FALSE(verify(wrong)) << "'" << wrong << "'";
  }
}

TEST(Passcode, MinimumLengthCountsCodePoints) {
  StateFolder folder;
  EXPECT_NO_THROW(set_passcode("12345678"));
  std::string before = folder.read(folder / "passcode.json");
  try {
    set_passcode("1234567");
    FAIL() << "a 7-character passcode was accepted";
  } catch (const PasscodeError& error) {
    EXPECT_STREQ(error.what(), "passcode must be at least 8 characters.");
  }
  EXPECT_EQ(folder.read(folder / "passcode.json"), before);
  // Seven letters with a combining mark make eight code points; seven
  // two-byte letters are fourteen bytes but only seven characters.
  EXPECT_NO_THROW(set_passcode("abcdefge\xCC\x81"));
  EXPECT_THROW(set_passcode("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), PasscodeError);
  EXPECT_NO_THROW(set_passcode("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"));
  EXPECT_TRUE(verify("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"));
}

TEST(Passcode, SettingTheSamePasscodeAgainChangesTheBytes) {
  StateFolder folder;
  set_passcode("same passcode");
  std::string first = folder.read(folder / "passcode.json");
  set_passcode("same passcode");
  std::string second = folder.read(folder / "passcode.json");
  EXPECT_NE(platform::crypto::sha256_hex(first), platform::crypto::sha256_hex(second));
  auto a = nlohmann::json::parse(first), b = nlohmann::json::parse(second);
  EXPECT_NE(a["salt_b64"], b["salt_b64"]);
  EXPECT_NE(a["hash_b64"], b["hash_b64"]);
  EXPECT_TRUE(verify("same passcode"));
}

TEST(Passcode, AFileAtAnotherCountVerifiesAtItsOwnCount) {
  StateFolder folder;
  std::filesystem::create_directories(folder.state);
  write_file(folder / "passcode.json", verifier_text("my passcode", 1000));
  EXPECT_TRUE(verify("my passcode"));
  EXPECT_FALSE(verify("my passcodE"));
  auto meta = metadata();
  EXPECT_EQ(meta.dump(), R"({"configured":true,"valid":true,"version":1,"kdf":"pbkdf2-hmac-sha256",)"
                         R"("iterations":1000,"updated":"2024-01-02T03:04:05Z"})");
}

TEST(Passcode, MetadataShapes) {
  StateFolder folder;
  EXPECT_EQ(metadata().dump(), R"({"configured":false})");
  std::filesystem::create_directories(folder.state);
  write_file(folder / "passcode.json", "[]");
  EXPECT_EQ(metadata().dump(), R"({"configured":true,"valid":false})");
}

// Each variant is written over a valid file at count 10 of "my passcode".
TEST(Passcode, InvalidVerifiersKeepTheLockOnAndLetNothingIn) {
  struct Case {
    std::string name;
    std::function<void(nlohmann::ordered_json&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"untouched", [](auto&) {}, true},
      {"version 1.0", [](auto& d) { d["version"] = 1.0; }, true},
      {"no updated", [](auto& d) { d.erase("updated"); }, true},
      {"updated a number", [](auto& d) { d["updated"] = 5; }, true},
      {"extra key", [](auto& d) { d["extra"] = "x"; }, true},
      {"iterations 0", [](auto& d) { d["iterations"] = 0; }, false},
      {"iterations negative", [](auto& d) { d["iterations"] = -10; }, false},
      {"iterations fraction", [](auto& d) { d["iterations"] = 10.5; }, false},
      {"iterations 10.0", [](auto& d) { d["iterations"] = 10.0; }, false},
      {"iterations text", [](auto& d) { d["iterations"] = "10"; }, false},
      {"iterations absent", [](auto& d) { d.erase("iterations"); }, false},
      {"iterations beyond 32 bits", [](auto& d) { d["iterations"] = 2147483648LL; }, false},
      {"version 2", [](auto& d) { d["version"] = 2; }, false},
      {"version text", [](auto& d) { d["version"] = "1"; }, false},
      {"version absent", [](auto& d) { d.erase("version"); }, false},
      {"kdf other", [](auto& d) { d["kdf"] = "scrypt"; }, false},
      {"salt empty", [](auto& d) { d["salt_b64"] = ""; }, false},
      {"salt line break", [](auto& d) { d["salt_b64"] = "MDEyMzQ1Njc4\nOWFiY2RlZg=="; }, false},
      {"salt no pad", [](auto& d) { d["salt_b64"] = "MDEyMzQ1Njc4OWFiY2RlZg"; }, false},
      {"salt after pad", [](auto& d) { d["salt_b64"] = "MDEyMzQ1Njc4OWFiY2RlZg==AAAA"; }, false},
      {"hash url-safe", [](auto& d) { d["hash_b64"] = "-_-_"; }, false},
      {"hash not text", [](auto& d) { d["hash_b64"] = 12; }, false},
      {"hash shortened", [](auto& d) { d["hash_b64"] = "AAAA"; }, true},
  };
  StateFolder folder;
  std::filesystem::create_directories(folder.state);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = nlohmann::ordered_json::parse(verifier_text("my passcode", 10));
    c.change(data);
    write_file(folder / "passcode.json", data.dump(2));
    EXPECT_TRUE(is_configured());
    EXPECT_EQ(_parse_verifier(_load_raw()).has_value(), c.valid);
    if (c.name == "hash shortened") {
      // Valid in form, but a key of another length never matches.
      EXPECT_FALSE(verify("my passcode"));
      continue;
    }
    EXPECT_EQ(verify("my passcode"), c.valid);
    EXPECT_EQ(metadata()["valid"], c.valid);
  }
}

TEST(Passcode, DamagedEntriesCountAsConfiguredButInvalid) {
  StateFolder folder;
  std::filesystem::create_directories(folder.state);
  auto path = folder / "passcode.json";
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"empty file", [&] { write_file(path, ""); }},
      {"array", [&] { write_file(path, "[1]"); }},
      {"byte-order mark", [&] { write_file(path, "\xEF\xBB\xBF" + verifier_text("my passcode", 10)); }},
      {"cut off", [&] { write_file(path, verifier_text("my passcode", 10).substr(0, 40)); }},
      {"not UTF-8", [&] { write_file(path, "{\"kdf\": \"\xFF\"}"); }},
      {"folder", [&] { std::filesystem::create_directory(path); }},
      {"dangling link", [&] { std::filesystem::create_symlink(folder / "nowhere", path); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(path);
    make();
    EXPECT_TRUE(is_configured());
    EXPECT_EQ(metadata().dump(), R"({"configured":true,"valid":false})");
    EXPECT_FALSE(verify("my passcode"));
  }
}

TEST(Passcode, ClearRemovesTheEntryAndNotALinksTarget) {
  StateFolder folder;
  EXPECT_NO_THROW(clear());  // nothing there
  set_passcode("12345678");
  clear();
  EXPECT_FALSE(is_configured());
  EXPECT_FALSE(verify("12345678"));

  write_file(folder / "target", "keep me");
  std::filesystem::create_symlink(folder / "target", folder / "passcode.json");
  clear();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder / "passcode.json")));
  EXPECT_EQ(folder.read(folder / "target"), "keep me");

  std::filesystem::create_directory(folder / "passcode.json");
  try {
    clear();
    FAIL() << "a folder at the path was removed";
  } catch (const PasscodeError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("could not remove passcode verifier: ", 0), 0u) << error.what();
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder / "passcode.json"));
}

TEST(Passcode, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  // A folder at the path makes the rename fail, also for root.
  StateFolder folder;
  std::filesystem::create_directories(folder.state);
  std::filesystem::create_directory(folder / "passcode.json");
  write_file(folder / "passcode.json" / "inside", "x");
  try {
    set_passcode("12345678");
    FAIL() << "writing over a folder succeeded";
  } catch (const PasscodeError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("could not write passcode verifier: ", 0), 0u) << error.what();
    EXPECT_NE(error.error_number(), 0);
  }
  EXPECT_EQ(folder.read(folder / "passcode.json" / "inside"), "x");
  for (const auto& entry : std::filesystem::directory_iterator(folder.state)) {
    EXPECT_EQ(entry.path().filename(), "passcode.json");
  }
}

TEST(Passcode, StrictBase64) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::string()},       {"YQ==", "a"},         {"YWI=", "ab"},         {"YWJj", "abc"},
      {"YQ=", std::nullopt},     {"YQ", std::nullopt},  {"Y===", std::nullopt}, {"=YQ=", std::nullopt},
      {"YQ==YQ==", std::nullopt}, {"Y Q==", std::nullopt}, {"-_8=", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(_b64decode_strict(text), bytes) << text;
  for (const std::string& bytes : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(_b64decode_strict(_b64encode(bytes)), bytes);
  }
}

TEST(Passcode, NowIsoIsTwentyCharactersInUtc) {
  std::string now = _now_iso();
  ASSERT_EQ(now.size(), 20u);
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], 'Z');
}

}  // namespace
}  // namespace vardeko::passcode
