#include "vardeko/state/test_support.hpp"
#include "vardeko/state/unlocks.hpp"
#include "vardeko/state/core.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::state {
namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::write_file;

struct UnlocksFolder : testing_support::StateFolder {
  UnlocksFolder() : testing_support::StateFolder("unlocks") {}
  fs::path telegram_file() const { return state / "unlocks.json"; }
  fs::path channel_file(const std::string& channel) const { return state / "channels" / channel / "unlocks.json"; }
};

ordered_json lane(const ordered_json& profile, const ordered_json& user, const ordered_json& expires,
                  const std::string& node = "home") {
  ordered_json l = ordered_json::object();
  l["profile"] = profile;
  l["user_id"] = user;
  l["node"] = node;
  l["thread"] = "default";
  l["harness"] = "claude";
  l["expires_at"] = expires;
  return l;
}

std::string read(const fs::path& p) { return platform::files::read_file(p); }

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> profiles_and_nodes(const std::vector<ordered_json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r["profile"].get<std::string>() + "/" + r["node"].get<std::string>());
  return out;
}

// --- unlocks_file -------------------------------------------------------------------

TEST(UnlocksFile, OneFilePerChannel) {
  UnlocksFolder s;
  EXPECT_EQ(unlocks_file(), s.telegram_file());
  EXPECT_EQ(unlocks_file("telegram"), s.telegram_file());
  EXPECT_EQ(unlocks_file("imessage"), s.channel_file("imessage"));
  for (std::string bad : {"Bad", "", "9lives", "a/b", "../x"}) {
    EXPECT_THROW(unlocks_file(bad), ValueError) << bad;
  }
  EXPECT_FALSE(fs::exists(s.state)) << "naming the file creates nothing";
}

// --- load_unlocks -------------------------------------------------------------------

TEST(LoadUnlocks, AnythingButAListOfLanesReadsAsNoUnlocks) {
  UnlocksFolder s;
  EXPECT_TRUE(load_unlocks().empty()) << "no file";
  for (std::string text : {"", "not json", "[]", "{}", "{\"lanes\": {}}", "{\"lanes\": \"x\"}", "{\"lanes\": null}",
                           "42", "{\"lanes\": [{\"profile\": \"\xFF\"}]}"}) {
    write_file(s.telegram_file(), text);
    EXPECT_TRUE(load_unlocks().empty()) << text;
  }
  fs::remove(s.telegram_file());
  fs::create_directories(s.telegram_file());
  EXPECT_TRUE(load_unlocks().empty()) << "a folder in the file's place";
  EXPECT_TRUE(load_unlocks("Not-Valid").empty()) << "a channel name that is not valid";
}

TEST(LoadUnlocks, TelegramRecordsAreConvertedAndIllFormedOnesSkipped) {
  UnlocksFolder s;
  ordered_json missing_harness = lane("default", 1, 10.0);
  missing_harness.erase("harness");
  ordered_json numeric_node = lane("default", 6, 60.0);
  numeric_node["node"] = 5;
  numeric_node["thread"] = 1.5;
  ordered_json shuffled = ordered_json::object();
  shuffled["expires_at"] = 70;
  shuffled["harness"] = "codex";
  shuffled["thread"] = "t";
  shuffled["node"] = "n";
  shuffled["user_id"] = 7;
  shuffled["profile"] = "work";
  shuffled["extra"] = "dropped";
  ordered_json lanes = ordered_json::array({
      lane("default", 1, 1700000000.25),          // kept as it is
      lane("default", "  42 ", 20),               // a decimal text
      lane("default", "abc", 30),                 // skipped
      lane("default", nullptr, 30),               // skipped
      lane("default", 4.9, 40),                   // cut toward zero
      lane("default", -5.9, 50),                  // cut toward zero
      missing_harness,                            // skipped
      numeric_node,                               // node and thread as text
      lane("default", 8, "1700000000.5"),         // a numeric text
      lane("default", 9, "soon"),                 // skipped
      lane("default", 9, true),                   // skipped
      lane("default", true, 90),                  // skipped
      lane("default", 10, 1.0),                   // long expired, still returned
      5, "x", ordered_json::array(), nullptr,     // not records
      shuffled,
  });
  write_file(s.telegram_file(), ordered_json{{"lanes", lanes}}.dump());
  std::vector<ordered_json> records = load_unlocks();
  std::vector<std::pair<long long, double>> users_and_expiry;
  for (const auto& r : records) {
    ASSERT_TRUE(r["user_id"].is_number_integer()) << r.dump();
    ASSERT_TRUE(r["expires_at"].is_number_float()) << r.dump();
    users_and_expiry.emplace_back(r["user_id"].get<long long>(), r["expires_at"].get<double>());
  }
  const std::vector<std::pair<long long, double>> expected{
      {1, 1700000000.25}, {42, 20}, {4, 40}, {-5, 50}, {6, 60}, {8, 1700000000.5}, {10, 1.0}, {7, 70}};
  EXPECT_EQ(users_and_expiry, expected);
  EXPECT_EQ(records[4]["node"], "5");
  EXPECT_EQ(records[4]["thread"], "1.5");
  // Every record has exactly the six members, in the written order.
  ordered_json last = ordered_json::object();
  last["profile"] = "work";
  last["user_id"] = 7;
  last["node"] = "n";
  last["thread"] = "t";
  last["harness"] = "codex";
  last["expires_at"] = 70.0;
  EXPECT_EQ(records.back().dump(), last.dump());
}

TEST(LoadUnlocks, OtherChannelsKeepTheRawActorId) {
  UnlocksFolder s;
  ordered_json lanes = ordered_json::array({
      lane("default", 5, 10),
      lane("default", "", 10),
      lane("default", "+15551234567", 10),
      lane("default", nullptr, 10),
      lane("default", "alice@example.com", "20"),
  });
  write_file(s.channel_file("imessage"), ordered_json{{"lanes", lanes}}.dump());
  std::vector<ordered_json> records = load_unlocks("imessage");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["user_id"], "+15551234567");
  EXPECT_EQ(records[1]["user_id"], "alice@example.com");
  EXPECT_EQ(records[1]["expires_at"], 20.0);
  EXPECT_TRUE(load_unlocks().empty()) << "the Telegram file is another one";
}

TEST(OpaqueUnlockActor, ChecksAndReturnsTheIdUnchanged) {
  EXPECT_EQ(_opaque_unlock_actor("Alice Example"), "Alice Example");
  for (const ordered_json& bad : {ordered_json(""), ordered_json(5), ordered_json(nullptr), ordered_json::array()}) {
    try {
      _opaque_unlock_actor(bad);
      ADD_FAILURE() << bad.dump();
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Channel actor id must be a non-empty string");
    }
  }
}

// --- save_unlocks ------------------------------------------------------------------

TEST(SaveUnlocks, WritesTheLanesIndentedAndOwnerOnly) {
  UnlocksFolder s;
  save_unlocks({lane("default", 42, 1700000000.5, "caf\xC3\xA9")});
  EXPECT_EQ(read(s.telegram_file()),
            "{\n"
            "  \"lanes\": [\n"
            "    {\n"
            "      \"profile\": \"default\",\n"
            "      \"user_id\": 42,\n"
            "      \"node\": \"caf\\u00e9\",\n"
            "      \"thread\": \"default\",\n"
            "      \"harness\": \"claude\",\n"
            "      \"expires_at\": 1700000000.5\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(mode_of(s.telegram_file()), 0600u);
  EXPECT_FALSE(fs::exists(s.state / "unlocks.json.tmp"));
  save_unlocks({});
  EXPECT_EQ(read(s.telegram_file()), "{\n  \"lanes\": []\n}\n");
  EXPECT_EQ(mode_of(s.telegram_file()), 0600u);
}

TEST(SaveUnlocks, OtherChannelsGetTheirOwnFolder) {
  UnlocksFolder s;
  save_unlocks({lane("default", "alice", 5)}, "imessage");
  EXPECT_EQ(load_unlocks("imessage").size(), 1u);
  EXPECT_FALSE(fs::exists(s.telegram_file()));
  EXPECT_THROW(save_unlocks({}, "Bad Name"), ValueError);
  EXPECT_FALSE(fs::exists(s.state / "channels" / "Bad Name"));
}

TEST(SaveUnlocks, AFailedWriteKeepsThePreviousFile) {
  UnlocksFolder s;
  save_unlocks({lane("default", 1, 5)});
  std::string before = read(s.telegram_file());
  ScopedAtomicWriteFault fault(s.telegram_file());
  EXPECT_THROW(save_unlocks({}), platform::files::FileError);
  EXPECT_EQ(read(s.telegram_file()), before);
}

// --- replace_unlocks_for_profile ------------------------------------------------------

TEST(ReplaceUnlocks, KeepsOtherProfilesLiveRecordsAndAddsThisProfilesLiveLanes) {
  UnlocksFolder s;
  const double now = 1000;
  save_unlocks({
      lane("default", 1, 2000, "own-live"),
      lane("work", 2, 2000, "work-live"),
      lane("work", 3, 500, "work-expired"),
      lane("default", 4, 500, "own-expired"),
      lane("side", 5, "1500", "side-live"),
      lane("work", 6, 1000, "work-ends-now"),
  });
  ordered_json no_expiry = lane("default", 12, 0, "no-expiry");
  no_expiry.erase("expires_at");
  ordered_json extra = lane("default", 15, 4000, "extra");
  extra["note"] = "kept as handed in";
  _replace_unlocks_at(now, "default",
                      {
                          lane("default", 10, 3000, "new"),
                          lane("work", 11, 3000, "other-profile"),
                          no_expiry,
                          lane("default", 13, "abc", "not-numeric"),
                          lane("default", 14, 1000, "ends-now"),
                          lane("default", 16, "2500", "numeric-text"),
                          extra,
                      });
  std::vector<ordered_json> records = load_unlocks();
  const std::vector<std::string> expected{"work/work-live", "side/side-live", "default/new",
                                          "default/numeric-text", "default/extra"};
  EXPECT_EQ(profiles_and_nodes(records), expected);
  EXPECT_EQ(records[3]["expires_at"], 2500.0);
  // The new lanes are written as handed in; the kept ones as loaded.
  ordered_json file = ordered_json::parse(read(s.telegram_file()));
  EXPECT_EQ(file["lanes"][1]["expires_at"], 1500.0);
  EXPECT_EQ(file["lanes"][3]["expires_at"], "2500");
  EXPECT_EQ(file["lanes"][4]["note"], "kept as handed in");
}

TEST(ReplaceUnlocks, NoLanesRemovesTheProfileAndPrunesExpiredRecords) {
  UnlocksFolder s;
  save_unlocks({lane("default", 1, 2000), lane("work", 2, 2000, "live"), lane("work", 3, 10)});
  _replace_unlocks_at(1000, "default", {});
  EXPECT_EQ(profiles_and_nodes(load_unlocks()), std::vector<std::string>{"work/live"});
  _replace_unlocks_at(3000, "default", {});
  EXPECT_EQ(read(s.telegram_file()), "{\n  \"lanes\": []\n}\n");
  // A call that changes nothing still writes the file.
  fs::remove(s.telegram_file());
  _replace_unlocks_at(3000, "default", {});
  EXPECT_EQ(read(s.telegram_file()), "{\n  \"lanes\": []\n}\n");
}

TEST(ReplaceUnlocks, AProfileThatIsEmptyFalseOrZeroCountsAsTheEmptyProfile) {
  UnlocksFolder s;
  ordered_json missing = lane("", 5, 2000, "missing");
  missing.erase("profile");
  _replace_unlocks_at(1000, "",
                      {lane(nullptr, 1, 2000, "null"), lane(false, 2, 2000, "false"), lane(0, 3, 2000, "zero"),
                       lane("", 4, 2000, "empty"), missing, lane("x", 6, 2000, "named"), lane(true, 7, 2000, "true")});
  ordered_json file = ordered_json::parse(read(s.telegram_file()));
  std::vector<std::string> nodes;
  for (const auto& l : file["lanes"]) nodes.push_back(l["node"].get<std::string>());
  EXPECT_EQ(nodes, (std::vector<std::string>{"null", "false", "zero", "empty", "missing"}));
  _replace_unlocks_at(1000, "7", {lane(7, 8, 2000, "number")});
  EXPECT_EQ(load_unlocks().back()["node"], "number") << "a number profile compares as its text";
}

TEST(ReplaceUnlocks, AnElementThatIsNotAMappingChangesNothing) {
  UnlocksFolder s;
  save_unlocks({lane("work", 2, 2000, "live")});
  std::string before = read(s.telegram_file());
  EXPECT_THROW(_replace_unlocks_at(1000, "default", {lane("default", 1, 3000), ordered_json("lane")}), ValueError);
  EXPECT_EQ(read(s.telegram_file()), before);
  // The mutex was let go.
  _replace_unlocks_at(1000, "default", {lane("default", 1, 3000, "mine")});
  EXPECT_EQ(profiles_and_nodes(load_unlocks()), (std::vector<std::string>{"work/live", "default/mine"}));
}

TEST(ReplaceUnlocks, ADamagedFileIsKeptAsideAndReplacedByThisProfilesUnlocks) {
  UnlocksFolder s;
  struct Case {
    std::string text;
    bool kept;  // other profiles' unlocks stay recoverable in the copy
  };
  const Case cases[] = {{"{\"lanes\": [", true}, {"\xFF\xFE", true}, {"", false}, {"[]", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (const auto& copy : testing_state::damaged_copies(s.telegram_file())) fs::remove(copy);
    write_file(s.telegram_file(), c.text);
    _replace_unlocks_at(1000, "default", {lane("default", 1, 3000)});
    EXPECT_EQ(profiles_and_nodes(load_unlocks()), std::vector<std::string>{"default/home"});
    auto copies = testing_state::damaged_copies(s.telegram_file());
    ASSERT_EQ(copies.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(read(copies[0]), c.text);
    }
  }
  fs::remove(s.telegram_file());
  write_file(s.tmp / "elsewhere.json", "{\"lanes\": []}");
  fs::create_symlink(s.tmp / "elsewhere.json", s.telegram_file());
  EXPECT_THROW(_replace_unlocks_at(1000, "default", {}), platform::files::FileError);
  EXPECT_TRUE(fs::is_symlink(s.telegram_file()));
  EXPECT_EQ(read(s.tmp / "elsewhere.json"), "{\"lanes\": []}");
}

TEST(ReplaceUnlocks, UsesTheWallClock) {
  UnlocksFolder s;
  double now = wall_clock();
  replace_unlocks_for_profile("default", {lane("default", 1, now + 3600, "live"), lane("default", 2, now - 1, "gone")});
  EXPECT_EQ(profiles_and_nodes(load_unlocks()), std::vector<std::string>{"default/live"});
}

TEST(ReplaceUnlocks, ChannelsAreKeptApart) {
  UnlocksFolder s;
  double later = wall_clock() + 3600;
  replace_unlocks_for_profile("default", {lane("default", 1, later, "tg")});
  replace_unlocks_for_profile("default", {lane("default", "alice", later, "im")}, "imessage");
  EXPECT_EQ(profiles_and_nodes(load_unlocks()), std::vector<std::string>{"default/tg"});
  EXPECT_EQ(profiles_and_nodes(load_unlocks("imessage")), std::vector<std::string>{"default/im"});
  EXPECT_EQ(load_unlocks("imessage")[0]["user_id"], "alice");
  EXPECT_THROW(replace_unlocks_for_profile("default", {}, "No Such"), ValueError);
}

TEST(ReplaceUnlocks, ProfilesSavingAtTheSameTimeFromTwoThreadsBothKeepTheirRecords) {
  UnlocksFolder s;
  double later = wall_clock() + 3600;
  auto saver = [later](std::string profile) {
    for (int i = 0; i < 40; ++i) {
      replace_unlocks_for_profile(profile, {lane(profile, i, later, "n" + std::to_string(i))});
    }
  };
  std::thread a(saver, "alpha");
  std::thread b(saver, "beta");
  a.join();
  b.join();
  std::vector<std::string> found = profiles_and_nodes(load_unlocks());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"alpha/n39", "beta/n39"}));
}

}  // namespace
}  // namespace vardeko::state
