#include "vardeko/access/owners.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vardeko/access/store.hpp"
#include "vardeko/access/test_support.hpp"

namespace vardeko::access {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Ids = std::vector<UserId>;

class AccessOwners : public ::testing::Test, protected testing_access::AccessFixture {
 protected:
  // Stored as current Telegram data, so members are not turned into pauses.
  void store(Json data, const std::string& channel = "telegram") {
    if (channel == "telegram") data["telegram_access_version"] = 2;
    _write(data, {.channel = channel});
  }
};

const Json OWNERS = Json::parse(R"({
  "users": {
    "10": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}}},
    "9": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}}},
    "3": {"profiles": {"default": {"role": "member", "nodes": ["*"]}}},
    "4": {"enabled": false, "profiles": {"default": {"role": "owner", "nodes": ["*"]}}},
    "5": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}}},
    "6": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}}},
    "7": {"profiles": {"work": {"role": "owner", "nodes": ["*"]}}},
    "8": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}, "work": {"role": "member", "nodes": ["*"]}}}
  },
  "profile_denials": {"default": ["5"]},
  "profile_user_pauses": {"default": ["6"], "work": ["8"]}
})");

TEST_F(AccessOwners, ExplicitOwnersOnLoadedData) {
  // In the order of the users map; disabled, denied, paused and members left out.
  EXPECT_EQ(_explicit_owner_ids(OWNERS, "default"), (Ids{10LL, 9LL, 8LL}));
  EXPECT_EQ(_explicit_owner_ids(OWNERS, "work"), (Ids{7LL}));
  EXPECT_EQ(_explicit_owner_ids(OWNERS, "other"), Ids{});
  // Pauses do not count off Telegram, and ids stay text there.
  EXPECT_EQ(_explicit_owner_ids(OWNERS, "default", {.channel = "imessage"}),
            (Ids{std::string("10"), std::string("9"), std::string("6"), std::string("8")}));
  Json invalid = OWNERS;
  invalid["_invalid"] = true;
  EXPECT_EQ(_explicit_owner_ids(invalid, "default"), Ids{}) << "unsafe data has no owners";
  EXPECT_EQ(_explicit_owner_ids(Json::object(), "default"), Ids{});
}

TEST_F(AccessOwners, OwnerIdsLoadAndSortByValue) {
  EXPECT_EQ(owner_ids(), Ids{}) << "no access file";
  store(OWNERS);
  EXPECT_EQ(owner_ids(), (Ids{8LL, 9LL, 10LL}));
  EXPECT_EQ(owner_ids("work"), (Ids{7LL}));
  // Read anew on every call.
  store(Json::parse(R"({"users": {"31": {"profiles": {"work": {"role": "owner", "nodes": ["*"]}}}}})"));
  EXPECT_EQ(owner_ids("work"), (Ids{31LL}));
  EXPECT_EQ(owner_ids(), Ids{});
}

TEST_F(AccessOwners, UnsafeOrDanglingAccessFiles) {
  store(OWNERS);
  ASSERT_EQ(owner_ids(), (Ids{8LL, 9LL, 10LL}));
  put("{ not json");
  EXPECT_EQ(owner_ids(), Ids{}) << "a file that cannot be read safely has no owners";
  fs::remove(telegram_file());
  fs::create_symlink(state / "gone.json", telegram_file());
  EXPECT_EQ(owner_ids(), Ids{}) << "a link whose target is gone";
}

}  // namespace
}  // namespace vardeko::access
