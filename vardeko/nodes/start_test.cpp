// The apex and default node, and each person's start and active node, with
// real access files and a bot settings store installed through the state seam.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "testing/support.hpp"
#include "vardeko/access/records.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/bot_settings/mutate.hpp"
#include "vardeko/bot_settings/resolution_test_support.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/nodes/test_support.hpp"
#include "vardeko/state/core.hpp"
#include "vardeko/state/store.hpp"
#include "vardeko/state/threads.hpp"

namespace vardeko::nodes {
namespace {
namespace fs = std::filesystem;
using state::Principal;
using testing_support::write_file;

Registry registry_of(std::vector<Node> nodes) {
  Registry registry{.configured = true, .home = "/h"};
  for (auto& node : nodes) {
    std::string id = node.id;
    registry.nodes.emplace_back(std::move(id), std::move(node));
  }
  return registry;
}

TEST(ApexNode, ApexAndDefault) {
  struct Case {
    const char* label;
    std::vector<Node> nodes;
    std::optional<std::string> apex;
  };
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"code point order, capitals first", {Node{.id = "beta"}, Node{.id = "Alpha"}}, "Alpha"},
      {"Beta before alpha", {Node{.id = "alpha"}, Node{.id = "Beta"}}, "Beta"},
      {"Zeta before alpha", {Node{.id = "alpha"}, Node{.id = "Zeta"}}, "Zeta"},
      {"only shared, remote or children",
       {Node{.id = "a", .shared = true}, Node{.id = "b", .remote_ref = "me@x/b"}, Node{.id = "c", .parent = "z"}},
       std::nullopt},
      {"an empty parent counts as none", {Node{.id = "b", .parent = ""}, Node{.id = "c", .parent = "b"}}, "b"},
      {"a folder is not needed", {Node{.id = "n"}}, "n"},
      {"a hosted share that is not marked shared",
       {Node{.id = "a", .row_uuid = "r"}, Node{.id = "b", .directory = "/b"}}, "a"},
  };
  for (const auto& c : cases) {
    Registry registry = registry_of(c.nodes);
    EXPECT_EQ(apex(registry), c.apex) << c.label;
    EXPECT_EQ(default_node(&registry), c.apex.value_or("home")) << c.label;
  }
}

TEST(ApexNode, EligibleLocal) {
  const std::pair<std::optional<Node>, bool> cases[] = {
      {std::nullopt, false},
      {Node{.id = "n", .directory = "/w/n"}, true},
      {Node{.id = "n", .directory = "/w/n", .row_uuid = ""}, true},
      {Node{.id = "n", .directory = "w/n"}, false},
      {Node{.id = "n", .directory = ""}, false},
      {Node{.id = "n"}, false},
      {Node{.id = "n", .directory = "/w/n", .shared = true}, false},
      {Node{.id = "n", .directory = "/w/n", .row_uuid = "r", .grant_mode = "local"}, false},
      {Node{.id = "n", .directory = "/w/n", .remote_ref = "me@x/n"}, false},
  };
  for (const auto& [node, expected] : cases) {
    EXPECT_EQ(is_eligible_local(node ? &*node : nullptr), expected) << (node ? node->id : "none");
  }
}

// The bot settings store as the state seam reaches it: per profile, whether
// it is in force and the bot's values; or an error of the store.
struct FakeStore {
  static inline std::map<std::string, nlohmann::json, std::less<>> values{};
  static inline bool in_force = false;
  static inline bool broken = false;
  static inline std::vector<std::string> asked_users{};

  static state::StoreActivity active(std::string_view) {
    return in_force ? state::StoreActivity::active : state::StoreActivity::inactive;
  }
  static std::optional<nlohmann::json> value(std::string_view, std::string_view key, std::string_view user) {
    asked_users.emplace_back(user);
    if (broken) throw bot_settings::SettingsError("target_changed", "This profile is no longer the same bot.");
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

class StartNode : public nodes_testing::NodesTool {
 protected:
  StartNode() {
    FakeStore::values.clear();
    FakeStore::in_force = true;
    FakeStore::broken = false;
    FakeStore::asked_users.clear();
    env.set("VARDEKO_TARNIX_HOME", home.string());
    for (const char* name : {"alpha", "Beta", "beta", "Alpha", "site", "root"}) {
      fs::create_directories(base / "f" / name);
    }
  }
  ~StartNode() override { state::install_catalog_store(previous); }

  void start(const std::string& node) { FakeStore::values["start.node"] = node; }
  // The access file of Telegram with one user's grant on the default bot.
  void grant(const std::string& user, const nlohmann::json& grant_record) {
    nlohmann::json doc = {{"users", {{user, {{"profiles", {{"default", grant_record}}}}}}},
                          {"tarnix_home", home.string()},
                          {"telegram_access_version", 2}};
    write_file(state / "access.json", doc.dump());
  }
  void grant_nodes(const std::vector<std::string>& names) {
    grant("42", {{"role", "owner"}, {"nodes", names}});
  }
  Node local(const std::string& id) const { return Node{.id = id, .directory = (base / "f" / id).string()}; }
  // A node below the top-level "root", so that "root" stays the apex.
  Node child(const std::string& id) const {
    return Node{.id = id, .directory = (base / "f" / id).string(), .parent = "root"};
  }

  state::CatalogStore previous =
      state::install_catalog_store({.active = &FakeStore::active, .value = &FakeStore::value});
  Principal person{42LL, "default", "telegram"};
};

TEST_F(StartNode, RecordedActiveNodeWinsUnchecked) {
  Registry registry = registry_of({local("site")});
  state::write_active("gone-node", &person);
  start("site");
  grant_nodes({});
  EXPECT_EQ(active_node(&person, &registry), "gone-node");
  EXPECT_FALSE(no_permitted_node(&person, &registry));
  EXPECT_TRUE(tool.calls().empty());

  // Without a principal: the record of the older root layout, else the
  // default node.
  EXPECT_EQ(active_node(nullptr, &registry), "site");
  state::write_active("root-active", nullptr);
  EXPECT_EQ(active_node(nullptr, &registry), "root-active");
  EXPECT_FALSE(no_permitted_node(nullptr, &registry));
}

TEST_F(StartNode, NoStartNode) {
  Registry registry = registry_of({local("root"), local("site")});
  grant_nodes({});  // nothing allowed: still only the default, and never reported
  struct Case {
    const char* label;
    Principal principal;
    bool in_force;
    std::optional<nlohmann::json> value;
  };
  const Case cases[] = {
      {"other channel", Principal{std::string("42"), "default", "imessage"}, true, "site"},
      {"id that is not decimal", Principal{std::string("abc"), "default", "telegram"}, true, "site"},
      {"negative id", Principal{-5LL, "default", "telegram"}, true, "site"},
      {"store not in force", Principal{42LL, "default", "telegram"}, false, "site"},
      {"no value", Principal{42LL, "default", "telegram"}, true, std::nullopt},
      {"empty value", Principal{42LL, "default", "telegram"}, true, ""},
      {"value that is not text", Principal{42LL, "default", "telegram"}, true, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeStore::in_force = c.in_force;
    FakeStore::values.clear();
    if (c.value) FakeStore::values["start.node"] = *c.value;
    EXPECT_EQ(_stored_start(c.principal), std::nullopt);
    EXPECT_EQ(_select_start(c.principal, registry), std::nullopt);
    EXPECT_EQ(active_node(&c.principal, &registry), "root");
    EXPECT_FALSE(no_permitted_node(&c.principal, &registry));
  }
}

TEST_F(StartNode, StartNodeIsTheBotsValue) {
  start("site");
  EXPECT_EQ(_stored_start(person), "site");
  EXPECT_EQ(_stored_start(Principal{std::string("0042"), "default", "telegram"}), "site");
  // Asked for the bot as a whole, not for the person.
  for (const auto& user : FakeStore::asked_users) EXPECT_EQ(user, "0");

  FakeStore::broken = true;
  EXPECT_EQ(_stored_start(person), std::nullopt);
}

TEST_F(StartNode, StartNodeChosenWhenEligibleAndAllowed) {
  Registry registry = registry_of({local("root"), local("site")});
  start("site");
  grant_nodes({"site", "root"});
  EXPECT_EQ(_select_start(person, registry), "site");
  EXPECT_EQ(active_node(&person, &registry), "site");
  EXPECT_FALSE(no_permitted_node(&person, &registry));

  // Not allowed: the default node.
  grant_nodes({"root"});
  EXPECT_EQ(active_node(&person, &registry), "root");
}

TEST_F(StartNode, StartNodeThatIsNoOwnLocalNodeIsPassedOver) {
  Registry registry = registry_of({local("root"), Node{.id = "far", .remote_ref = "me@x/far"},
                                   Node{.id = "share", .shared = true, .row_uuid = "r"},
                                   Node{.id = "bare", .parent = "root"}});
  grant("42", {{"role", "owner"}, {"nodes", {"*"}}});
  for (std::string stored : {"far", "share", "bare", "home", "missing"}) {
    start(stored);
    EXPECT_EQ(active_node(&person, &registry), "root") << stored;
  }
}

TEST_F(StartNode, FallsBackToTheFirstAllowedNodeInFoldedOrder) {
  start("nowhere");
  Registry upper = registry_of({local("root"), child("beta"), child("Alpha")});
  grant_nodes({"beta", "Alpha"});
  EXPECT_EQ(active_node(&person, &upper), "Alpha");

  Registry lower = registry_of({local("root"), child("Beta"), child("alpha")});
  grant_nodes({"Beta", "alpha"});
  EXPECT_EQ(active_node(&person, &lower), "alpha");

  // Not mounted or not routable nodes are passed over.
  Registry mixed = registry_of({local("root"), Node{.id = "a-unmounted", .row_uuid = "r", .grant_mode = "local"},
                                Node{.id = "b-bare", .parent = "root"}, child("site")});
  grant_nodes({"a-unmounted", "b-bare", "site", "share:r"});
  EXPECT_EQ(active_node(&person, &mixed), "site");
}

TEST_F(StartNode, NoNodeAllowedAtAll) {
  Registry registry = registry_of({local("root"), local("site")});
  start("site");
  grant_nodes({});
  EXPECT_EQ(_select_start(person, registry), std::nullopt);
  EXPECT_EQ(active_node(&person, &registry), "root");
  EXPECT_TRUE(no_permitted_node(&person, &registry));

  fs::remove(state / "access.json");  // no grant at all
  EXPECT_TRUE(no_permitted_node(&person, &registry));

  state::write_active("site", &person);
  EXPECT_FALSE(no_permitted_node(&person, &registry));
}

TEST_F(StartNode, HomeIsTheFallbackWithoutNamedNodes) {
  Registry empty = registry_of({});
  start("site");
  grant_nodes({"home"});
  EXPECT_EQ(_select_start(person, empty), "home");
  grant_nodes({});
  EXPECT_EQ(_select_start(person, empty), std::nullopt);
  EXPECT_EQ(active_node(&person, &empty), "home");
}

TEST_F(StartNode, RegistryIsReadOnceWhenNotGiven) {
  tool.reply("list-account", {.out = R"({"nodes": [{"id": "root", "domains": [")" + (base / "f/root").string() +
                                         R"("]}, {"id": "site", "domains": [")" + (base / "f/site").string() +
                                         R"("]}]})"});
  start("site");
  grant_nodes({"site"});
  EXPECT_EQ(active_node(&person), "site");
  EXPECT_EQ(tool.calls().size(), 1u);
  EXPECT_FALSE(no_permitted_node(&person));
  EXPECT_EQ(tool.calls().size(), 2u);
  EXPECT_EQ(default_node(), "root");
  EXPECT_EQ(tool.calls().size(), 3u);
}

TEST_F(StartNode, RouteOk) {
  Registry registry = registry_of({local("site"), Node{.id = "unmounted", .row_uuid = "r", .grant_mode = "local"},
                                   Node{.id = "hosted", .row_uuid = "r2"}, Node{.id = "bare"},
                                   Node{.id = "far", .remote_ref = "me@x/far"}});
  grant_nodes({"site", "unmounted", "bare", "far", "home", "missing", "share:r2"});
  access::AuthContext ctx = _actor_context(person);
  const std::pair<std::string, bool> cases[] = {
      {"", false},      {"site", true},    {"unmounted", false}, {"hosted", false},
      {"bare", false},  {"far", true},     {"home", true},       {"missing", false},
  };
  for (const auto& [node, expected] : cases) EXPECT_EQ(_route_ok(ctx, node, registry), expected) << node;
  grant_nodes({"site"});
  EXPECT_FALSE(_route_ok(ctx, "home", registry));
  EXPECT_FALSE(_route_ok(ctx, "far", registry));
}

// The start node as the real bot settings store keeps it: saved together
// with the desktop home it was chosen in.
class StartNodeInStore : public ::testing::Test, protected bot_settings::resolution_testing::SettingsWorld {
 protected:
  StartNodeInStore() {
    bot();
    observe();
    access(R"({"users": {"42": {"profiles": {"default": {"role": "owner", "nodes": ["root", "site"]}}}}})");
  }
  void choose(const std::string& node) {
    bot_settings::_mutate("default", bot_settings::Actor{.kind = "local-admin"},
                          {{{"scope", "bot"}, {"op", "set"}, {"key", "start.node"}, {"value", node}}});
  }
  Principal person{42LL, "default", "telegram"};
};

TEST_F(StartNodeInStore, AStartNodeSavedUnderAnotherDesktopHomeIsPassedOver) {
  fs::path home = list_nodes({"root", "site"});
  choose("site");
  ASSERT_EQ(stored()["start_node_home"], home.string());
  Registry registry = read_registry();
  EXPECT_EQ(_select_start(person, registry), "site");
  EXPECT_EQ(active_node(&person, &registry), "site");

  // The same nodes under another home: the saved choice belongs to the old
  // one, so the default node is taken.
  fs::path moved = folder.tmp / "moved";
  fs::create_directories(moved);
  env.set("VARDEKO_TARNIX_HOME", moved.string());
  EXPECT_EQ(_select_start(person, registry), "root");
  EXPECT_EQ(active_node(&person, &registry), "root");

  // Back in the home it was saved in (written another way): chosen again.
  env.set("VARDEKO_TARNIX_HOME", home.string() + "/./");
  EXPECT_EQ(active_node(&person, &registry), "site");
}

TEST_F(StartNodeInStore, OneChoiceReadsTheRegistryOnce) {
  list_nodes({"root", "site", "docs"});
  // An all-nodes grant is measured against the registry; every fallback step
  // must use the one the choice started with.
  access(R"({"users": {"42": {"profiles": {"default": {"role": "owner", "all_nodes": true}}}}})");
  choose("site");
  fs::path moved = folder.tmp / "moved";
  fs::create_directories(moved);
  env.set("VARDEKO_TARNIX_HOME", moved.string());  // so the saved node is passed over
  std::size_t before = tool.calls().size();
  EXPECT_EQ(active_node(&person), "docs");  // the apex, as the default node
  EXPECT_EQ(tool.calls().size() - before, 1u) << "one tarnix run for one choice";
}

TEST(ActorContext, FromPrincipal) {
  struct Case {
    Principal principal;
    state::UserId user_id;
  };
  const Case cases[] = {
      {Principal{std::string("12345"), "work", "telegram"}, 12345LL},
      {Principal{std::string("abc"), "work", "telegram"}, std::string("abc")},
      {Principal{std::string(""), "work", "telegram"}, std::string("")},
      {Principal{std::string("-5"), "work", "telegram"}, std::string("-5")},
      // Digits of other scripts stay text: they must never become the numeric
      // id of another person (user 123, user 8, user 42).
      {Principal{std::string("\xD9\xA1\xD9\xA2\xD9\xA3"), "work", "telegram"},
       std::string("\xD9\xA1\xD9\xA2\xD9\xA3")},
      {Principal{std::string("\xF0\x9D\x9F\x98\xF0\x9D\x9F\xA0"), "work", "telegram"},
       std::string("\xF0\x9D\x9F\x98\xF0\x9D\x9F\xA0")},
      {Principal{std::string("\xEF\xBC\x94\xEF\xBC\x92"), "work", "telegram"}, std::string("\xEF\xBC\x94\xEF\xBC\x92")},
      {Principal{std::string("99999999999999999999999"), "work", "telegram"}, std::string("99999999999999999999999")},
      {Principal{77LL, "work", "imessage"}, 77LL},
  };
  for (const auto& c : cases) {
    access::AuthContext ctx = _actor_context(c.principal);
    EXPECT_EQ(ctx.user_id, c.user_id) << c.principal.actor_id();
    EXPECT_EQ(ctx.profile, c.principal.profile);
    EXPECT_EQ(ctx.channel, c.principal.channel);
    EXPECT_EQ(ctx.principal, c.principal);
    EXPECT_EQ(ctx.role, "owner");
    EXPECT_FALSE(ctx.legacy);
    EXPECT_EQ(ctx.group_chat_id, std::nullopt);
    EXPECT_EQ(ctx.group_node, std::nullopt);
    EXPECT_EQ(ctx.access_generation, 0);
  }
  EXPECT_TRUE(_actor_context(Principal{5LL, "default", "telegram", true}).legacy);
}

}  // namespace
}  // namespace vardeko::nodes
