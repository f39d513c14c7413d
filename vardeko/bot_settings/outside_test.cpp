#include "vardeko/bot_settings/outside.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "vardeko/bot_access.hpp"
#include "vardeko/bot_settings/resolution_test_support.hpp"

namespace vardeko::bot_settings {
namespace {

using namespace resolution_testing;
using testing_support::error_of;

class OutsideFacts : public ::testing::Test, protected SettingsWorld {
 protected:
  OutsideFacts() {
    owner(50);
    access(R"({"users": {"5": {"label": "Eve", "profiles": {"default": {"role": "member"}, "b": {"role": "member"}}}}})");
  }
  static std::vector<std::string> ids(const std::vector<Json>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row["user_id"]);
    return out;
  }
  static std::vector<std::string> names(const nodes::NodeMap& map) {
    std::vector<std::string> out;
    for (const auto& entry : map) out.push_back(entry.first);
    return out;
  }
  std::size_t tool_calls() const { return tool.calls().size(); }
};

TEST_F(OutsideFacts, WhetherAChangeListSetsAStartNode) {
  struct Case {
    const char* changes;
    bool needs;
  };
  for (const auto& c : std::vector<Case>{
           {"null", false},
           {"[]", false},
           {R"(["start.node", 1, null])", false},
           {R"({"key": "start.node"})", false},
           {R"([{"key": "start.node", "op": "unset"}])", false},
           {R"([{"key": "harness", "op": "set"}])", false},
           {R"([{"key": "start.node"}])", true},
           {R"([{"key": "start.node", "op": "set"}])", true},
           {R"([{"key": "harness"}, {"key": "start.node", "op": "replace"}])", true},
           {R"([{"key": "start.node", "op": "unset"}, {"key": "start.node", "op": "set"}])", true},
       }) {
    EXPECT_EQ(_needs_start_nodes(Json::parse(c.changes)), c.needs) << c.changes;
  }
}

TEST_F(OutsideFacts, ASnapshotHoldsTheOwnerThePeopleAndOnlyWhenAskedTheNodes) {
  list_nodes({"site"});
  Outside plain = _load_outside("default", Json());
  EXPECT_EQ(plain.profile, "default");
  EXPECT_EQ(plain.owner, 50);
  ASSERT_TRUE(plain.grants);
  EXPECT_EQ(ids(*plain.grants), (std::vector<std::string>{"50", "5"})) << "the owner's row first";
  EXPECT_FALSE(plain.nodes_ready);
  EXPECT_FALSE(plain.nodes_failed);
  EXPECT_FALSE(plain.nodes);
  EXPECT_EQ(tool_calls(), 1u) << "only the member list's grantable nodes were asked";

  Outside with_nodes = _load_outside("b", Json::parse(R"([{"key": "start.node", "value": "site"}])"));
  EXPECT_TRUE(with_nodes.nodes_ready);
  EXPECT_FALSE(with_nodes.nodes_failed);
  ASSERT_TRUE(with_nodes.nodes);
  EXPECT_EQ(names(*with_nodes.nodes), (std::vector<std::string>{"site"}));
  EXPECT_EQ(ids(*with_nodes.grants), (std::vector<std::string>{"5"})) << "no implicit owner on other bots";

  // Unreadable owner values give no owner; the people are listed without one.
  env.set("VARDEKO_OWNER_CHAT_ID", "abc");
  Outside no_owner = _load_outside("default", Json());
  EXPECT_EQ(no_owner.owner, std::nullopt);
  EXPECT_EQ(ids(*no_owner.grants), (std::vector<std::string>{"5"}));
  env.unset("VARDEKO_OWNER_CHAT_ID").set("VARDEKO_SECRETS_BACKEND", "keychain").set("PATH", folder.tmp.path().string());
  EXPECT_EQ(_read_owner_id(), std::nullopt) << "a secret store that cannot be asked";
}

TEST_F(OutsideFacts, PeopleThatCannotBeReadStopTheOperationBeforeItStarts) {
  testing_support::write_file(state / "access.json", "{broken");
  try {
    LookupsReady guard("default", Json());
    ADD_FAILURE() << "entered";
  } catch (const SettingsError& e) {
    EXPECT_EQ(e.code(), "not_ready");
    EXPECT_STREQ(e.what(), "Bot users cannot be read.");
    ASSERT_TRUE(e.cause());
    EXPECT_EQ(error_of([&] { std::rethrow_exception(e.cause()); }),
              "Access data cannot be read safely. Repair it before changing users.");
  }
  EXPECT_EQ(_outside(), nullptr);
  EXPECT_EQ(code_of([] { access_list("default"); }), "not_ready");
  EXPECT_EQ(code_of([] { _listed_users("Not-A-Slug", std::nullopt); }), "not_ready");
}

TEST_F(OutsideFacts, GuardsNestPerProfileAndRestoreWhatWasThere) {
  LookupsReady outer("default", Json());
  const Outside* a = _outside();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->profile, "default");
  // While a snapshot of the profile is in force nothing is read again.
  testing_support::write_file(state / "access.json", "{broken");
  env.set("VARDEKO_OWNER_CHAT_ID", "77");
  {
    LookupsReady inner("default", Json::parse(R"([{"key": "start.node"}])"));
    EXPECT_EQ(_outside(), a);
    EXPECT_FALSE(_outside()->nodes_ready) << "the inner guard's changes are not looked at";
    EXPECT_EQ(_known_owner("default"), 50);
    EXPECT_EQ(ids(_grants("default")), (std::vector<std::string>{"50", "5"}));
  }
  EXPECT_EQ(_outside(), a);
  fs::remove(state / "access.json");
  access(R"({"users": {"6": {"profiles": {"b": {"role": "owner"}}}}})");
  {
    LookupsReady other("b", Json());
    ASSERT_NE(_outside(), a);
    EXPECT_EQ(_outside()->profile, "b");
    EXPECT_EQ(_outside()->owner, 77);
    EXPECT_EQ(_known_owner("default"), 77) << "the default bot's owner is read afresh now";
  }
  EXPECT_EQ(_outside(), a);
  try {
    LookupsReady failing("c", Json());
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(_outside(), a) << "an error inside the scope restores the earlier snapshot";
  // Another thread starts with none.
  const Outside* seen = a;
  std::thread([&] { seen = _outside(); }).join();
  EXPECT_EQ(seen, nullptr);
}

TEST_F(OutsideFacts, GrantsComeFromTheSnapshotAsFreshLists) {
  LookupsReady guard("default", Json());
  std::vector<Json> first = _grants("default");
  std::vector<Json> second = _grants("default");
  EXPECT_EQ(first, second);
  first.clear();
  second[0]["user_id"] = "changed";
  EXPECT_EQ(ids(_grants("default")), (std::vector<std::string>{"50", "5"}));
  // Another profile reads its people directly.
  EXPECT_EQ(ids(_grants("b")), (std::vector<std::string>{"5"}));
}

TEST_F(OutsideFacts, StartNodesComeFromTheSnapshotThatLookedThemUp) {
  list_nodes({"site"});
  EXPECT_EQ(names(*_start_node_registry()), (std::vector<std::string>{"site"})) << "outside any snapshot";
  {
    LookupsReady guard("default", Json::parse(R"([{"key": "start.node", "op": "set"}])"));
    list_nodes({"other"});
    auto first = _start_node_registry();
    EXPECT_EQ(names(*first), (std::vector<std::string>{"site"}));
    EXPECT_EQ(first, _start_node_registry()) << "the snapshot's own map";
  }
  {
    LookupsReady guard("default", Json());
    EXPECT_EQ(names(*_start_node_registry()), (std::vector<std::string>{"other"})) << "no lookup in the snapshot";
  }
  // A snapshot that recorded a failed lookup refuses every start node, and
  // its missing people are read directly.
  auto failed = std::make_shared<const Outside>(Outside{.profile = "x", .nodes_ready = true, .nodes_failed = true});
  OutsideScope scope(failed);
  EXPECT_EQ(error_of([] { _start_node_registry(); }), "Choose a registered local node.");
  EXPECT_EQ(code_of([] { _start_node_registry(); }), "invalid_value");
  EXPECT_EQ(ids(_grants("x")), std::vector<std::string>{});
}

TEST_F(OutsideFacts, TheAccessRevisionFollowsTheRegistryFile) {
  std::string first = _access_revision("default");
  EXPECT_EQ(first.size(), 64u);
  access(R"({"users": {}})");
  EXPECT_NE(_access_revision("other"), first) << "any change of the file, whatever the profile";
  fs::remove(state / "access.json");
  EXPECT_EQ(_access_revision("default"), "missing");
  fs::create_symlink(state / "gone.json", state / "access.json");
  EXPECT_EQ(_access_revision("default"), "invalid");
}

}  // namespace
}  // namespace vardeko::bot_settings
