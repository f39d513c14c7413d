// Spawn dials against the real per-user settings files and the orv stand-in:
// refusal labels and their texts, the signature's positions, and the launch
// settled for an ordinary harness.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "testing/agent_stand_ins.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/orv_routes/capabilities.hpp"
#include "vardeko/orv_routes/replies.hpp"
#include "vardeko/orv_routes/selection.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/processor/test_support.hpp"
#include "vardeko/state/turns_harness.hpp"
#include "vardeko/state/turns_model.hpp"
#include "vardeko/state/turns_stream.hpp"

namespace vardeko::processor {
namespace {

using J = nlohmann::json;
using processor_testing::RecordingPort;

class AnyPolicy : public channels::base::ChannelAccessPolicy {
 public:
  std::optional<access::AuthContext> authorize(const InboundMessage&) override { return std::nullopt; }
  std::string deny_reason(const InboundMessage&) override { return "no"; }
};

struct SpawnDialsTest : ::testing::Test {
  testing_support::StateFolder folder{"spawn-dials"};
  testing_support::ScopedEnv env;
  testing_support::AgentStandIns agents{folder.tmp / "agents"};
  std::shared_ptr<RecordingPort> port =
      std::make_shared<RecordingPort>("imessage", channels::base::ChannelCapabilities{});
  std::optional<std::string> binary_refusal;
  state::Principal principal{.user_id = std::string("+15550001"), .profile = "default", .channel = "imessage"};
  AuthContext ctx{.user_id = std::string("+15550001"), .profile = "default", .role = "owner", .principal = principal, .channel = "imessage"};
  std::unique_ptr<MessageProcessor> processor;

  SpawnDialsTest() {
    ctx.inbound = InboundMessage{.delivery_id = "1", .message_id = "5",
                                 .address = {.channel = "imessage", .profile = "default", .conversation_id = "+15550001",
                                             .actor_id = "+15550001", .conversation_kind = "private"},
                                 .text = "hi"};
    std::filesystem::create_directories(folder.state);
    std::ofstream(folder / "access.json")
        << R"({"users": {"42": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}}}}})";
    agents.install(env);
    orv_routes::_clear_capability_cache();
    agents.reply("orv-capabilities", {.raw_out = testing_support::orv_capabilities_document(true).dump()});
    J row = {{"id", "chatgpt-subscription"}, {"provider", "chatgpt"}, {"auth", "subscription"},
             {"defaultModel", "gpt-5"}, {"models", {"gpt-5", "gpt-5-mini"}}, {"efforts", {"low", "high"}},
             {"defaultEffort", "high"}, {"enabled", true}};
    agents.reply("orv-routes", {.raw_out = J{{"schemaVersion", 1}, {"routes", {row}}}.dump()});
    auth("present", false);
    processor = std::make_unique<MessageProcessor>(MessageProcessorOptions{
        .port = port,
        .profile = "default",
        .policy = std::make_shared<AnyPolicy>(),
        .log = [](const std::string&) {},
        .binary_refusal = [this] { return binary_refusal; },
        .default_node = "home"});
  }
  ~SpawnDialsTest() override { orv_routes::_clear_capability_cache(); }

  void auth(const std::string& state, bool refreshable) {
    agents.reply("orv-auth", {.raw_out = J{{"schemaVersion", 1}, {"route", "chatgpt-subscription"},
                                           {"provider", "chatgpt"}, {"auth", "subscription"},
                                           {"credentialState", state}, {"refreshable", refreshable}}
                                             .dump()});
  }
  void routing(const std::string& body) {
    std::filesystem::create_directories(orv_routes::_path(&principal).parent_path());
    std::ofstream(orv_routes::_path(&principal)) << body;
  }
  void select_route(const std::string& dials = "{}") {
    routing(R"({"version": 1, "route": "chatgpt-subscription", "dials": {"chatgpt-subscription": )" + dials + "}}");
  }
};

TEST_F(SpawnDialsTest, RefusalsSendTheirTextAndReturnTheirLabel) {
  state::write_harness("orv", &principal);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    AuthContext context;
    std::string label;
    std::string text;
  };
  AuthContext member = ctx;
  member.role = "member";
  const std::vector<Case> cases{
      {"unreadable selection", [&] { routing("not json"); }, ctx, "refused:orv-route",
       "\u26a0\ufe0f The saved ORV route cannot be read. Repair orv-routing.json before running a turn."},
      {"not the owner", [&] { select_route(); }, member, "refused:orv-route",
       "\u26a0\ufe0f ORV routes use this Mac owner's credentials. Only the owner can select or run them."},
      {"missing credential", [&] { select_route(); auth("missing", false); }, ctx, "refused:orv-auth",
       ""},
      {"expired, not refreshable", [&] { select_route(); auth("expired", false); }, ctx, "refused:orv-auth",
       ""},
      {"old executable", [&] { select_route(); auth("expired", true); binary_refusal = "too old"; }, ctx,
       "refused:vardeko-binary", "too old"},
      {"dials the route refuses", [&] { select_route(R"({"model": "gpt-5", "effort": "ultra"})"); auth("present", false); binary_refusal.reset(); },
       ctx, "refused:orv-route-dials", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port->sent.clear();
    c.arrange();
    auto result = processor->_read_spawn_dials(c.context);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), c.label);
    ASSERT_EQ(port->sent.size(), 1u);
    if (c.label == "refused:orv-auth") {
      orv_routes::Route r = orv_routes::route("chatgpt-subscription");
      const std::string code = c.name == "missing credential" ? "credential_missing" : "auth_expired";
      EXPECT_EQ(port->last(), orv_routes::error_reply(code, &r));
    } else if (!c.text.empty()) {
      EXPECT_EQ(port->last(), c.text);
    } else {
      EXPECT_EQ(port->last(),
                "\u26a0\ufe0f Effort `ultra` is not confirmed for this model on `chatgpt-subscription`. Use /effort "
                "auto or /model to choose a model with effort metadata.");
    }
  }
}

TEST_F(SpawnDialsTest, RouteDialsComeFromTheRoute) {
  state::write_harness("orv", &principal);
  select_route(R"({"model": "auto", "effort": "low"})");
  auto result = processor->_read_spawn_dials(ctx);
  ASSERT_TRUE(std::holds_alternative<SpawnDials>(result));
  const auto& dials = std::get<SpawnDials>(result);
  EXPECT_EQ(dials.route_id, "chatgpt-subscription");
  EXPECT_EQ(dials.model, "auto");
  EXPECT_EQ(dials.stored_effort, "low");
  EXPECT_FALSE(dials.provider);
  EXPECT_EQ(dials.valid_models, (std::vector<std::string>{"gpt-5", "gpt-5-mini"}));
  EXPECT_TRUE(dials.auto_model);
  EXPECT_TRUE(port->sent.empty());
}

TEST_F(SpawnDialsTest, OrvWithoutRouteAsksNothing) {
  state::write_harness("orv", &principal);
  binary_refusal = "never asked";
  auto result = processor->_read_spawn_dials(ctx);
  ASSERT_TRUE(std::holds_alternative<SpawnDials>(result));
  EXPECT_FALSE(std::get<SpawnDials>(result).route_id);
  for (const auto& call : agents.calls()) EXPECT_NE(call.question, "orv-auth");
}

TEST_F(SpawnDialsTest, EachDialChangesTheSignature) {
  state::write_harness("orv", &principal);
  select_route(R"({"model": "gpt-5", "effort": "low"})");
  auto base = processor->_spawn_signature(ctx);
  ASSERT_EQ(base.size(), 7u);
  EXPECT_EQ(base[5], "chatgpt-subscription");
  EXPECT_EQ(processor->_spawn_signature(ctx), base);
  const std::vector<std::pair<std::string, std::function<void()>>> changes{
      {"route dials", [&] { select_route(R"({"model": "gpt-5", "effort": "high"})"); }},
      {"route", [&] { routing(R"({"version": 1, "route": null, "dials": {}})"); }},
      {"stream mode", [&] { state::write_stream_mode("summary", &principal); }},
      {"effort", [&] { state::write_effort("high", "orv", &principal); }},
      {"harness", [&] { state::write_harness("claude", &principal); }},
      {"model", [&] { state::write_model("haiku", "claude", &principal); }},
  };
  auto before = base;
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    change();
    auto after = processor->_spawn_signature(ctx);
    EXPECT_NE(after, before);
    before = after;
  }
}

TEST_F(SpawnDialsTest, UnreadableRouteIsAStableSignature) {
  state::write_harness("orv", &principal);
  routing("{broken");
  auto first = processor->_spawn_signature(ctx);
  EXPECT_EQ(first[5], "unreadable");
  EXPECT_FALSE(first[6]);
  EXPECT_EQ(processor->_spawn_signature(ctx), first);
  EXPECT_TRUE(port->sent.empty());
}

// Stands in for the turn-setting decision, recording what it was asked.
class DecidingProcessor : public MessageProcessor {
 public:
  using MessageProcessor::MessageProcessor;
  EffortDecision _effort_for_spawn(std::string_view, const AuthContext&, const EffortForSpawnOptions& options) override {
    asked = options;
    return {.effort = "high", .model = "opus", .intake_note = "note", .qim_pick = std::string("pick")};
  }
  std::optional<EffortForSpawnOptions> asked;
};

TEST_F(SpawnDialsTest, FinalizeOrdinaryHarness) {
  DecidingProcessor deciding(MessageProcessorOptions{.port = port, .profile = "default",
                                                     .policy = std::make_shared<AnyPolicy>(),
                                                     .log = [](const std::string&) {}, .default_node = "home"});
  SpawnDials dials{.harness = "claude", .stored_effort = "auto", .stream_mode = "concise",
                   .valid_efforts = {"low", "high"}, .auto_effort = true};
  auto launch = deciding._finalize_spawn(ctx, "hi", dials, {.active = "home", .thread = "default",
                                                            .attachment_paths = {"a.png"}});
  ASSERT_TRUE(std::holds_alternative<SpawnLaunch>(launch));
  const auto& settled = std::get<SpawnLaunch>(launch);
  EXPECT_EQ(settled.effort, "high");
  EXPECT_EQ(settled.model, "opus");
  EXPECT_EQ(settled.intake_note, "note");
  EXPECT_EQ(std::any_cast<std::string>(settled.qim_pick), "pick");
  EXPECT_FALSE(settled.decision_line);
  ASSERT_TRUE(deciding.asked);
  EXPECT_TRUE(deciding.asked->has_attachment);
  EXPECT_TRUE(deciding.asked->auto_effort);

  auto quiet = deciding._finalize_spawn(ctx, "hi", dials, {.active = "home", .thread = "default", .echo_qim = false});
  EXPECT_FALSE(std::get<SpawnLaunch>(quiet).qim_pick.has_value());
}

// The spawn lock is free again after an error inside the settlement.
class FailingProcessor : public MessageProcessor {
 public:
  using MessageProcessor::MessageProcessor;
  EffortDecision _effort_for_spawn(std::string_view, const AuthContext&, const EffortForSpawnOptions&) override {
    throw std::runtime_error("boom");
  }
  bool lock_free() {
    if (!_spawn_resolve_lock.try_lock()) return false;
    _spawn_resolve_lock.unlock();
    return true;
  }
};

TEST_F(SpawnDialsTest, FinalizeReleasesTheLockOnError) {
  FailingProcessor failing(MessageProcessorOptions{.port = port, .profile = "default",
                                                   .policy = std::make_shared<AnyPolicy>(),
                                                   .log = [](const std::string&) {}, .default_node = "home"});
  SpawnDials dials{.harness = "claude"};
  EXPECT_THROW(failing._finalize_spawn(ctx, "hi", dials, {}), std::runtime_error);
  EXPECT_TRUE(failing.lock_free());
}

}  // namespace
}  // namespace vardeko::processor
