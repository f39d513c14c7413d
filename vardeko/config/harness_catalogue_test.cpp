#include "vardeko/config/harness_catalogue.hpp"

#include <gtest/gtest.h>

#include "testing/support.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::config {
namespace {
using testing_support::TempDir;

TEST(HarnessCatalogue, NormalizeTrimsLowersAndMapsProductNames) {
  EXPECT_EQ(normalize_harness(std::nullopt), "");
  EXPECT_EQ(normalize_harness("   "), "");
  EXPECT_EQ(normalize_harness("  Claude "), "claude");
  EXPECT_EQ(normalize_harness("TARNIX"), "orv");
  EXPECT_EQ(normalize_harness("Vardeko"), "orv");
  EXPECT_EQ(normalize_harness(" Whatever "), "whatever");
}

TEST(HarnessCatalogue, BundledHarnessIsShownUnderTheInstalledProductName) {
  TempDir tmp;
  LoadContext context;
  context.home = tmp.path();
  context.env = {{"VARDEKO_STATE_DIR", tmp.path().string()}};
  ScopedLoadContext load(context);
  EXPECT_EQ(harness_display_id("orv"), "vardeko");
  EXPECT_EQ(harness_label("orv"), "Vardeko");
  testing_support::write_file(tmp / "wrengal.json", "{}");
  EXPECT_EQ(harness_display_id("orv"), "tarnix");
  EXPECT_EQ(harness_label("orv"), "Tarnix");
  std::filesystem::remove(tmp / "wrengal.json");
  testing_support::write_file(tmp / "tarnix.json", "{}");
  EXPECT_EQ(harness_label("orv"), "Tarnix");
}

TEST(HarnessCatalogue, DisplayIdsAndLabels) {
  EXPECT_EQ(harness_display_id("codex"), "codex");
  EXPECT_EQ(harness_display_id("Codex"), "Codex");
  EXPECT_EQ(harness_label("opencode"), "OpenCode");
  EXPECT_EQ(harness_label("grok"), "Grok Build");
  EXPECT_EQ(harness_label("Claude"), "Claude");
  EXPECT_EQ(harness_label("OPENCODE"), "Opencode");
  EXPECT_EQ(harness_label(""), "");
}

TEST(HarnessCatalogue, FanoutSupport) {
  EXPECT_TRUE(fanout_supported("CODEX"));
  EXPECT_TRUE(fanout_supported("opencode"));
  EXPECT_FALSE(fanout_supported(" codex"));
  EXPECT_FALSE(fanout_supported("orv"));
  EXPECT_FALSE(fanout_supported("tarnix"));
  EXPECT_FALSE(fanout_supported(std::nullopt));
}

TEST(HarnessCatalogue, DefaultHarnessFromTheEnvironment) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "claude"}, {"", "claude"},        {"OpenCode", "opencode"}, {"Grok", "grok"},
      {"orv", "orv"},           {"vardeko", "claude"}, {" codex", "claude"},
  };
  for (const auto& [value, expected] : cases) {
    LoadContext context;
    if (value) context.env["VARDEKO_HARNESS"] = *value;
    ScopedLoadContext load(context);
    EXPECT_EQ(DEFAULT_HARNESS(), expected) << value.value_or("<unset>");
  }
}

TEST(HarnessCatalogue, FixedTables) {
  EXPECT_EQ(VALID_HARNESSES(), (std::vector<std::string>{"claude", "codex", "opencode", "orv", "grok"}));
  EXPECT_NE(FANOUT_INSTRUCTION.find("NOW \xE2\x80\x94 Claude or OpenCode"), std::string_view::npos);
  EXPECT_TRUE(FANOUT_INSTRUCTION.ends_with("then synthesize one final answer yourself."));
}

}  // namespace
}  // namespace vardeko::config
