#include "vardeko/access_queries.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/crypto.hpp"
#include "vardeko/access_test_support.hpp"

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

}  // namespace
}  // namespace vardeko::access
