// The orv toolset pick's fixed answers and its behaviour when the decision
// fails; the route-effort assignment lookup never raises.
#include <gtest/gtest.h>

#include "testing/state_folder.hpp"
#include "vardeko/decision_copy.hpp"
#include "vardeko/orv_toolset.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/processor/test_support.hpp"

namespace vardeko::processor {
namespace {

class AnyPolicy : public channels::base::ChannelAccessPolicy {
 public:
  std::optional<access::AuthContext> authorize(const InboundMessage&) override { return std::nullopt; }
  std::string deny_reason(const InboundMessage&) override { return "no"; }
};

struct OrvDialsTest : ::testing::Test {
  testing_support::StateFolder folder{"orv-dials"};
  std::vector<std::string> log;
  MessageProcessor processor{MessageProcessorOptions{
      .port = std::make_shared<processor_testing::RecordingPort>("telegram", channels::base::ChannelCapabilities{}),
      .profile = "default",
      .policy = std::make_shared<AnyPolicy>(),
      .log = [this](const std::string& line) { log.push_back(line); },
      .default_node = "home"}};
  AuthContext ctx{.user_id = 42LL, .profile = "default"};
  AuthContext group{.user_id = std::string("g-100"), .profile = "default", .group_chat_id = -100};
  decision_copy::AssignmentLookup old_lookup;
  orv_toolset::Decider old_decider;
  ~OrvDialsTest() override {
    decision_copy::install_assignment_lookup(old_lookup);
    orv_toolset::install_decider(old_decider);
  }
};

TEST_F(OrvDialsTest, ToolsetFixedAnswers) {
  old_lookup = decision_copy::install_assignment_lookup(
      [](std::string_view, const std::string&, const nlohmann::ordered_json&) {
        return decision_copy::Assignment{.readable = true, .assigned = true};
      });
  old_decider = orv_toolset::install_decider([](std::string_view, const auto&) { return std::string("web"); });
  EXPECT_EQ(processor._pick_orv_toolset("hi", ctx, "claude", "home", "default"), "coding");
  EXPECT_EQ(processor._pick_orv_toolset("hi", group, "claude", "home", "default"), "chat");
  EXPECT_EQ(processor._pick_orv_toolset("hi", group, "orv", "home", "default"), "chat");
  EXPECT_EQ(processor._pick_orv_toolset("hi", ctx, "orv", "home", "default"), "web");
}

TEST_F(OrvDialsTest, ToolsetDecisionFailureGivesCoding) {
  old_lookup = decision_copy::install_assignment_lookup(
      [](std::string_view, const std::string&, const nlohmann::ordered_json&) {
        return decision_copy::Assignment{.readable = true, .assigned = true};
      });
  old_decider = orv_toolset::install_decider(
      [](std::string_view, const auto&) -> std::string { throw std::runtime_error("decision down"); });
  EXPECT_EQ(processor._pick_orv_toolset("hi", ctx, "orv", "home", "default"), "coding");
  orv_toolset::install_decider([](std::string_view, const auto&) { return std::string("nonsense"); });
  EXPECT_EQ(processor._pick_orv_toolset("hi", ctx, "orv", "home", "default"), "coding");
}

TEST_F(OrvDialsTest, RouteEffortAssignmentNeverRaises) {
  EXPECT_FALSE(processor._route_effort_assigned(ctx));
  old_lookup = decision_copy::install_assignment_lookup(
      [](std::string_view function, const std::string&, const nlohmann::ordered_json&) -> decision_copy::Assignment {
        if (function != "route.effort") throw std::runtime_error("wrong function");
        throw std::runtime_error("registry unreadable");
      });
  EXPECT_FALSE(processor._route_effort_assigned(ctx));
  decision_copy::install_assignment_lookup(
      [](std::string_view function, const std::string&, const nlohmann::ordered_json&) {
        return decision_copy::Assignment{.readable = true, .assigned = function == "route.effort"};
      });
  EXPECT_TRUE(processor._route_effort_assigned(ctx));
}

}  // namespace
}  // namespace vardeko::processor
