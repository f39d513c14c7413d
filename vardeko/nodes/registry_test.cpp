// The registry read as a table of tool replies: the account list, the older
// home list with the hosted shares, and how rows become nodes.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "testing/support.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/nodes/test_support.hpp"

namespace vardeko::nodes {
namespace {
namespace fs = std::filesystem;
using testing_support::TarnixReply;
using testing_support::write_file;

class RegistryRead : public nodes_testing::NodesTool {
 protected:
  RegistryRead() {
    env.set("VARDEKO_TARNIX_HOME", home.string());
    for (const char* name : {"a", "b", "c"}) fs::create_directories(base / "f" / name);
    write_file(base / "f/b/.wrengal/node.yml", "description: b\n");
    write_file(base / "f/c/.tarnix/node.yml", "description: c\n");
    write_file(base / "f/file", "not a folder");
  }
  // `$B` in a reply stands for the test's base folder.
  std::string expand(std::string text) const {
    for (std::size_t at; (at = text.find("$B")) != std::string::npos;) text.replace(at, 2, base.string());
    return text;
  }
};

struct Case {
  const char* label;
  std::vector<std::pair<std::string, TarnixReply>> replies;
  std::string expected;
  std::vector<std::string> asked;
};

const TarnixReply fails{.out = "", .status = 1};
TarnixReply ok(const std::string& out) { return {.out = out, .status = 0}; }

TEST_F(RegistryRead, AccountList) {
  const std::string H = " home=$B/desk:";
  const std::vector<std::string> union_only{"list-account"};
  const std::vector<std::string> with_login{"list-account", "login"};
  const std::vector<std::string> fallback{"list-account", "list", "shared"};
  const Case cases[] = {
      {"empty list", {{"list-account", ok(R"({"nodes": []})")}}, "configured" + H, union_only},
      {"rows in order",
       {{"list-account", ok(R"({"nodes": [{"id": "b", "domains": ["$B/f/a"]}, {"id": "a", "parent": "b"}],
                               "other": 1})")}},
       "configured" + H + " b[dir=$B/f/a,domains=$B/f/a|]; a[parent=b];",
       union_only},
      {"hidden rows",
       {{"list-account",
         ok(R"({"nodes": [{"id": "h", "agentVisible": false}, {"id": "n", "agentVisible": null},
                          {"id": "z", "agentVisible": 0}, {"id": "t", "agentVisible": "false"},
                          {"id": "v", "agentVisible": true}]})")}},
       "configured" + H + " n[]; z[]; t[]; v[];", union_only},
      {"unusable rows and ids",
       {{"list-account",
         ok(R"({"nodes": [5, "x", null, [], {"id": "   "}, {"id": 7}, {"id": ""}, {"name": "q"},
                          {"id": " sp "}, {"id": "\u00a0"}]})")}},
       "configured" + H + "  sp [];", union_only},
      {"cloud-only then local with a folder",
       {{"list-account", ok(R"({"nodes": [{"id": "n", "availability": "cloud-only"}, {"id": "m"},
                                         {"id": "n", "domains": ["$B/f/a"]}]})")},
        {"login", ok("Logged in as me@x.io\n")}},
       "configured" + H + " n[dir=$B/f/a,domains=$B/f/a|]; m[];", with_login},
      {"local then cloud-only: the lookup is never made",
       {{"list-account", ok(R"({"nodes": [{"id": "n"}, {"id": "n", "availability": "cloud-only"}]})")},
        {"login", ok("Logged in as me@x.io\n")}},
       "configured" + H + " n[];", union_only},
      {"local rows: the first with a folder wins, in the first one's place",
       {{"list-account",
         ok(R"({"nodes": [{"id": "n", "domains": ["$B/missing"], "parent": "p1"}, {"id": "o"},
                          {"id": "n", "domains": ["$B/f/a"], "parent": "p2"},
                          {"id": "n", "domains": ["$B/f/b"], "parent": "p3"},
                          {"id": "o", "parent": "later"}]})")}},
       "configured" + H + " n[dir=$B/f/a,parent=p2,domains=$B/f/a|]; o[];", union_only},
      {"shared rows",
       {{"list-account",
         ok(R"({"nodes": [{"id": "s", "availability": "shared", "ref": "r1", "ownerEmail": "o@x",
                           "grantRole": "member", "grantMode": "local", "domains": ["$B/f/a"], "parent": "p"},
                          {"id": "s", "availability": "shared", "ref": "r2"},
                          {"id": "t", "availability": "shared", "ref": " r3 ", "ownerEmail": 5,
                           "grantRole": null, "grantMode": "anything"},
                          {"id": "u", "availability": "shared"},
                          {"id": "w", "availability": "shared", "ref": "  "},
                          {"id": "u", "availability": "cloud-only", "parent": ""},
                          {"id": "s", "domains": ["$B/f/b"]}]})")},
        {"login", ok("no account")}},
       "configured" + H +
           " s[dir=$B/f/b,domains=$B/f/b|]; t[shared,row= r3 ,mode=anything]; u[parent=];",
       with_login},
      {"cloud-only rows look the address up once",
       {{"list-account", ok(R"({"nodes": [{"id": "c1", "availability": "cloud-only", "parent": "p"},
                                         {"id": "c2", "availability": "cloud-only", "parent": 3}]})")},
        {"login", ok("Logged in as me@x.io\n")}},
       "configured" + H + " c1[parent=p,remote=me@x.io/c1]; c2[remote=me@x.io/c2];", with_login},
      {"cloud-only rows without a readable status",
       {{"list-account", ok(R"({"nodes": [{"id": "c1", "availability": "cloud-only"},
                                         {"id": "c2", "availability": "cloud-only"}]})")},
        {"login", fails}},
       "configured" + H + " c1[]; c2[];", with_login},
      {"availability is matched with its case",
       {{"list-account", ok(R"({"nodes": [{"id": "c", "availability": "Cloud-Only", "parent": ""},
                                         {"id": "s", "availability": "SHARED", "ref": "r"}]})")}},
       "configured" + H + " c[]; s[];", union_only},
      {"domains and the working folder",
       {{"list-account",
         ok(R"({"nodes": [{"id": "marker", "domains": ["rel/x", "$B/missing", "$B/f/a", "$B/f/b", 7, "$B/f/a"]},
                          {"id": "first", "domains": ["$B/f/file", "$B/f/a", "$B/f/c/"]},
                          {"id": "tarnix-marker", "domains": ["$B/f/c/", "$B/f/b"]},
                          {"id": "tilde", "domains": ["~/x", "$B/f/a"]},
                          {"id": "text", "domains": "$B/f/a"},
                          {"id": "object", "domains": {"$B/f/a": 1}},
                          {"id": "none", "domains": null}]})")}},
       "configured" + H +
           " marker[dir=$B/f/b,domains=$B/missing|$B/f/a|$B/f/b|$B/f/a|];"
           " first[dir=$B/f/c/,domains=$B/f/file|$B/f/a|$B/f/c/|];"
           " tarnix-marker[dir=$B/f/c/,domains=$B/f/c/|$B/f/b|];"
           " tilde[dir=$B/f/a,domains=$B/f/a|]; text[]; object[]; none[];",
       union_only},
      {"the shared flag as a truth value",
       {{"list-account", ok(R"({"nodes": [{"id": "a", "shared": "no"}, {"id": "b", "shared": "false"},
                                         {"id": "c", "shared": 0}, {"id": "d", "shared": ""},
                                         {"id": "e", "shared": []}, {"id": "f", "shared": [0]},
                                         {"id": "g", "shared": 0.0}, {"id": "h", "shared": null}]})")}},
       "configured" + H + " a[shared]; b[shared]; c[]; d[]; e[]; f[shared]; g[]; h[];", union_only},
      {"parent of a local row",
       {{"list-account", ok(R"({"nodes": [{"id": "a", "parent": ""}, {"id": "b", "parent": " "},
                                         {"id": "c", "parent": 1}]})")}},
       "configured" + H + " a[]; b[parent= ]; c[];", union_only},
      {"nodes that is an object falls back",
       {{"list-account", ok(R"({"nodes": {"id": "x"}})")},
        {"list", ok(R"({"nodes": [{"id": "legacy"}]})")},
        {"shared", ok(R"({"nodes": []})")}},
       "configured" + H + " legacy[];", fallback},
      {"an array falls back",
       {{"list-account", ok(R"([{"id": "x"}])")}, {"list", ok(R"({"nodes": []})")}, {"shared", ok("")}},
       "configured" + H, fallback},
      {"plain text falls back",
       {{"list-account", ok("Usage: tarnix list")}, {"list", ok(R"({"nodes": []})")}, {"shared", ok("")}},
       "configured" + H, fallback},
      {"empty output falls back",
       {{"list-account", ok("")}, {"list", ok(R"({"nodes": []})")}, {"shared", ok("")}},
       "configured" + H, fallback},
      {"a failing tool falls back",
       {{"list-account", {.out = R"({"nodes": [{"id": "x"}]})", .status = 2}},
        {"list", ok(R"({"nodes": [{"id": "y"}]})")},
        {"shared", fails}},
       "configured" + H + " y[];", fallback},
      {"both lists fail",
       {{"list-account", fails}, {"list", fails}, {"shared", ok(R"({"nodes": []})")}},
       "unconfigured" + H, {"list-account", "list"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    clear_replies();
    forget_calls();
    for (const auto& [q, reply] : c.replies) {
      TarnixReply r = reply;
      r.out = expand(r.out);
      tool.reply(q, r);
    }
    EXPECT_EQ(describe(read_registry()), c.expected);
    EXPECT_EQ(questions(), c.asked);
  }
}

TEST_F(RegistryRead, LegacyListAndHostedShares) {
  const std::string H = " home=$B/desk:";
  const std::vector<std::string> all{"list-account", "list", "shared"};
  const Case cases[] = {
      {"home list fails: shares are never asked for",
       {{"list", fails}, {"shared", ok(R"({"nodes": [{"id": "r", "grantMode": "hosted", "title": "s"}]})")}},
       "unconfigured" + H, {"list-account", "list"}},
      {"home list unusable",
       {{"list", ok(R"({"rows": []})")}, {"shared", ok("")}}, "unconfigured" + H, {"list-account", "list"}},
      {"empty home list with two shares",
       {{"list", ok(R"({"nodes": []})")},
        {"shared", ok(R"({"nodes": [
            {"id": "r1", "grantMode": "hosted", "title": "one", "ownerEmail": "o@x", "grantRole": "member"},
            {"id": "r2", "grantMode": "hosted", "nodeId": "two", "ownerEmail": 1}]})")}},
       "configured" + H + " one[shared,row=r1,owner=o@x,role=member,mode=hosted]; two[shared,row=r2,mode=hosted];",
       all},
      {"a local node replaces a share of its name in the share's place",
       {{"list", ok(R"({"nodes": [{"id": "loc"}, {"id": "same", "domains": ["$B/f/a"]}]})")},
        {"shared", ok(R"({"nodes": [{"id": "r1", "grantMode": "hosted", "title": "same"},
                                     {"id": "r2", "grantMode": "hosted", "title": "other"}]})")}},
       "configured" + H + " same[dir=$B/f/a,domains=$B/f/a|]; other[shared,row=r2,mode=hosted]; loc[];", all},
      {"share rows that are left out",
       {{"list", ok(R"({"nodes": []})")},
        {"shared", ok(R"({"nodes": [
            {"id": "r1", "grantMode": "local", "title": "a"}, {"id": "r2", "grantMode": "Hosted", "title": "b"},
            {"id": "r3", "title": "c"}, {"id": " ", "grantMode": "hosted", "title": "d"},
            {"id": 4, "grantMode": "hosted", "title": "e"}, 7,
            {"id": "r6", "grantMode": "hosted", "title": "", "nodeId": "by-node-id"},
            {"id": "r7", "grantMode": "hosted", "title": "  ", "nodeId": "skipped"},
            {"id": "r8", "grantMode": "hosted", "title": 8, "nodeId": "skipped"},
            {"id": "r9", "grantMode": "hosted", "title": null, "nodeId": " "},
            {"id": "r10", "grantMode": "hosted"}]})")}},
       "configured" + H + " by-node-id[shared,row=r6,mode=hosted];", all},
      {"the later of two shares with one title, in the earlier one's place",
       {{"list", ok(R"({"nodes": []})")},
        {"shared", ok(R"({"nodes": [{"id": "r1", "grantMode": "hosted", "title": "t"},
                                     {"id": "r2", "grantMode": "hosted", "title": "u"},
                                     {"id": "r3", "grantMode": "hosted", "title": "t"}]})")}},
       "configured" + H + " t[shared,row=r3,mode=hosted]; u[shared,row=r2,mode=hosted];", all},
      {"the later of two home rows with one id, in the earlier one's place; every row is local",
       {{"list", ok(R"({"nodes": [{"id": "n", "domains": ["$B/f/a"]}, {"id": "m", "agentVisible": false},
                                  {"id": "n", "parent": "p"},
                                  {"id": "c", "availability": "cloud-only"},
                                  {"id": "s", "availability": "shared", "ref": "r"}, {"id": " "}]})")},
        {"shared", ok("")}},
       "configured" + H + " n[parent=p]; m[]; c[]; s[];", all},
      {"a share list that fails leaves the local nodes",
       {{"list", ok(R"({"nodes": [{"id": "n"}]})")},
        {"shared", {.out = R"({"nodes": [{"id": "r", "grantMode": "hosted", "title": "s"}]})", .status = 1}}},
       "configured" + H + " n[];", all},
      {"a share list that is not JSON",
       {{"list", ok(R"({"nodes": [{"id": "n"}]})")}, {"shared", ok("[1, 2")}}, "configured" + H + " n[];", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    clear_replies();
    forget_calls();
    tool.reply("list-account", fails);
    for (const auto& [q, reply] : c.replies) {
      TarnixReply r = reply;
      r.out = expand(r.out);
      tool.reply(q, r);
    }
    EXPECT_EQ(describe(read_registry()), c.expected);
    EXPECT_EQ(questions(), c.asked);
  }
}

TEST_F(RegistryRead, NoHomeRunsNothing) {
  env.unset("VARDEKO_TARNIX_HOME");
  tool.reply("list-account", ok(R"({"nodes": [{"id": "x"}]})"));
  Registry registry = read_registry();
  EXPECT_EQ(registry, (Registry{.nodes = {}, .configured = false, .home = std::nullopt}));
  EXPECT_TRUE(tool.calls().empty());
}

TEST_F(RegistryRead, EveryCallAsksAgainForTheHomeFound) {
  tool.reply("list-account", ok(R"({"nodes": [{"id": "x"}]})"));
  EXPECT_EQ(describe(read_registry()), "configured home=$B/desk: x[];");
  tool.reply("list-account", ok(R"({"nodes": [{"id": "y"}]})"));
  fs::create_directories(base / "desk2");
  env.set("VARDEKO_TARNIX_HOME", (base / "desk2").string());
  EXPECT_EQ(describe(read_registry()), "configured home=$B/desk2: y[];");
  auto calls = tool.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].home, home.string());
  EXPECT_EQ(calls[1].home, (base / "desk2").string());
}

TEST_F(RegistryRead, ConcurrentReadsAreIndependent) {
  fs::path odd = base / "desk 'x' $(y) \"z\"";
  fs::create_directories(odd);
  env.set("VARDEKO_TARNIX_HOME", odd.string());
  tool.reply("list-account", ok(expand(R"({"nodes": [{"id": "a", "domains": ["$B/f/a"]},
                                                     {"id": "c", "availability": "cloud-only"}]})")));
  tool.reply("login", ok("Logged in as me@x.io"));
  std::vector<Registry> results(8);
  std::vector<std::thread> threads;
  for (auto& result : results) threads.emplace_back([&result] { result = read_registry(); });
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) {
    EXPECT_EQ(describe(result),
              "configured home=$B/desk 'x' $(y) \"z\": a[dir=$B/f/a,domains=$B/f/a|]; c[remote=me@x.io/c];");
  }
  auto calls = tool.calls();
  EXPECT_EQ(calls.size(), 16u);
  for (const auto& call : calls) EXPECT_EQ(call.home, odd.string());
}

TEST(RegistryParse, UnusablePayloads) {
  for (std::string payload : {"", "  ", "null", "[]", "{}", R"({"nodes": null})", R"({"nodes": "x"})",
                              R"({"nodes": [)", "{\"nodes\": [{\"id\": \"\xFF\"}]}"}) {
    EXPECT_EQ(_parse_union(payload, "/h"), std::nullopt) << payload;
    EXPECT_EQ(_parse(payload), std::nullopt) << payload;
    EXPECT_TRUE(_parse_shares(payload).empty()) << payload;
  }
  EXPECT_EQ(_parse_union(R"( {"nodes": []} )", "/h"), NodeMap{});
}

TEST(RegistryParse, GrantAndLocalNodes) {
  auto row = nlohmann::json::parse(R"({"ref": "r", "grantMode": "local", "ownerEmail": "o@x"})");
  EXPECT_EQ(_grant_node(row, "n"), (Node{.id = "n", .directory = std::nullopt, .parent = std::nullopt,
                                         .shared = true, .row_uuid = "r", .owner_email = "o@x",
                                         .grant_mode = "local"}));
  EXPECT_EQ(_grant_node(nlohmann::json::object(), "n"), std::nullopt);
  EXPECT_EQ(_local_node(nlohmann::json::object(), "n"), (Node{.id = "n"}));
  EXPECT_EQ(_route_dir({}), std::nullopt);
  EXPECT_EQ(_route_dir({"relative", "/no/such/folder/anywhere"}), std::nullopt);
  EXPECT_EQ(_route_dir({"/"}), "/");
}

}  // namespace
}  // namespace vardeko::nodes
