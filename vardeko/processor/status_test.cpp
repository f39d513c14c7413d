// The /status card and its lines, pinned as golden texts; the orv program
// check against stand-in programs; the lane line against a private key store.
#include "vardeko/processor/status.hpp"

#include <gtest/gtest.h>

#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::processor {
namespace {

using testing_support::ScopedEnv;
using testing_support::StandInBin;
using testing_support::write_file;

StatusReport required() {
  return {.version = "1.4.2",
          .harness_label = "Claude",
          .model = "opus",
          .effort = "high",
          .stream = "concise",
          .ack = "off",
          .node_label = "apex",
          .thread = "default",
          .turn = "Idle"};
}

TEST(StatusCard, OnlyTheRequiredValues) {
  EXPECT_EQ(format_status_report(required()),
            "**Status**\n"
            "\n"
            "\xF0\x9F\xA7\xA0 **Claude** \xC2\xB7 `opus` \xC2\xB7 effort **high**\n"
            "\xF0\x9F\x93\x81 **apex**\n"
            "\xF0\x9F\x93\x8A Context: not readable yet\n"
            "\xE2\x8F\xB1 Idle\n"
            "\n"
            "| Field | Value |\n"
            "| --- | --- |\n"
            "| Stream | `concise` |\n"
            "| Ack | off |\n"
            "| Persona | none |\n"
            "| Daemon | up \xC2\xB7 `1.4.2` |");
}

TEST(StatusCard, EveryOptionalPart) {
  StatusReport report = required();
  report.provider = "anthropic";
  report.thread = "research";
  report.context_percent = 80;
  report.turn = "Turn running";
  report.lane = "`credits` \xE2\x80\x94 Vardeko credits";
  report.lock = "locked";
  report.profile = "work";
  report.idle_timeout = 1800;
  report.max_timeout = 7200;
  report.persona = "Scout";
  EXPECT_EQ(format_status_report(report),
            "**Status**\n"
            "\n"
            "\xF0\x9F\xA7\xA0 **Claude** \xC2\xB7 `opus` \xC2\xB7 effort **high** \xC2\xB7 via `anthropic`\n"
            "\xF0\x9F\x93\x81 **apex** \xC2\xB7 thread `research`\n"
            "\xF0\x9F\x93\x8A Context **80% full** "
            "\xE2\x96\x88\xE2\x96\x88\xE2\x96\x88\xE2\x96\x88\xE2\x96\x88\xE2\x96\x88\xE2\x96\x88\xE2\x96\x88"
            "\xE2\x96\x91\xE2\x96\x91 \xC2\xB7 \xF0\x9F\x9F\xA0 Filling up. Compact soon.\n"
            "\xE2\x8F\xB1 Turn running\n"
            "\xF0\x9F\x94\x92 **Locked**\n"
            "\n"
            "| Field | Value |\n"
            "| --- | --- |\n"
            "| Lane | `credits` \xE2\x80\x94 Vardeko credits |\n"
            "| Stream | `concise` |\n"
            "| Ack | off |\n"
            "| Persona | Scout |\n"
            "| Timeout | idle 30m \xC2\xB7 max 2h |\n"
            "| Bot | `work` |\n"
            "| Daemon | up \xC2\xB7 `1.4.2` |");
}

// The table rows of a card, without its head.
std::string table_of(const StatusReport& report) {
  std::string card = format_status_report(report);
  return card.substr(card.find("| Field"));
}

TEST(StatusCard, RowsThatComeAndGo) {
  const std::string head = "| Field | Value |\n| --- | --- |\n";
  const std::string stream = "| Stream | `concise` |\n| Ack | off |\n| Persona | none |\n";
  const std::string daemon = "| Daemon | up \xC2\xB7 `1.4.2` |";
  struct Case {
    const char* name;
    std::function<void(StatusReport&)> change;
    std::string rows;
  };
  const Case cases[] = {
      {"unlocked", [](StatusReport& r) { r.lock = "unlocked"; }, stream + "| Lock | unlocked |\n" + daemon},
      {"default bot", [](StatusReport& r) { r.profile = "default"; }, stream + daemon},
      {"empty bot", [](StatusReport& r) { r.profile = ""; }, stream + daemon},
      {"policy wins",
       [](StatusReport& r) {
         r.timeout_policy = "owner sets 3h";
         r.idle_timeout = 60;
         r.max_timeout = 120;
       },
       stream + "| Timeout | owner sets 3h |\n" + daemon},
      {"empty policy still given", [](StatusReport& r) { r.timeout_policy = ""; },
       stream + "| Timeout |  |\n" + daemon},
      {"one timeout only", [](StatusReport& r) { r.idle_timeout = 60; }, stream + daemon},
      {"seconds and hours",
       [](StatusReport& r) {
         r.idle_timeout = 90;
         r.max_timeout = 3600;
       },
       stream + "| Timeout | idle 90s \xC2\xB7 max 1h |\n" + daemon},
      {"empty persona", [](StatusReport& r) { r.persona = ""; }, stream + daemon},
      {"empty lane", [](StatusReport& r) { r.lane = ""; }, stream + daemon},
  };
  for (const auto& c : cases) {
    StatusReport report = required();
    c.change(report);
    EXPECT_EQ(table_of(report), head + c.rows) << c.name;
  }
}

TEST(StatusCard, HeadAndPlaceLines) {
  StatusReport report = required();
  report.provider = "";
  report.thread = "";
  std::string card = format_status_report(report);
  EXPECT_NE(card.find("effort **high**\n"), std::string::npos);
  EXPECT_NE(card.find("\xF0\x9F\x93\x81 **apex**\n"), std::string::npos);
  report.lock = "unlocked";
  EXPECT_EQ(format_status_report(report).find("**Locked**"), std::string::npos);
}

TEST(StatusCard, ContextLine) {
  EXPECT_EQ(_context_line(std::nullopt), "\xF0\x9F\x93\x8A Context: not readable yet");
  EXPECT_EQ(_context_line(0),
            "\xF0\x9F\x93\x8A Context **0% full** "
            "\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91"
            "\xE2\x96\x91\xE2\x96\x91 \xC2\xB7 \xF0\x9F\x9F\xA2 Lots of room.");
}

TEST(StatusCard, JoinWarnings) {
  EXPECT_EQ(_join_warnings({}), std::nullopt);
  EXPECT_EQ(_join_warnings({std::nullopt, std::string(), std::nullopt}), std::nullopt);
  EXPECT_EQ(_join_warnings({std::string("one")}), "one");
  EXPECT_EQ(_join_warnings({std::string("one"), std::nullopt, std::string(""), std::string("two")}), "one\n\ntwo");
}

// A private state folder, keys in a private file store.
struct StatusLane : ::testing::Test {
  testing_support::StateFolder folder{"lane-line"};
  ScopedEnv env;
  StatusLane() {
    env.set("VARDEKO_SECRETS_BACKEND", "file").set("VARDEKO_SECRETS_DIR", (folder.tmp / "secrets").string());
    env.unset("VARDEKO_OPENROUTER_API_KEY").unset("OPENROUTER_API_KEY");
  }
  void mode(std::string_view m) { write_file(folder / "vardeko-credential", m); }
  void key(std::string_view account) { write_file(folder.tmp / "secrets" / std::string(account), "k-1"); }
};

TEST_F(StatusLane, CreditsWithItsKey) {
  mode("credits");
  key(config::VARDEKO_API_KEY_ACCOUNT);
  auto [line, warning] = vardeko_lane_line();
  EXPECT_EQ(line, "`credits` \xE2\x80\x94 Vardeko credits");
  EXPECT_EQ(warning, std::nullopt);
}

TEST_F(StatusLane, OpenRouterWithoutItsKey) {
  mode("openrouter");
  key(config::VARDEKO_API_KEY_ACCOUNT);  // the other mode's key does not count
  auto [line, warning] = vardeko_lane_line();
  EXPECT_EQ(line, "`openrouter` \xE2\x80\x94 your OpenRouter key \xC2\xB7 \xE2\x9A\xA0\xEF\xB8\x8F no key");
  EXPECT_EQ(warning,
            "\xE2\x9A\xA0\xEF\xB8\x8F The `openrouter` lane has no key on this Mac, so Vardeko turns run on the "
            "harness's own credentials instead. Set the lane up in the Vardeko app, or `vardeko lane set-key`.");
}

// An orv program pinned through VARDEKO_ORV_BIN.
struct OrvBinary : ::testing::Test {
  testing_support::TempDir tmp{"orv-check"};
  StandInBin bin{tmp / "bin"};
  ScopedEnv env;
  std::optional<testing_support::StateFolder> folder;
  void pin(const std::filesystem::path& program) {
    env.set("VARDEKO_ORV_BIN", program.string());
    folder.emplace("orv-check", platform::env::Environment{{"VARDEKO_ORV_BIN", program.string()}});
  }
};

TEST_F(OrvBinary, TooOldProgramIsRefusedAndWarnedAbout) {
  auto orv = bin.add("orv", {.out = "usage: orv run --json\n"});
  pin(orv);
  const std::string refusal =
      "\xE2\x9A\xA0\xEF\xB8\x8F This Vardeko harness binary is too old \xE2\x80\x94 `" + orv.string() +
      "` (found via VARDEKO_ORV_BIN) has no `run --json`. Update it, or open the Vardeko app to "
      "reinstall the bundled copy.";
  EXPECT_EQ(_vardeko_binary_refusal(), refusal);
  EXPECT_EQ(_vardeko_binary_warning(),
            "\xE2\x9A\xA0\xEF\xB8\x8F This Vardeko harness binary is too old \xE2\x80\x94 `" + orv.string() +
                "` (found via VARDEKO_ORV_BIN) has no `run --json`. Update it, or open the Vardeko app \xE2\x86\x92 "
                "Settings \xE2\x86\x92 Reinstall built-in assistant.");
}

TEST_F(OrvBinary, CurrentOrUnreadableProgramIsNotRefused) {
  auto current = bin.add("orv-new", {.out = "--json --stdin\n"});
  pin(current);
  EXPECT_EQ(_vardeko_binary_refusal(), std::nullopt);
  EXPECT_EQ(_vardeko_binary_warning(), std::nullopt);
  // A pinned path with nothing behind it cannot be probed: no refusal.
  pin(tmp / "missing" / "orv");
  EXPECT_EQ(_vardeko_binary_refusal(), std::nullopt);
}

}  // namespace
}  // namespace vardeko::processor
