#include "vardeko/state/scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/files.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::state {
namespace {
namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

class StateScan : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"state-scan"};
  const TempDir& tmp = folder.tmp;
  fs::path state = folder.state;

  void put(const std::string& rel, const std::string& text) { write_file(state / rel, text); }
};

PrincipalMarker marker(std::string channel, std::string profile, std::string user) {
  return std::make_tuple(std::move(channel), std::move(profile), std::move(user));
}

SessionRow key_row(std::string harness, std::string node, std::optional<std::string> thread, std::string id) {
  return {.tag = SessionRow::Tag::key,
          .lane = StoredLane{.harness = std::move(harness), .node = std::move(node), .thread = std::move(thread)},
          .session_id = std::move(id)};
}

// --- The pieces -----------------------------------------------------------------------

TEST(StateScanPieces, StoredLaneParsesSessionKeys) {
  struct Case {
    std::string key;
    std::optional<StoredLane> lane;
  };
  for (const auto& c : std::vector<Case>{
           {"claude:home", StoredLane{"claude", "home", std::nullopt}},
           {"claude:home:default", StoredLane{"claude", "home", "default"}},
           {"claude:home:", StoredLane{"claude", "home", std::nullopt}},
           {"orv:home:a:b", StoredLane{"orv", "home", "a:b"}},
           {"orv:home::x", StoredLane{"orv", "home", ":x"}},
           {"codex:home:t:", StoredLane{"codex", "home", "t:"}},
           {"home", std::nullopt},
           {":home", std::nullopt},
           {"claude:", std::nullopt},
           {"claude::t", std::nullopt},
           {"", std::nullopt},
           {":", std::nullopt},
       }) {
    EXPECT_EQ(_stored_lane(c.key), c.lane) << c.key;
  }
}

TEST(StateScanPieces, MarkerFromThePlaceOfTheFile) {
  const fs::path root = "/srv/state";
  struct Case {
    fs::path path;
    PrincipalMarker expected;
  };
  for (const auto& c : std::vector<Case>{
           {root / "session.json", std::nullopt},
           {root / "profiles/p/users/u/session.json", marker("telegram", "p", "u")},
           {root / "channels/c/profiles/p/users/u/session.json", marker("c", "p", "u")},
           {root / "channels/telegram/profiles/p/users/u/session.json", marker("telegram", "p", "u")},
           {root / "profiles/p/session.json", std::nullopt},
           {root / "profiles/p/users/u/x/session.json", std::nullopt},
           {root / "profiles/p/users/u/usage.json", std::nullopt},
           {root / "profiles/p/Users/u/session.json", std::nullopt},
           {root / "Profiles/p/users/u/session.json", std::nullopt},
           {root / "channels/c/profiles/p/users/session.json", std::nullopt},
           {root / "other/p/users/u/session.json", std::nullopt},
           {"/elsewhere/profiles/p/users/u/session.json", std::nullopt},
           {"/srv/profiles/p/users/u/session.json", std::nullopt},
       }) {
    EXPECT_EQ(_marker_from_session_path(c.path, root), c.expected) << c.path;
  }
}

TEST_F(StateScan, PrincipalMarkers) {
  Principal telegram{42LL};
  Principal named{std::string("abc"), "work"};
  Principal other{std::string("alice"), "default", "imessage"};
  Principal root_user{42LL};
  root_user.root_files = true;
  EXPECT_EQ(_principal_marker(nullptr), std::nullopt);
  EXPECT_EQ(_principal_marker(&telegram), marker("telegram", "default", "42"));
  EXPECT_EQ(_principal_marker(&named), marker("telegram", "work", "abc"));
  EXPECT_EQ(_principal_marker(&other), marker("imessage", "default", encode_component("alice")));
  EXPECT_EQ(_principal_marker(&root_user), std::nullopt) << "its session map is the root file";
  Principal nameless{std::string(""), "default", "imessage"};
  EXPECT_THROW(_principal_marker(&nameless), ValueError);
}

TEST_F(StateScan, RowsOfOneFile) {
  using Rows = std::optional<std::vector<SessionRow>>;
  const fs::path file = state / "profiles/p/users/u/session.json";
  struct Case {
    std::string text;
    Rows rows;
  };
  const std::vector<Case> cases{
      {R"({"sessions": {"claude:home:default": "a", "web": "b", "codex:x": "c", ":bad": "d"}})",
       std::vector<SessionRow>{key_row("claude", "home", "default", "a"),
                               {.tag = SessionRow::Tag::unknown, .lane = std::nullopt, .session_id = "b"},
                               key_row("codex", "x", std::nullopt, "c"),
                               {.tag = SessionRow::Tag::unknown, .lane = std::nullopt, .session_id = "d"}}},
      {R"({"sessions": {"a:b": "", "c:d": 5, "e:f": null, "g:h": "i"}, "session_id": "top"})",
       std::vector<SessionRow>{key_row("g", "h", std::nullopt, "i")}},
      {R"({"sessions": {}, "session_id": "top"})", std::vector<SessionRow>{}},
      {R"({"sessions": "x", "session_id": "top"})",
       std::vector<SessionRow>{{.tag = SessionRow::Tag::legacy, .lane = std::nullopt, .session_id = "top"}}},
      {R"({"session_id": ""})", std::vector<SessionRow>{}},
      {R"({"other": 1})", std::vector<SessionRow>{}},
      {"[]", std::nullopt},
      {"null", std::nullopt},
      {"{broken", std::nullopt},
      {"{\"sessions\": {\"a:b\": \"\xFF\"}}", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(_session_map_pairs(file), c.rows) << c.text;
  }
  fs::remove(file);
  EXPECT_EQ(_session_map_pairs(file), Rows(std::vector<SessionRow>{})) << "nothing there";
  fs::create_directories(file);
  EXPECT_EQ(_session_map_pairs(file), Rows(std::vector<SessionRow>{})) << "a folder";
  fs::remove(file);
  write_file(tmp / "target.json", R"({"sessions": {"a:b": "c"}})");
  fs::create_symlink(tmp / "target.json", file);
  EXPECT_EQ(_session_map_pairs(file), std::nullopt) << "a link is never read";
  fs::remove(file);
  fs::create_symlink(tmp / "missing.json", file);
  EXPECT_EQ(_session_map_pairs(file), std::nullopt);
}

std::vector<fs::path> listed(const fs::path& root, std::size_t stop_after = SIZE_MAX) {
  std::vector<fs::path> paths;
  _iter_session_files(root, [&](const fs::path& path) {
    paths.push_back(path.lexically_relative(root));
    return paths.size() < stop_after;
  });
  return paths;
}

TEST_F(StateScan, ListingOrderAndPlaces) {
  EXPECT_TRUE(listed(state).empty()) << "no state folder at all";
  put("channels/imessage/profiles/default/users/abc/session.json", "{}");
  put("profiles/default/users/7/session.json", "{}");
  put("session.json", "{}");
  put("profiles/default/session.json", "{}");                      // wrong depth
  put("profiles/default/users/7/nested/session.json", "{}");       // wrong depth
  put("profiles/default/users/8/usage.json", "{}");                // another name
  put("channels/imessage/profiles/default/session.json", "{}");    // wrong depth
  put("channels/x/users/1/session.json", "{}");                    // no profiles folder
  fs::create_directories(state / "profiles/default/users/9/session.json");  // a folder under the name
  put("profiles/loose-file", "x");

  auto paths = listed(state);
  ASSERT_GE(paths.size(), 4u);
  EXPECT_EQ(paths.front(), "session.json");
  EXPECT_EQ(paths.back(), "channels/imessage/profiles/default/users/abc/session.json");
  std::vector<fs::path> middle(paths.begin() + 1, paths.end() - 1);
  std::sort(middle.begin(), middle.end());
  EXPECT_EQ(middle, (std::vector<fs::path>{"profiles/default/users/7/session.json",
                                           "profiles/default/users/9/session.json"}));

  EXPECT_EQ(listed(state, 1), std::vector<fs::path>{"session.json"}) << "the listing stops when asked";
}

TEST_F(StateScan, ListingIncludesLinksAtTheFilePlacesButNeverEntersLinkedTopFolders) {
  fs::create_directories(state);
  fs::create_symlink(tmp / "missing.json", state / "session.json");
  fs::path real_profiles = tmp / "real-profiles";
  write_file(real_profiles / "default/users/7/session.json", "{}");
  fs::create_symlink(real_profiles, state / "profiles");
  put("channels/imessage/profiles/default/users/abc/session.json", "{}");
  EXPECT_EQ(listed(state), (std::vector<fs::path>{"session.json",
                                                  "channels/imessage/profiles/default/users/abc/session.json"}));

  fs::remove(state / "profiles");
  write_file(state / "profiles", "a file in the folder's place");
  fs::path real_channels = tmp / "real-channels";
  write_file(real_channels / "imessage/profiles/default/users/abc/session.json", "{}");
  fs::remove_all(state / "channels");
  fs::create_symlink(real_channels, state / "channels");
  EXPECT_EQ(listed(state), std::vector<fs::path>{"session.json"});
}

// --- The decision ---------------------------------------------------------------------

struct Asker {
  std::optional<Principal> principal{};
  std::string harness = "claude";
  std::string node = "home";
  std::optional<std::string> thread = "default";
};

struct DecisionCase {
  std::string label;
  std::vector<std::pair<std::string, std::string>> files;
  Asker asker;
  bool expected;
};

constexpr const char* kUser7 = "profiles/default/users/7/session.json";

TEST_F(StateScan, WhetherTheIdIsStoredElsewhere) {
  const Principal p7{7LL};
  Principal root_user{7LL};
  root_user.root_files = true;
  const Principal alice{std::string("alice"), "default", "imessage"};
  const std::string alice_file = "channels/imessage/profiles/default/users/" + encode_component("alice") + "/session.json";
  const std::string own = R"({"sessions": {"claude:home:default": "S"}})";

  const std::vector<DecisionCase> cases{
      {"empty state folder", {}, {.principal = p7}, false},
      {"only under the own lane", {{kUser7, own}}, {.principal = p7}, false},
      {"own lane beside other ids", {{kUser7, R"({"sessions": {"codex:x:default": "T", "claude:home:default": "S"}})"}},
       {.principal = p7}, false},
      {"another node", {{kUser7, R"({"sessions": {"claude:web:default": "S"}})"}}, {.principal = p7}, true},
      {"another harness", {{kUser7, R"({"sessions": {"codex:home:default": "S"}})"}}, {.principal = p7}, true},
      {"another thread", {{kUser7, R"({"sessions": {"claude:home:t1": "S"}})"}}, {.principal = p7}, true},
      {"own lane and another", {{kUser7, R"({"sessions": {"claude:home:default": "S", "claude:home:t1": "S"}})"}},
       {.principal = p7}, true},
      {"another user", {{"profiles/default/users/8/session.json", own}}, {.principal = p7}, true},
      {"another profile of the user", {{"profiles/work/users/7/session.json", own}}, {.principal = p7}, true},
      {"the user on another channel", {{"channels/imessage/profiles/default/users/7/session.json", own}},
       {.principal = p7}, true},
      {"the telegram channel folder is the telegram folder",
       {{"channels/telegram/profiles/default/users/7/session.json", own}}, {.principal = p7}, false},
      {"another channel's own lane", {{alice_file, own}}, {.principal = alice}, false},
      {"another channel's own lane seen by telegram", {{alice_file, own}}, {.principal = p7}, true},
      {"root file, no principal", {{"session.json", own}}, {}, false},
      {"root file, principal with its own folder", {{"session.json", own}}, {.principal = p7}, true},
      {"root file, principal of the root layout", {{"session.json", R"({"sessions": {"claude:home": "S"}})"}},
       {.principal = root_user, .thread = std::nullopt}, false},
      {"root legacy id, no principal, no thread", {{"session.json", R"({"session_id": "S"})"}},
       {.harness = "codex", .node = "web", .thread = std::nullopt}, false},
      {"root legacy id, no principal, a thread", {{"session.json", R"({"session_id": "S"})"}}, {}, true},
      {"legacy id in another user's file", {{"profiles/default/users/8/session.json", R"({"session_id": "S"})"}},
       {.principal = p7, .thread = std::nullopt}, true},
      {"legacy id in the own file", {{kUser7, R"({"session_id": "S"})"}}, {.principal = p7, .thread = std::nullopt},
       false},
      {"bare node member in the own file", {{kUser7, R"({"sessions": {"home": "S"}})"}},
       {.principal = p7, .thread = std::nullopt}, true},
      {"key ending in a colon reads as no thread", {{kUser7, R"({"sessions": {"claude:home:": "S"}})"}},
       {.principal = p7, .thread = std::nullopt}, false},
      {"an empty asked thread never matches", {{kUser7, R"({"sessions": {"claude:home": "S"}})"}},
       {.principal = p7, .thread = ""}, true},
      {"an empty asked thread and a legacy id", {{kUser7, R"({"session_id": "S"})"}}, {.principal = p7, .thread = ""},
       true},
      {"a node holding a colon", {{kUser7, R"({"sessions": {"claude:a:b:default": "S"}})"}},
       {.principal = p7, .node = "a:b"}, true},
      {"only in a file of invalid JSON", {{"profiles/default/users/8/session.json", R"({"sessions": {"a:b": "S")"}},
       {.principal = p7}, false},
      {"only in a file of the wrong shape", {{"profiles/default/users/8/session.json", R"(["S"])"}}, {.principal = p7},
       false},
      {"only at another depth", {{"profiles/default/session.json", own}, {"profiles/default/users/8/x/session.json", own}},
       {.principal = p7}, false},
      {"another id only", {{"profiles/default/users/8/session.json", R"({"sessions": {"claude:home:default": "T"}})"}},
       {.principal = p7}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(state);
    fs::create_directories(state);
    for (const auto& [rel, text] : c.files) put(rel, text);
    const Principal* principal = c.asker.principal ? &*c.asker.principal : nullptr;
    EXPECT_EQ(session_stored_elsewhere("S", c.asker.harness, c.asker.node,
                                       {.principal = principal, .thread = c.asker.thread}),
              c.expected);
  }
}

TEST_F(StateScan, FilesThatCannotBeUsedAreNeverConflicts) {
  const Principal p7{7LL};
  const std::string conflict = R"({"sessions": {"claude:web:default": "S"}})";
  write_file(tmp / "linked.json", conflict);
  fs::create_directories(state / "profiles/default/users/8");
  fs::create_symlink(tmp / "linked.json", state / "profiles/default/users/8/session.json");
  fs::create_directories(state / "profiles/default/users/9/session.json");
  fs::create_symlink(tmp / "linked.json", state / "session.json");
  EXPECT_FALSE(session_stored_elsewhere("S", "claude", "home", {.principal = &p7, .thread = "default"}));

  // A linked profiles folder is not entered; the channels folder still is.
  fs::remove_all(state / "profiles");
  write_file(tmp / "real/default/users/8/session.json", conflict);
  fs::create_symlink(tmp / "real", state / "profiles");
  EXPECT_FALSE(session_stored_elsewhere("S", "claude", "home", {.principal = &p7, .thread = "default"}));
  put("channels/imessage/profiles/default/users/x/session.json", conflict);
  EXPECT_TRUE(session_stored_elsewhere("S", "claude", "home", {.principal = &p7, .thread = "default"}));
}

TEST_F(StateScan, AnEmptyIdIsNeverLookedFor) {
  put("session.json", R"({"sessions": {"claude:home": ""}})");
  Principal nameless{std::string(""), "default", "imessage"};
  EXPECT_FALSE(session_stored_elsewhere("", "claude", "home", {.principal = &nameless}))
      << "returns before the asker's marker is even worked out";
  EXPECT_THROW(session_stored_elsewhere("S", "claude", "home", {.principal = &nameless}), ValueError);
}

TEST_F(StateScan, TheScanOnlyReads) {
  put(kUser7, R"({"session_id": "S", "junk": [1]})");
  put("profiles/default/users/8/session.json", "{broken");
  Principal p7{7LL};
  auto snapshot = [this] {
    std::vector<std::pair<fs::path, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator(state)) {
      if (entry.is_regular_file()) files.emplace_back(entry.path(), platform::files::read_file(entry.path()));
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  auto before = snapshot();
  EXPECT_TRUE(session_stored_elsewhere("S", "claude", "home", {.principal = &p7, .thread = "default"}));
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(state / "profiles/default/users/7/session.lock")) << "no lock is taken";
}

}  // namespace
}  // namespace vardeko::state
