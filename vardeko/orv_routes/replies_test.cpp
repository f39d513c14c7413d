#include "vardeko/orv_routes/replies.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/agent_stand_ins.hpp"
#include "testing/state_folder.hpp"
#include "vardeko/orv_routes/capabilities.hpp"

namespace vardeko::orv_routes {
namespace {

using J = nlohmann::json;
const std::string W = "\u26A0\uFE0F ";

Route subscription() {
  return Route{.id = "chatgpt-subscription", .provider = "chatgpt", .auth = "subscription", .default_model = "gpt-5",
               .models = {"gpt-5"}, .efforts = {"low", "high"}, .enabled = true};
}

TEST(OrvRouteReplies, FixedTexts) {
  EXPECT_EQ(error_reply(std::nullopt),
            W + "ORV unknown: ORV returned an unreadable or incomplete response. The turn failed.\n"
                "The selected authentication route was kept.");
  Route r = subscription();
  EXPECT_EQ(error_reply("credential_missing", &r),
            W + "ORV credential_missing: This ORV route has no local credential.\n"
                "Complete sign-in on this Mac with `orv login chatgpt`. Then send another message here.\n"
                "The selected authentication route was kept.");
  EXPECT_EQ(error_reply("credential_unavailable", &r),
            W + "ORV credential_unavailable: ORV cannot read or update this route's local credential store.\n"
                "The selected authentication route was kept.");
  EXPECT_EQ(error_reply("unsupported_input", &r, {.sent_image = true, .images_disabled_flag = true}),
            W + "ORV unsupported_input: ORV refused this turn's input.\nThis route cannot accept images.\n"
                "The selected authentication route was kept.");
  EXPECT_EQ(error_reply("unsupported_input"),
            W + "ORV unsupported_input: ORV refused this turn's input.\nNo attachment was sent.\n"
                "The selected authentication route was kept.");
  EXPECT_EQ(login_hint(Route{.id = "grok-api", .provider = "xai", .auth = "api_key"}),
            "Set `XAI_API_KEY` in ORV's environment or configure the xAI / Grok key in ORV.");
  EXPECT_EQ(bound_orv_message("see https://example.com/x?token=1 for details"), "see for details");
  EXPECT_EQ(bound_orv_message("https://example.com/"), "");
}

TEST(OrvRouteReplies, CatalogAndStatusFromTheRuntime) {
  testing_support::StateFolder state("routes");
  testing_support::ScopedEnv env;
  testing_support::AgentStandIns agents(state.tmp / "agents");
  agents.install(env);
  _clear_capability_cache();
  agents.reply("orv-capabilities", {.raw_out = testing_support::orv_capabilities_document(true).dump()});
  J row = {{"id", "chatgpt-subscription"}, {"provider", "chatgpt"}, {"auth", "subscription"},
           {"defaultModel", "gpt-5"}, {"models", {"gpt-5"}}, {"efforts", {"low", "high"}},
           {"defaultEffort", "high"}, {"enabled", true}};
  J foreign = {{"id", "grok-api"}, {"provider", "grok"}, {"auth", "api_key"}};
  agents.reply("orv-routes", {.raw_out = J{{"schemaVersion", 1}, {"routes", {foreign, row}}}.dump()});
  const std::string orv = agents.program("orv");
  Route r = route("chatgpt-subscription", orv);
  EXPECT_EQ(r.default_model, "gpt-5");
  EXPECT_THROW(route("grok-api", orv), RouteError);
  EXPECT_EQ(resolve_saved_auto(r, "auto"), (ResolvedLaunch{.effort = "high", .model = "gpt-5", .levels = {"low", "high"}}));
  agents.reply("orv-auth", {.raw_out = J{{"schemaVersion", 1}, {"route", "chatgpt-subscription"}, {"provider", "chatgpt"},
                                         {"auth", "subscription"}, {"credentialState", "expired"}, {"refreshable", 1}}
                                           .dump()});
  EXPECT_EQ(auth_status(r, orv), (AuthStatus{.credential_state = "expired", .refreshable = false}));
  agents.reply("orv-auth", {.raw_out = J{{"schemaVersion", 1}, {"route", "grok-api"}, {"provider", "chatgpt"},
                                         {"auth", "subscription"}, {"credentialState", "present"}}
                                           .dump()});
  EXPECT_THROW(auth_status(r, orv), RouteError);
  _clear_capability_cache();
}

TEST(OrvRouteReplies, TranscriptEmptyWithoutADatabaseIsUnknown) {
  testing_support::StateFolder state("transcript");
  EXPECT_EQ(transcript_empty(std::nullopt), true);
  EXPECT_EQ(transcript_empty("s-1", state.tmp / "missing.db"), std::nullopt);
  EXPECT_EQ(_assistant_result("[]"), false);
  EXPECT_EQ(_assistant_result(R"([{"type": "tool_use"}])"), true);
  EXPECT_EQ(_assistant_result(R"([{"type": "text", "text": "  "}])"), false);
  EXPECT_EQ(_assistant_result("{}"), std::nullopt);
  EXPECT_EQ(_assistant_result(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace vardeko::orv_routes
