// The effort in force and its source, against real settings files and the
// per-harness setting files of a private state folder.
#include "vardeko/processor/effort.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/bot_settings/resolution_test_support.hpp"
#include "vardeko/state/turns_model.hpp"

namespace vardeko::processor {
namespace {

using bot_settings::resolution_testing::SettingsWorld;
using Json = nlohmann::ordered_json;
using testing_support::write_file;

class EffortSource : public ::testing::Test, protected SettingsWorld {
 protected:
  EffortSource() { bot(); }
  access::AuthContext ctx{.user_id = 42LL, .principal = state::Principal{.user_id = 42LL}};
  const state::Principal* p() const { return &*ctx.principal; }
};

TEST_F(EffortSource, WithoutAPrincipal) {
  access::AuthContext bare{.user_id = 42LL};
  auto [level, label] = _effort_in_force(bare, "claude");
  EXPECT_EQ(level, state::current_effort("claude", nullptr));
  EXPECT_EQ(label, "Product default");
  EXPECT_FALSE(_person_has_effort_choice(bare, "claude"));
  write_file(state::_effort_file("claude", nullptr), "low");
  EXPECT_TRUE(_person_has_effort_choice(bare, "claude")) << "read_effort of the state folder's own file";
  EXPECT_EQ(_required_effort_mark(bare, "claude"), "");
}

TEST_F(EffortSource, BotWithoutSettingsUsesTheSavedEffortAsProduct) {
  write_file(state::_effort_file("claude", p()), "low");
  auto [level, label] = _effort_in_force(ctx, "claude");
  EXPECT_EQ(level, "low");
  EXPECT_EQ(label, "Product default") << "the label ignores where the per-harness value came from";
  EXPECT_TRUE(_person_has_effort_choice(ctx, "claude"));
  EXPECT_FALSE(_person_has_effort_choice(ctx, "codex"));
}

TEST_F(EffortSource, LayersOfTheBotSettings) {
  put_settings(record(111, {{"defaults", {{"claude.effort", "medium"}}}}));
  EXPECT_EQ(_effort_in_force(ctx, "claude"), (std::pair<std::string, std::string>{"medium", "Bot default"}));
  EXPECT_FALSE(_person_has_effort_choice(ctx, "claude")) << "a bot default is no one's own choice";

  put_settings(
      record(111, {{"users", {{"42", {{"claude.effort", "medium"}}}}}, {"defaults", {{"claude.effort", "medium"}}}}));
  EXPECT_EQ(_effort_in_force(ctx, "claude"), (std::pair<std::string, std::string>{"medium", "Your choice"}));
  EXPECT_TRUE(_person_has_effort_choice(ctx, "claude")) << "even when it equals the default";
  EXPECT_EQ(_required_effort_mark(ctx, "claude"), "");

  put_settings(record(111, {{"required", {{"claude.effort", "high"}}}}));
  EXPECT_EQ(_effort_in_force(ctx, "claude"), (std::pair<std::string, std::string>{"high", "Required by owner"}));
  EXPECT_EQ(_required_effort_mark(ctx, "claude"), " (Required by owner)");
  EXPECT_FALSE(_person_has_effort_choice(ctx, "claude"));
  // A saved per-harness file does not count while the store is in force.
  write_file(state::_effort_file("claude", p()), "low");
  EXPECT_FALSE(_person_has_effort_choice(ctx, "claude"));
}

TEST_F(EffortSource, SettingsErrorsReachTheCaller) {
  write_file(settings_file(), "{not json");
  EXPECT_THROW(_effort_in_force(ctx, "claude"), bot_settings::SettingsError);
  EXPECT_THROW(_person_has_effort_choice(ctx, "claude"), bot_settings::SettingsError)
      << "an unreadable store is in force, so there is no fallback";
  put_settings(record(999));
  EXPECT_THROW(_effort_in_force(ctx, "claude"), bot_settings::SettingsError) << "another bot's settings";
}

TEST(EffortFooter, LeadAndNote) {
  EXPECT_EQ(_effort_footer("Already set. No change.", ""), "Already set. No change.");
  EXPECT_EQ(_effort_footer("Already set. No change.", std::nullopt), "Already set. No change.");
  EXPECT_EQ(_effort_footer("Set.", " hint "), "Set.\n\n hint ");
}

}  // namespace
}  // namespace vardeko::processor
