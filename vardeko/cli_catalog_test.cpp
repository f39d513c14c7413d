#include "vardeko/cli_catalog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "testing/support.hpp"

namespace vardeko::cli_catalog {
namespace {
using Strings = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using testing_support::ScopedEnv;

class ScopedCatalog {
 public:
  explicit ScopedCatalog(CatalogView seen) { install_override(std::move(seen)); }
  ~ScopedCatalog() { install_override(std::nullopt); }
};

CatalogView live(std::string harness, Strings ids, std::optional<std::string> default_model = std::nullopt,
                 EffortTable efforts = {}, std::string source = "cli") {
  CatalogView v;
  v.harness = std::move(harness);
  v.ids = std::move(ids);
  v.default_model = std::move(default_model);
  v.efforts = std::move(efforts);
  v.version = "tool 3.1";
  v.binary = "/opt/tool";
  v.source = std::move(source);
  return v;
}

// Each test starts without the catalog's environment settings.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("VARDEKO_GROK_MODEL").unset("VARDEKO_CODEX_MODEL");
    env_.unset("VARDEKO_GROK_MODELS").unset("VARDEKO_CODEX_MODELS");
  }
  ScopedEnv env_;
};

TEST(CatalogRecords, CompiledFallbackViews) {
  CatalogView grok = _compiled_fallback("grok", "/usr/local/bin/grok");
  EXPECT_EQ(grok.harness, "grok");
  EXPECT_EQ(grok.ids, Strings{"grok-4.7"});
  EXPECT_EQ(grok.default_model, std::nullopt);
  EXPECT_EQ(grok.efforts, (EffortTable{{"grok-4.7", {"low", "medium", "high", "xhigh"}}}));
  EXPECT_EQ(grok.version, "");
  EXPECT_EQ(grok.binary, "/usr/local/bin/grok");
  EXPECT_EQ(grok.source, "fallback");
  EXPECT_TRUE(grok.unavailable);
  EXPECT_TRUE(grok.fallback());

  CatalogView codex = _compiled_fallback("codex", "codex");
  EXPECT_EQ(codex.ids, Strings{"gpt-6.1-sol"});
  EXPECT_EQ(codex.efforts, (EffortTable{{"gpt-6.1-sol", {"low", "medium", "high", "xhigh", "max", "ultra"}}}));
  EXPECT_TRUE(codex.fallback());

  EXPECT_EQ(compiled_default("codex"), "gpt-6.1-sol");
  EXPECT_EQ(compiled_default("claude"), "gpt-6.1-sol");
  EXPECT_EQ(compiled_default("grok"), "grok-4.7");

  CatalogView stale = live("codex", {"a"}, std::nullopt, {}, "cache");
  stale.unavailable = true;
  EXPECT_FALSE(stale.fallback());
}

TEST(CatalogRecords, ShippedAliasesKeepTheirOrder) {
  EXPECT_EQ(_GROK_SHIPPED_ALIASES(),
            (Pairs{{"4.7", "grok-4.7"}, {"4.6", "grok-4.6"}, {"4.5", "grok-4.5"}, {"grok", "grok-4.7"}}));
  EXPECT_EQ(_shipped("grok").keys(), (Strings{"4.7", "4.6", "4.5", "grok"}));
  EXPECT_TRUE(_shipped("codex").entries.empty());
}

TEST(CatalogView, OnlyCatalogHarnessesHaveAView) {
  for (const char* harness : {"claude", "Grok", " codex", "", "orv"}) {
    try {
      view(harness);
      ADD_FAILURE() << "no error for '" << harness << "'";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), harness);
    }
  }
  EXPECT_TRUE(view("grok").fallback());
  EXPECT_EQ(view("codex").ids, Strings{"gpt-6.1-sol"});
  EXPECT_EQ(view("codex", {.refresh = true}).ids, Strings{"gpt-6.1-sol"});
}

TEST(CatalogView, AnOverrideAnswersForItsHarnessOnly) {
  CatalogView grok = live("grok", {"grok-4.6"});
  {
    ScopedCatalog catalog(grok);
    EXPECT_EQ(view("grok"), grok);
    EXPECT_EQ(view("grok", {.refresh = true}), grok);
    EXPECT_TRUE(view("codex").fallback());
    EXPECT_EQ(listed_ids("grok"), Strings{"grok-4.6"});
  }
  EXPECT_TRUE(view("grok").fallback());
  EXPECT_EQ(listed_ids("grok"), Strings{"grok-4.7"});
}

TEST(CatalogView, FallbackBelongsToTheHarnessExecutable) {
  testing_support::TempDir tmp;
  testing_support::StandInBin bin(tmp / "bin");
  std::filesystem::path grok = bin.add("grok");
  std::filesystem::create_directories(tmp / "empty");
  ScopedEnv env;
  env.set("PATH", (tmp / "empty").string());
  config::LoadContext context;
  context.home = tmp.path();
  context.system_root = tmp.path();
  context.env["VARDEKO_GROK_BIN"] = grok.string();
  config::ScopedLoadContext load(context);
  EXPECT_EQ(view("grok").binary, grok.string());
  // No executable anywhere: the bare harness name.
  EXPECT_EQ(view("codex").binary, "codex");
}

TEST_F(CatalogTest, EnvironmentAliasEntries) {
  env_.set("VARDEKO_GROK_MODELS", " fast = grok-4.6 ,, bare , =x, empty= , a=b=c,Fast=Grok-4.5,\xC2\xA0nb\xC2\xA0=m");
  using Pair = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(_env_pairs("grok"), (std::vector<Pair>{{"fast", "grok-4.6"},
                                                   {"bare", std::nullopt},
                                                   {"a", "b=c"},
                                                   {"Fast", "Grok-4.5"},
                                                   {"nb", "m"}}));
  EXPECT_TRUE(_env_pairs("codex").empty());
  env_.set("VARDEKO_CODEX_MODELS", "sol=gpt-6.1-sol");
  EXPECT_EQ(_env_pairs("codex"), (std::vector<Pair>{{"sol", "gpt-6.1-sol"}}));
  EXPECT_EQ(_env_pairs("anything"), (std::vector<Pair>{{"sol", "gpt-6.1-sol"}}));
}

TEST_F(CatalogTest, ActiveAliases) {
  const Strings ids{"grok-4.7", "grok-4.6", "grok-x"};
  env_.set("VARDEKO_GROK_MODELS",
           "bare,grok-4.6=grok-4.7,grok-4.7=grok-4.7,4.7=grok-4.6,4.7=grok-4.7,fast=grok-4.6,fast=grok-x,"
           "later=grok-4.6,later=grok-9,new=grok-x");
  // Shipped aliases first in table order (4.5 names an unlisted model), then
  // the environment's; the later of two entries for one alias wins.
  EXPECT_EQ(active_aliases("grok", ids).entries,
            (Pairs{{"4.7", "grok-4.7"}, {"4.6", "grok-4.6"}, {"grok", "grok-4.7"}, {"fast", "grok-x"},
                   {"new", "grok-x"}}));
  EXPECT_TRUE(active_aliases("grok", Strings{}).entries.empty());
  // Without ids the current view's are used: the fallback lists grok-4.7 only,
  // so grok-4.6 is no listed id there and may serve as an alias.
  EXPECT_EQ(active_aliases("grok").entries,
            (Pairs{{"4.7", "grok-4.7"}, {"grok", "grok-4.7"}, {"grok-4.6", "grok-4.7"}}));
  EXPECT_TRUE(active_aliases("codex").entries.empty());
}

TEST_F(CatalogTest, ResolveModelToken) {
  CatalogView grok = live("grok", {"grok-4.7", "grok-4.6", "Grok-Mixed", "grök-5"});
  env_.set("VARDEKO_GROK_MODELS", "Twin=grok-4.6,TWIN=grok-4.6,quick=grok-4.7");
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"grok-4.7", "grok-4.7"},
      {"  grok-4.7\t", "grok-4.7"},
      {"\xC2\xA0grok-4.7\xE3\x80\x80", "grok-4.7"},  // no-break and ideographic spaces
      {"4.7", "grok-4.7"},
      {"4.6", "grok-4.6"},
      {"4.5", std::nullopt},        // shipped, but its model is not listed
      {"GROK-4.7", "grok-4.7"},     // one id matches ignoring case
      {"Grok", "grok-4.7"},         // the shipped alias, ignoring case
      {"Grok-Mixed", "Grok-Mixed"}, // exact, capitals included
      {"GROK-MIXED", "Grok-Mixed"}, // capitals elsewhere
      {"grok-mixed", std::nullopt}, // all lower case never reaches capitals
      {"GRÖK-5", "grök-5"},         // Unicode letters fold too
      {"Twin", "grok-4.6"},         // exact alias
      {"twin", std::nullopt},       // lower case: only exact matches count
      {"tWIN", std::nullopt},       // two aliases match ignoring case
      {"QUICK", "grok-4.7"},
      {"grok-9", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> token;
    if (c.token) token = *c.token;
    EXPECT_EQ(resolve_model_token("grok", token, {.seen = &grok}), c.id) << c.token.value_or("<none>");
  }
  EXPECT_EQ(resolve_model_token("claude", "grok-4.7", {.seen = &grok}), std::nullopt);
  EXPECT_EQ(resolve_model_token("Grok", "grok-4.7", {.seen = &grok}), std::nullopt);
}

TEST_F(CatalogTest, ResolveUsesTheHarnessArgumentForAliases) {
  CatalogView grok = live("grok", {"grok-4.7"});
  // A view of another harness: its ids, but the aliases of the harness asked.
  EXPECT_EQ(resolve_model_token("codex", "grok-4.7", {.seen = &grok}), "grok-4.7");
  EXPECT_EQ(resolve_model_token("codex", "4.7", {.seen = &grok}), std::nullopt);
  env_.set("VARDEKO_CODEX_MODELS", "g=grok-4.7");
  EXPECT_EQ(resolve_model_token("codex", "g", {.seen = &grok}), "grok-4.7");
  EXPECT_EQ(resolve_model_token("grok", "g", {.seen = &grok}), std::nullopt);
}

TEST_F(CatalogTest, ResolveWithoutAViewReadsTheCurrentOne) {
  EXPECT_EQ(resolve_model_token("grok", "grok"), "grok-4.7");
  EXPECT_EQ(resolve_model_token("grok", "grok-4.6"), std::nullopt);
  ScopedCatalog catalog(live("grok", {"grok-4.6"}));
  EXPECT_EQ(resolve_model_token("grok", "4.6"), "grok-4.6");
  EXPECT_EQ(resolve_model_token("grok", "grok"), std::nullopt);
}

TEST_F(CatalogTest, PinnedModel) {
  EXPECT_EQ(pinned_model("grok"), std::nullopt);
  env_.set("VARDEKO_CODEX_MODEL", "   ");
  EXPECT_EQ(pinned_model("codex"), std::nullopt);
  env_.set("VARDEKO_CODEX_MODEL", "  GPT-Pin ");
  EXPECT_EQ(pinned_model("codex"), "GPT-Pin");
  EXPECT_EQ(pinned_model("anything"), "GPT-Pin");
  EXPECT_EQ(pinned_model("grok"), std::nullopt);
  env_.set("VARDEKO_GROK_MODEL", "grok-4.6");
  EXPECT_EQ(pinned_model("grok"), "grok-4.6");
}

TEST_F(CatalogTest, UnconfiguredModel) {
  CatalogView fallback = _compiled_fallback("codex", "codex");
  CatalogView with_default = live("codex", {"gpt-a", "gpt-6.1-sol"}, "gpt-a");
  CatalogView unlisted_default = live("codex", {"gpt-b", "gpt-6.1-sol"}, "gpt-gone");
  CatalogView no_default = live("codex", {"gpt-b", "gpt-6.1-sol"});
  CatalogView bare = live("codex", {"gpt-b"}, "gpt-gone");
  EXPECT_EQ(unconfigured_model("codex", {.seen = &fallback}), "gpt-6.1-sol");
  EXPECT_EQ(unconfigured_model("codex", {.seen = &with_default}), "gpt-a");
  EXPECT_EQ(unconfigured_model("codex", {.seen = &unlisted_default}), "gpt-6.1-sol");
  EXPECT_EQ(unconfigured_model("codex", {.seen = &no_default}), "gpt-6.1-sol");
  EXPECT_EQ(unconfigured_model("codex", {.seen = &bare}), std::nullopt);
  EXPECT_EQ(unconfigured_model("grok"), "grok-4.7");

  // A pin wins when listed and leaves no model when not, even over a default.
  env_.set("VARDEKO_CODEX_MODEL", " gpt-6.1-sol ");
  EXPECT_EQ(unconfigured_model("codex", {.seen = &with_default}), "gpt-6.1-sol");
  env_.set("VARDEKO_CODEX_MODEL", "gpt-other");
  EXPECT_EQ(unconfigured_model("codex", {.seen = &with_default}), std::nullopt);
  EXPECT_EQ(unconfigured_model("codex", {.seen = &fallback}), std::nullopt);
  EXPECT_THROW(unconfigured_model("claude"), std::invalid_argument);
}

TEST_F(CatalogTest, EffortSubject) {
  CatalogView codex = live("codex", {"gpt-a", "gpt-b"}, "gpt-a");
  EXPECT_EQ(effort_subject("codex", std::nullopt, {.seen = &codex}), "gpt-a");
  EXPECT_EQ(effort_subject("codex", "  auto ", {.seen = &codex}), "gpt-a");
  EXPECT_EQ(effort_subject("codex", "", {.seen = &codex}), "gpt-a");
  EXPECT_EQ(effort_subject("codex", "GPT-B", {.seen = &codex}), "gpt-b");
  EXPECT_EQ(effort_subject("codex", "AUTO", {.seen = &codex}), std::nullopt);  // an ordinary token
  EXPECT_EQ(effort_subject("codex", "gpt-z", {.seen = &codex}), std::nullopt);
  EXPECT_EQ(effort_subject("claude", "opus"), std::nullopt);
}

TEST_F(CatalogTest, CodexEffortMenus) {
  CatalogView codex = live("codex", {"gpt-a", "gpt-b", "gpt-6.1-sol", "gpt-empty"}, "gpt-a",
                           {{"gpt-a", {"low", "ultra"}}, {"gpt-empty", {}}});
  EXPECT_EQ(efforts_for("codex", "gpt-a", {.seen = &codex}), (Strings{"low", "ultra"}));
  EXPECT_EQ(efforts_for("codex", std::nullopt, {.seen = &codex}), (Strings{"low", "ultra"}));
  EXPECT_EQ(efforts_for("codex", "gpt-empty", {.seen = &codex}), Strings{});
  EXPECT_EQ(efforts_for("codex", "gpt-b", {.seen = &codex}), Strings{});
  // A live catalog without levels for the compiled default: the verified
  // table is not consulted.
  EXPECT_EQ(efforts_for("codex", "gpt-6.1-sol", {.seen = &codex}), Strings{});
  EXPECT_EQ(efforts_for("codex", "gpt-zzz", {.seen = &codex}), Strings{});

  CatalogView fallback = _compiled_fallback("codex", "codex");
  fallback.efforts.clear();  // the verified table stands in for the fallback
  EXPECT_EQ(efforts_for("codex", "gpt-6.1-sol", {.seen = &fallback}),
            (Strings{"low", "medium", "high", "xhigh", "max", "ultra"}));
  EXPECT_EQ(efforts_for("codex", std::nullopt), (Strings{"low", "medium", "high", "xhigh", "max", "ultra"}));
}

TEST_F(CatalogTest, GrokEffortMenusComeFromTheVerifiedTable) {
  CatalogView grok = live("grok", {"grok-4.7", "grok-4.5", "grok-5"}, "grok-4.5",
                          {{"grok-5", {"low"}}, {"grok-4.5", {"max"}}});
  EXPECT_EQ(efforts_for("grok", "grok-4.5", {.seen = &grok}), (Strings{"low", "medium", "high"}));
  EXPECT_EQ(efforts_for("grok", std::nullopt, {.seen = &grok}), (Strings{"low", "medium", "high"}));
  EXPECT_EQ(efforts_for("grok", "4.7", {.seen = &grok}), (Strings{"low", "medium", "high", "xhigh"}));
  EXPECT_EQ(efforts_for("grok", "grok-5", {.seen = &grok}), Strings{});
  EXPECT_EQ(efforts_for("grok", "grok-4.6", {.seen = &grok}), Strings{});  // not listed
  EXPECT_EQ(efforts_for("claude", "opus"), Strings{});
  EXPECT_EQ(efforts_for("Grok", "grok-4.7"), Strings{});
}

TEST(UnlistedModel, KeepsHarnessAndTokenAndReadsAsTheChatReply) {
  UnlistedModel error("grok", "grok-9 beta");
  EXPECT_EQ(error.harness(), "grok");
  EXPECT_EQ(error.token(), "grok-9 beta");
  EXPECT_STREQ(error.what(), "This CLI does not list `grok-9 beta`.");
}

}  // namespace
}  // namespace vardeko::cli_catalog
