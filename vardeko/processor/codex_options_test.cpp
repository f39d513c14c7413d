// The Codex history options of a local Codex turn against the real session
// store: an adoption switches the lane only while it still stores the source
// id, and the launch guard lets the child start only while the lane is
// unchanged.
#include <gtest/gtest.h>

#include <fstream>

#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/access/reach.hpp"
#include "vardeko/access/rules.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/processor/test_support.hpp"
#include "vardeko/state/core.hpp"
#include "vardeko/state/sessions.hpp"
#include "vardeko/state/store.hpp"
#include "vardeko/state/turns_harness.hpp"

namespace vardeko::processor {
namespace {

using channels::base::ChannelCapabilities;
using testing_support::StateFolder;

class HistoryProcessor : public MessageProcessor {
 public:
  using MessageProcessor::MessageProcessor;
  using MessageProcessor::_convlog;
  using MessageProcessor::_stop_gen;
  using MessageProcessor::_turn_lock;
  Routing _resolve_routing(const AuthContext&) override { return routing; }
  Routing routing{};
};

struct CodexHistory : ::testing::Test {
  StateFolder folder{"processor-codex-history"};
  std::shared_ptr<processor_testing::TurnPort> port =
      std::make_shared<processor_testing::TurnPort>("imessage", ChannelCapabilities{});
  HistoryProcessor processor{MessageProcessorOptions{.port = port, .log = [](const std::string&) {}}};
  // The grant the access checks read: an owner of every node and thread.
  AuthContext ctx{.user_id = 42LL, .profile = "default", .role = "owner", .channel = "telegram"};
  std::string work = (folder.tmp / "work").string();
  std::shared_ptr<TurnControl> control = std::make_shared<TurnControl>();

  CodexHistory() {
    std::filesystem::create_directories(folder.state);
    std::filesystem::create_directories(work);
    std::ofstream(folder / "access.json")
        << R"({"users": {"42": {"profiles": {"default": {"role": "owner", "nodes": ["*"], "threads": ["*"]}}}}})";
    nodes::Node node;
    node.id = "proj";
    node.directory = work;
    processor.routing.registry.nodes.emplace_back("proj", node);
    processor.routing.registry.configured = true;
    processor.routing.active = "proj";
    state::write_harness("codex");
  }
  std::optional<std::string> stored() { return state::read_session_id("proj", "codex", {}); }
  void store(const std::optional<std::string>& id) {
    ASSERT_TRUE(state::compare_session_id("proj", stored(), id, "codex", {}));
  }
  std::pair<CodexHistoryOptions, AdoptedCell> options() {
    return processor._codex_history_options(ctx, {.active = "proj",
                                                  .source_id = stored(),
                                                  .tarnix_home = nodes::tarnix_home(),
                                                  .working_dir = work,
                                                  .control = control,
                                                  .expected_route_harness = "codex"});
  }
  // The error code of entering the guard, "" when it lets the launch go.
  std::string enter(const CodexHistoryOptions& o, const std::optional<std::string>& id) {
    try {
      auto guard = o.history_launch_guard(id);
      return "";
    } catch (const codex_history::HistoryPreparationError& error) {
      return error.code();
    }
  }
};

TEST_F(CodexHistory, OptionsNameTheLaneAndTheStateFolder) {
  store("s-src");
  auto [o, adopted] = options();
  EXPECT_EQ(o.history_state_root, config::STATE_DIR());
  EXPECT_FALSE(o.history_lane_key.empty());
  EXPECT_EQ(*adopted, "s-src");
}

TEST_F(CodexHistory, LaunchGuardCases) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::optional<std::string> candidate;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"unchanged lane", [] {}, "s-src", ""},
      {"another id is resumed", [] {}, "s-other", "lane-changed"},
      {"stored id replaced", [&] { store("s-other"); }, "s-src", "lane-changed"},
      {"turn cancelled", [&] { control->cancel(); }, "s-src", "lane-changed"},
      {"lane stopped", [&] { processor._stop_gen[processor._queue_lane(ctx, "proj", std::nullopt)] += 1; }, "s-src",
       "lane-changed"},
      {"conversation reset", [&] { processor._convlog.clear(42LL, "proj", "default", "imessage"); }, "s-src",
       "lane-changed"},
      {"node switched", [&] { processor.routing.active = "other"; }, "s-src", "lane-changed"},
      {"harness switched", [] { state::write_harness("claude"); }, "s-src", "lane-changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control = std::make_shared<TurnControl>();
    processor.routing.active = "proj";
    state::write_harness("codex");
    store("s-src");
    auto [o, adopted] = options();
    c.change();
    EXPECT_EQ(enter(o, c.candidate), c.code);
  }
}

TEST_F(CodexHistory, NoStoredSessionPassesOnlyWhileNoneIsStored) {
  auto [o, adopted] = options();
  EXPECT_EQ(enter(o, std::nullopt), "");
  store("s-new");
  EXPECT_EQ(enter(o, std::nullopt), "lane-changed");
}

TEST_F(CodexHistory, BusySessionLockIsLaunchStateAtOnce) {
  store("s-src");
  auto [o, adopted] = options();
  testing_support::LockHolder holder(state::_session_lock_file(nullptr));
  EXPECT_EQ(enter(o, "s-src"), "launch-state");
}

TEST_F(CodexHistory, AdoptionSwitchesTheLaneToTheCopy) {
  store("s-src");
  auto [o, adopted] = options();
  EXPECT_TRUE(o.on_history_prepared({.session_id = "s-copy", .source_session_id = "s-src"}));
  EXPECT_EQ(*adopted, "s-copy");
  EXPECT_EQ(stored(), "s-copy");
  EXPECT_EQ(enter(o, "s-copy"), "");
  EXPECT_EQ(enter(o, "s-src"), "lane-changed");
}

TEST_F(CodexHistory, AdoptionRefusedWhenTheLaneMovedOn) {
  store("s-src");
  auto [o, adopted] = options();
  store("s-other");
  EXPECT_FALSE(o.on_history_prepared({.session_id = "s-copy", .source_session_id = "s-src"}));
  EXPECT_EQ(*adopted, "s-src");
  EXPECT_EQ(stored(), "s-other");
}

}  // namespace
}  // namespace vardeko::processor
