#include "vardeko/access/grants.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "vardeko/access/queries.hpp"
#include "vardeko/access/store.hpp"
#include "vardeko/access/test_support.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::access {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// The expected value as the access file stores it: keys sorted.
Json sorted(const std::string& text) { return Json::parse(nlohmann::json::parse(text).dump()); }

const Result kUnreadable{false, "Access data cannot be read safely. Repair it before changing access."};

class AccessGrants : public ::testing::Test, protected testing_access::AccessFixture {
 protected:
  void store(const std::string& doc, std::string_view channel = "telegram") {
    Json data = Json::parse(doc);
    if (channel == "telegram" && !data.contains("telegram_access_version")) data["telegram_access_version"] = 2;
    _write(data, {.channel = std::string(channel)});
  }
  Json users() { return _load()["users"]; }
  Json grant(const std::string& id, const std::string& profile = "default") {
    return _load()["users"][id]["profiles"][profile];
  }
  fs::path owner_dir(long long id, const std::string& profile = "default") const {
    return state / "profiles" / profile / "users" / std::to_string(id);
  }
};

TEST_F(AccessGrants, NewGrantRecords) {
  EXPECT_EQ(_grant("owner").dump(), R"({"role":"owner","nodes":[],"threads":["default"]})");
  EXPECT_EQ(_grant("admin", Strings{"a"}, Strings{}).dump(), R"({"role":"member","nodes":["a"],"threads":["default"]})");
  EXPECT_EQ(_grant("member", Strings{"b", "b"}, Strings{"x"}).dump(),
            R"({"role":"member","nodes":["b","b"],"threads":["x"]})");
}

TEST_F(AccessGrants, EnsureOwnerRegistersAnOwnerOnAnEmptyRegistry) {
  EXPECT_EQ(ensure_owner(42LL, {}), (Result{true, "owner 42 is allowed on default."}));
  Json entry = users()["42"];
  EXPECT_EQ(entry["label"], "Owner");
  EXPECT_EQ(entry["enabled"], true);
  EXPECT_EQ(entry["profiles"]["default"], sorted(R"({"role": "owner", "nodes": ["*"], "threads": ["*"]})"));
  EXPECT_EQ(ensure_owner(std::string("42"), {.label = "Other", .profile = "work"}),
            (Result{true, "owner 42 is allowed on work."}));
  EXPECT_EQ(users()["42"]["label"], "Owner") << "a non-empty label stays";
  EXPECT_EQ(users()["42"]["profiles"].size(), 2u);
}

TEST_F(AccessGrants, EnsureOwnerKeepsAnExistingGrantAndLiftsTheRemoval) {
  store(R"({"users": {"7": {"label": "Ann", "enabled": false,
              "profiles": {"default": {"role": "member", "nodes": ["web"], "threads": ["x"], "rename": true}}}},
            "profile_denials": {"default": ["7", "8"], "work": ["7"]},
            "profile_revocations": {"default": {"7": 2}}})");
  Json before = grant("7");
  EXPECT_EQ(ensure_owner(7LL, {.label = "New"}), (Result{true, "owner 7 is allowed on default."}));
  Json data = _load();
  EXPECT_EQ(data["users"]["7"]["profiles"]["default"], before) << "a member stays a member";
  EXPECT_EQ(data["users"]["7"]["label"], "Ann");
  EXPECT_EQ(data["users"]["7"]["enabled"], true);
  EXPECT_EQ(data["profile_denials"]["default"], Json::parse(R"(["8"])"));
  EXPECT_EQ(data["profile_denials"]["work"], Json::parse(R"(["7"])")) << "other bots keep their removals";
  EXPECT_EQ(data["profile_revocations"]["default"]["7"], 2) << "the generation never goes back";
}

TEST_F(AccessGrants, EnsureOwnerCarriesTheOlderLayoutOnlyForTheDefaultTelegramBot) {
  testing_support::write_file(state / "model", "opus");
  ASSERT_TRUE(ensure_owner(42LL, {.profile = "work"}).ok);
  ASSERT_TRUE(ensure_owner(std::string("bob"), {.channel = "imessage"}).ok);
  EXPECT_FALSE(fs::exists(owner_dir(42, "work") / "model"));
  EXPECT_FALSE(fs::exists(owner_dir(42) / "model"));
  ASSERT_TRUE(ensure_owner(42LL, {}).ok);
  EXPECT_EQ(bytes(owner_dir(42) / "model"), "opus");
}

TEST_F(AccessGrants, AFailedCarryOverLeavesTheAccessFileAsItWas) {
  store(R"({"users": {}})");
  std::string before = bytes();
  testing_support::write_file(state / "session.json", R"({"sessions": {"claude:home": "s1"}})");
  testing_support::write_file(state / "effort", "hi\xFFgh");
  EXPECT_THROW(ensure_owner(42LL, {}), DecodeError);
  EXPECT_EQ(bytes(), before);
}

TEST_F(AccessGrants, RefusedChangesWriteNothing) {
  store(R"({"users": {"5": {"label": "E", "profiles": {"default": {"role": "member", "nodes": ["web"],
              "all_nodes": false, "threads": ["default"]}}},
                         "6": {"label": "F", "profiles": {"default": {"role": "member", "nodes": [],
              "all_nodes": true, "threads": ["default"]}}}}})");
  const std::string before = bytes();
  const std::string slug = " must be lowercase letters/digits/hyphens, starting with a letter.";
  struct Case {
    std::string name;
    std::function<Result()> call;
    std::string message;
  };
  const std::vector<Case> cases{
      {"id text", [] { return add_user(std::string("0123"), {}); }, "Telegram user id must be a positive integer"},
      {"id zero", [] { return add_user(0LL, {.role = "admin"}); }, "Telegram user id must be a positive private-chat id"},
      {"negative id", [] { return ensure_owner(-5LL, {}); }, "Telegram user id must be a positive private-chat id"},
      {"empty actor", [] { return add_user(std::string(""), {.channel = "imessage"}); },
       "Channel actor id must be a non-empty string"},
      {"role", [] { return add_user(5LL, {.role = "admin"}); }, "role must be one of: owner, member"},
      {"profile", [] { return add_user(5LL, {.profile = "Work"}); }, "Profile" + slug},
      {"owner profile", [] { return ensure_owner(5LL, {.profile = "9x"}); }, "Profile" + slug},
      {"member wildcard node", [] { return add_user(5LL, {.nodes = Strings{"web", "*"}}); },
       "wildcard node grants require role=owner."},
      {"padded node", [] { return add_user(5LL, {.nodes = Strings{" web"}}); },
       "Node name must be non-empty and not padded with spaces."},
      {"long node", [] { return add_user(5LL, {.nodes = Strings{std::string(65, 'n')}}); },
       "Node name must be at most 64 characters."},
      {"control node", [] { return add_user(5LL, {.nodes = Strings{"a\tb"}}); },
       "Node name must not contain control characters."},
      {"member wildcard thread", [] { return add_user(5LL, {.threads = Strings{"*"}}); },
       "wildcard thread grants require role=owner."},
      {"thread", [] { return add_user(5LL, {.threads = Strings{"ok", "Bad"}}); }, "Thread" + slug},
      {"grant profile first", [] { return grant_node(std::string("x"), " bad", {.profile = "Bad"}); }, "Profile" + slug},
      {"grant node before id", [] { return grant_node(std::string("x"), " bad", {}); },
       "Node name must be non-empty and not padded with spaces."},
      {"grant id", [] { return grant_node(std::string("x"), "web", {}); }, "Telegram user id must be a positive integer"},
      {"grant unknown user", [] { return grant_node(9LL, "web", {}); }, "no allowed user 9."},
      {"grant member wildcard", [] { return grant_node(5LL, "*", {}); }, "wildcard node grants require role=owner."},
      {"grant all nodes", [] { return grant_node(6LL, "web", {}); },
       "This grant uses All nodes. Replace the grant before selecting individual nodes."},
      {"grant bad thread", [] { return grant_node(5LL, "api", {.threads = Strings{"x", "Y"}}); }, "Thread" + slug},
      {"grant wildcard thread", [] { return grant_node(5LL, "api", {.threads = Strings{"*"}}); },
       "wildcard thread grants require role=owner."},
      {"revoke profile", [] { return revoke_node(5LL, "web", {.profile = ""}); }, "Profile" + slug},
      {"revoke no grant", [] { return revoke_node(5LL, "web", {.profile = "work"}); }, "no grant for 5 on work."},
      {"revoke no user", [] { return revoke_node(9LL, "web", {}); }, "no grant for 9 on default."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), (Result{false, c.message})) << c.name;
    EXPECT_EQ(bytes(), before) << c.name;
  }
  EXPECT_FALSE(fs::exists(state / "channels" / "imessage" / "access.json"));
}

TEST_F(AccessGrants, AddUserReplacesTheGrantOnOneBot) {
  store(R"({"users": {"5": {"label": "Eve", "username": "eve", "enabled": false,
              "profiles": {"default": {"role": "member", "nodes": [], "threads": ["default"], "all_nodes": true,
                                       "rename": true},
                           "work": {"role": "member", "nodes": ["w"], "threads": ["default"]}}}},
            "profile_denials": {"default": ["5"]}})");
  EXPECT_EQ(add_user(5LL, {.nodes = Strings{"a", "a"}}), (Result{true, "allowed 5 on default."}));
  Json data = _load();
  Json entry = data["users"]["5"];
  EXPECT_EQ(entry["profiles"]["default"], sorted(R"({"role": "member", "nodes": ["a", "a"], "threads": ["default"]})"));
  EXPECT_EQ(entry["profiles"]["work"]["nodes"], Json::parse(R"(["w"])"));
  EXPECT_EQ(entry["label"], "Eve");
  EXPECT_EQ(entry["username"], "eve") << "fields of other writers stay";
  EXPECT_EQ(entry["enabled"], true);
  EXPECT_EQ(data["profile_denials"]["default"], Json::array());

  EXPECT_TRUE(add_user(std::string("6"), {.threads = Strings{}}).ok);
  EXPECT_EQ(users()["6"]["label"], "6") << "a new user without a label is named by the id";
  EXPECT_EQ(grant("6")["threads"], Json::parse(R"(["default"])"));
  EXPECT_TRUE(add_user(6LL, {.label = "Six", .role = "owner", .nodes = Strings{"*"}, .threads = Strings{"*", "x"}}).ok);
  EXPECT_EQ(users()["6"]["label"], "Six");
  EXPECT_EQ(grant("6"), sorted(R"({"role": "owner", "nodes": ["*"], "threads": ["*", "x"]})"));
  EXPECT_EQ(add_user(std::string("alice"), {.label = "A", .channel = "imessage"}),
            (Result{true, "allowed alice on default."}));
  EXPECT_EQ(_load({.channel = "imessage"})["users"]["alice"]["label"], "A");
}

TEST_F(AccessGrants, GrantNodeExtendsOrCreatesAMemberGrant) {
  store(R"({"users": {"5": {"label": "E", "enabled": false, "profiles": {}},
                      "6": {"label": "O", "profiles": {"default": {"role": "owner", "nodes": [], "threads": []}}}},
            "profile_denials": {"default": ["5"]}})");
  EXPECT_EQ(grant_node(5LL, "web", {.threads = Strings{"x", "x"}}), (Result{true, "granted 5 access to web."}));
  EXPECT_EQ(grant_node(std::string("5"), "web", {}), (Result{true, "granted 5 access to web."}));
  Json data = _load();
  EXPECT_EQ(data["users"]["5"]["profiles"]["default"],
            sorted(R"({"role": "member", "nodes": ["web"], "threads": ["default", "x"]})"));
  EXPECT_EQ(data["users"]["5"]["enabled"], false) << "a grant does not enable the user";
  EXPECT_EQ(data["profile_denials"]["default"], Json::parse(R"(["5"])")) << "nor lift a removal";
  EXPECT_TRUE(grant_node(6LL, "*", {.threads = Strings{"*"}}).ok);
  EXPECT_EQ(grant("6"), sorted(R"({"role": "owner", "nodes": ["*"], "threads": ["*"]})"));
}

TEST_F(AccessGrants, RevokeNodeRemovesEveryEqualEntry) {
  store(R"({"users": {"5": {"label": "E", "profiles": {"default": {"role": "owner",
              "nodes": ["a", "*", "b", "a"], "threads": ["t"]}}}}})");
  EXPECT_EQ(revoke_node(5LL, "a", {}), (Result{true, "revoked 5 access to a."}));
  EXPECT_EQ(grant("5"), sorted(R"({"role": "owner", "nodes": ["*", "b"], "threads": ["t"]})"));
  EXPECT_TRUE(revoke_node(5LL, "*", {}).ok);
  EXPECT_EQ(grant("5")["nodes"], Json::parse(R"(["b"])"));
  std::string before = bytes();
  EXPECT_EQ(revoke_node(5LL, "zz", {}), (Result{true, "revoked 5 access to zz."}));
  EXPECT_EQ(bytes(), before);
}

TEST_F(AccessGrants, SetRename) {
  store(R"({"users": {"5": {"label": "M", "profiles": {"default": {"role": "member", "nodes": [], "threads": []}}},
                      "6": {"label": "O", "profiles": {"default": {"role": "owner", "nodes": [], "threads": []}}},
                      "7": {"label": "D", "enabled": false,
                            "profiles": {"default": {"role": "member", "nodes": [], "threads": []}}}}})");
  const std::string before = bytes();
  struct Case {
    UserId id;
    bool allowed;
    ProfileOptions options;
    Result expected;
  };
  const std::vector<Case> refusals{
      {std::string("x"), true, {.profile = "Bad"},
       {false, "Profile must be lowercase letters/digits/hyphens, starting with a letter."}},
      {std::string("x"), true, {}, {false, "Telegram user id must be a positive integer"}},
      {9LL, true, {}, {false, "no allowed user 9."}},
      {5LL, true, {.profile = "work"}, {false, "no grant for 5 on work."}},
      {6LL, true, {}, {true, "6 is an owner of default and can already rename it."}},
      {6LL, false, {}, {false, "6 is an owner of default. Owner rename stays."}},
  };
  for (const Case& c : refusals) {
    EXPECT_EQ(set_rename(c.id, c.allowed, c.options), c.expected) << c.expected.message;
    EXPECT_EQ(bytes(), before) << c.expected.message;
  }
  EXPECT_EQ(set_rename(5LL, true, {}), (Result{true, "rename allowed for 5 on default."}));
  EXPECT_EQ(grant("5")["rename"], true);
  EXPECT_EQ(set_rename(5LL, true, {}), (Result{true, "rename allowed for 5 on default."}));
  EXPECT_EQ(set_rename(std::string("5"), false, {}), (Result{true, "rename removed for 5 on default."}));
  EXPECT_EQ(grant("5")["rename"], false) << "withdrawing keeps the key";
  EXPECT_EQ(set_rename(7LL, true, {}),
            (Result{true, "rename allowed for 7 on default. The user is disabled, so the command stays blocked."}));
  EXPECT_EQ(grant("7")["rename"], true);
}

TEST_F(AccessGrants, ListUsers) {
  EXPECT_EQ(list_users(), Json::object());
  EXPECT_EQ(list_users({.profile = "work"}), Json::object());
  store(R"({"users": {"9": {"label": "N", "profiles": {"work": {"role": "member", "nodes": [], "threads": []}}},
                      "10": {"label": "T", "profiles": {"default": {"role": "owner", "nodes": [], "threads": []}}}}})");
  Json all = list_users();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.begin().key(), "10") << "ids come in text order";
  Json work = list_users({.profile = "work"});
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work["9"]["label"], "N");
  EXPECT_THROW(list_users({.channel = "Bad"}), ValueError);
  put("{broken");
  EXPECT_EQ(list_users(), Json::object());
}

TEST_F(AccessGrants, AnUnreadableAccessFileRefusesEveryChange) {
  for (const std::string text : {"{broken", R"({"users": {"5": {"profiles": {"default": {"role": "boss"}}}}})"}) {
    put(text);
    EXPECT_EQ(ensure_owner(5LL, {}), kUnreadable);
    EXPECT_EQ(add_user(5LL, {}), kUnreadable);
    EXPECT_EQ(grant_node(5LL, "web", {}), kUnreadable);
    EXPECT_EQ(revoke_node(5LL, "web", {}), kUnreadable);
    EXPECT_EQ(set_rename(5LL, true, {}), kUnreadable);
    EXPECT_EQ(bytes(), text) << "the damaged file is never replaced";
  }
}

TEST_F(AccessGrants, TwoProcessesChangingAccessAtOnceLoseNoChange) {
  // Each change reads, changes and writes the whole file; only the registry's
  // transaction keeps the other process's users from being overwritten.
  ASSERT_TRUE(ensure_owner(1LL, {}).ok);
  constexpr int kEach = 25;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = true;
    for (int i = 0; i < kEach; ++i) {
      ok = ok && add_user(1000LL + i, {.nodes = Strings{"c"}}).ok && grant_node(1LL, "c" + std::to_string(i), {}).ok;
    }
    ::_exit(ok ? 0 : 1);
  }
  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(add_user(2000LL + i, {.nodes = Strings{"p"}}).ok);
    EXPECT_TRUE(grant_node(1LL, "p" + std::to_string(i), {}).ok);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Json data = _load();
  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(data["users"].contains(std::to_string(1000 + i))) << i;
    EXPECT_TRUE(data["users"].contains(std::to_string(2000 + i))) << i;
  }
  EXPECT_EQ(data["users"]["1"]["profiles"]["default"]["nodes"].size(), 1u + 2 * kEach) << "no node grant lost";
}

TEST_F(AccessGrants, MultiUserSwitchIsWrittenInTheTelegramTransaction) {
  EXPECT_EQ(set_multi_user(true), (Result{.ok = true}));
  EXPECT_EQ(bytes(state / "multi-user"), "on\n");
  EXPECT_TRUE(config::multi_user_enabled());
  EXPECT_EQ(set_multi_user(false), (Result{.ok = true}));
  EXPECT_EQ(bytes(state / "multi-user"), "off\n");
  EXPECT_FALSE(config::multi_user_enabled());

  // Like every access change it is refused while the access file cannot be
  // read safely, and then writes nothing.
  put("{ not json");
  EXPECT_EQ(set_multi_user(true), (Result{.ok = false, .message = std::string(REPAIR_BEFORE_CHANGING)}));
  EXPECT_EQ(bytes(state / "multi-user"), "off\n");
}

}  // namespace
}  // namespace vardeko::access
