#include "vardeko/access/queries.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "vardeko/access/store.hpp"
#include "vardeko/access/test_support.hpp"

namespace vardeko::access {
namespace {

using testing_support::error_of;

class AccessQueries : public ::testing::Test, protected testing_access::AccessFixture {};

TEST_F(AccessQueries, UserIdsAsTheRegistryKeysThem) {
  struct Case {
    UserId id;
    std::string channel;
    std::string outcome;  // the key, or "! <error>"
  };
  const std::string positive = "! Telegram user id must be a positive integer";
  const std::string private_chat = "! Telegram user id must be a positive private-chat id";
  for (const auto& c : std::vector<Case>{
           {42LL, "telegram", "42"},
           {std::string("42"), "telegram", "42"},
           {std::string("9223372036854775807"), "telegram", "9223372036854775807"},
           {0LL, "telegram", private_chat},
           {-5LL, "telegram", private_chat},
           {std::string("0"), "telegram", positive},
           {std::string("042"), "telegram", positive},
           {std::string("-5"), "telegram", positive},
           {std::string("4 2"), "telegram", positive},
           {std::string(" 42"), "telegram", positive},
           {std::string(""), "telegram", positive},
           {std::string("99999999999999999999"), "telegram", positive},
           {std::string("+15550100"), "imessage", "+15550100"},
           {std::string(""), "imessage", "! Channel actor id must be a non-empty string"},
           {7LL, "imessage", "! Channel actor id must be a non-empty string"},
       }) {
    std::string outcome;
    try {
      outcome = _normalize_id(c.id, {.channel = c.channel});
    } catch (const ValueError& e) {
      outcome = std::string("! ") + e.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.channel << " " << (c.id.index() == 0 ? "number" : "text");
  }
  EXPECT_THROW(_normalize_id(1LL, {.channel = "Bad Channel"}), ValueError);
}

TEST_F(AccessQueries, TheRevisionHashesTheFileAsStored) {
  EXPECT_EQ(revision(), "missing");
  put("not json at all");
  EXPECT_EQ(revision(), platform::crypto::sha256_hex("not json at all")) << "the content is not parsed";
  put("not json at all ");
  EXPECT_EQ(revision(), platform::crypto::sha256_hex("not json at all "));
  ::chmod(telegram_file().c_str(), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(revision(), "invalid") << "a file that cannot be read";
  }
  std::filesystem::remove(telegram_file());
  std::filesystem::create_directory(telegram_file());
  EXPECT_EQ(revision(), "invalid") << "a folder in its place";
  std::filesystem::remove(telegram_file());
  std::filesystem::create_symlink(state / "elsewhere.json", telegram_file());
  EXPECT_EQ(revision(), "invalid") << "a link whose target is gone";
  put("{}", state / "channels" / "imessage" / "access.json");
  EXPECT_EQ(revision({.channel = "imessage"}), platform::crypto::sha256_hex("{}"));
}


TEST_F(AccessQueries, TheRevisionFollowsEveryByte) {
  put("{\"users\": {}}");
  const std::string first = revision();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  put("{\"users\": {}}");
  EXPECT_EQ(revision(), first) << "the same bytes written again";
  put("{\"users\":{}}");
  EXPECT_NE(revision(), first) << "only white space differs";
  EXPECT_EQ(revision({.channel = "imessage"}), "missing") << "each channel has its own file";
}

TEST_F(AccessQueries, ClearingADenialKeepsEverythingElse) {
  using Json = nlohmann::ordered_json;
  struct Case {
    const char* what;
    const char* before;
    std::string user;
    const char* after;
  };
  const std::vector<Case> cases{
      {"listed once", R"({"profile_denials": {"default": ["5", "6"], "other": ["5"]}})", "5",
       R"({"profile_denials": {"default": ["6"], "other": ["5"]}})"},
      {"listed twice", R"({"profile_denials": {"default": ["7", "5", "8", "5", "9"]}})", "5",
       R"({"profile_denials": {"default": ["7", "8", "9"]}})"},
      {"the only one", R"({"profile_denials": {"default": ["5"]}})", "5", R"({"profile_denials": {"default": []}})"},
      {"not denied", R"({"profile_denials": {"default": ["6"]}})", "5", R"({"profile_denials": {"default": ["6"]}})"},
      {"no list for the bot", R"({"profile_denials": {"other": ["5"]}})", "5",
       R"({"profile_denials": {"other": ["5"]}})"},
      {"no denials at all", R"({"users": {}})", "5", R"({"users": {}})"},
      {"pauses and generations stay",
       R"({"profile_denials": {"default": ["5"]}, "profile_user_pauses": {"default": ["5"]},
           "profile_revocations": {"default": {"5": 2}}})",
       "5",
       R"({"profile_denials": {"default": []}, "profile_user_pauses": {"default": ["5"]},
           "profile_revocations": {"default": {"5": 2}}})"},
  };
  for (const Case& c : cases) {
    Json data = Json::parse(c.before);
    _clear_denial(data, c.user, "default");
    EXPECT_EQ(data, Json::parse(c.after)) << c.what;
  }
}

TEST_F(AccessQueries, WhoIsShutOutOfABot) {
  struct Case {
    const char* what;
    const char* doc;  // nullptr: no file
    UserId user;
    std::string profile;
    bool telegram;  // the answer on Telegram
    bool other;     // the same file as another channel's
  };
  const char* file = R"({"users": {
      "1": {"profiles": {"default": {"role": "owner"}}},
      "2": {"enabled": false, "profiles": {"default": {"role": "owner"}}},
      "3": {"profiles": {"default": {"role": "member"}}},
      "4": {"profiles": {"default": {"role": "member"}}}},
      "profile_denials": {"default": ["3"]}, "profile_user_pauses": {"default": ["4"]},
      "profile_members": {"default": true}})";
  const std::vector<Case> cases{
      {"no file", nullptr, 1LL, "default", false, false},
      {"granted", file, 1LL, "default", false, false},
      {"granted, id as text", file, std::string("1"), "default", false, false},
      {"disabled", file, 2LL, "default", true, false},
      {"disabled, on a bot without a grant", file, 2LL, "other", true, false},
      {"denied", file, 3LL, "default", true, true},
      {"denied, id as text", file, std::string("3"), "default", true, true},
      {"denied on another bot only", file, 3LL, "other", false, false},
      {"paused", file, 4LL, "default", true, false},
      {"paused on another bot only", file, 4LL, "other", false, false},
      {"no record at all", file, 99LL, "default", false, false},
      {"unreadable file", "{\"users\": [", 1LL, "default", true, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(telegram_file());
    std::filesystem::remove(access_file("imessage"));
    if (c.doc != nullptr) {
      put(std::string(c.doc) + "\n");
      put(c.doc, access_file("imessage"));
    }
    EXPECT_EQ(profile_denied(c.user, c.profile), c.telegram) << c.what;
    UserId other_id = std::holds_alternative<long long>(c.user) ? UserId(std::to_string(std::get<long long>(c.user)))
                                                                : c.user;
    EXPECT_EQ(profile_denied(other_id, c.profile, {.channel = "imessage"}), c.other) << c.what;
  }
}

}  // namespace
}  // namespace vardeko::access
