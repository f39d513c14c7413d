#include "vardeko/state/turns_switches.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/bot_settings/resolution_test_support.hpp"
#include "vardeko/bot_settings/test_support.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/state/turns_ack.hpp"

namespace vardeko::state {
namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::error_of;
using testing_support::StateFolder;
using testing_support::write_file;

constexpr std::string_view REFUSED = "Update or restart the bridge before changing bot settings.";

Principal person(long long id = 42) { return Principal{.user_id = id}; }
Principal imessage_person() { return Principal{.user_id = std::string("alice@example.com"), .channel = "imessage"}; }

std::optional<std::string> contents(const fs::path& path) { return platform::files::read_file_if_exists(path); }

// --- Intake, done and stream-qim ---------------------------------------------------

TEST(TurnSwitches, NothingSavedGivesTheDefaults) {
  StateFolder folder;
  Principal p = person();
  for (const Principal* who : {static_cast<const Principal*>(nullptr), static_cast<const Principal*>(&p)}) {
    EXPECT_EQ(read_intake_mode(who), "auto");
    EXPECT_EQ(read_done_mode(who), "off");
    EXPECT_EQ(read_stream_qim(who), "off");
    EXPECT_FALSE(stream_qim_on(who));
  }
  EXPECT_EQ(_flag_file("intake"), folder / "intake");
  EXPECT_EQ(_flag_file("qim-done", &p), folder / "profiles/default/users/42/qim-done");
}

TEST(TurnSwitches, FilesAreComparedExactlyAfterTrimming) {
  struct Case {
    std::string file;
    std::string text;
    std::function<std::string(const Principal*)> read;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"intake", "on\n", read_intake_mode, "on"},
      {"intake", " off ", read_intake_mode, "off"},
      {"intake", "auto", read_intake_mode, "auto"},
      {"intake", "ON", read_intake_mode, "auto"},
      {"intake", "maybe", read_intake_mode, "auto"},
      {"qim-done", "on", read_done_mode, "on"},
      {"qim-done", "ON", read_done_mode, "off"},
      {"qim-done", "yes", read_done_mode, "off"},
      {"stream-qim", "\ton\n", read_stream_qim, "on"},
      {"stream-qim", "On", read_stream_qim, "off"},
      {"stream-qim", "\xff", read_stream_qim, "off"},
  };
  for (const Case& c : cases) {
    StateFolder folder;
    Principal p = person();
    write_file(_flag_file(c.file, &p), c.text);
    EXPECT_EQ(c.read(&p), c.expected) << c.file << " " << c.text;
    EXPECT_EQ(contents(_flag_file(c.file, &p)), c.text);
  }
}

TEST(TurnSwitches, WritersWithoutAStoreWriteTheFiles) {
  StateFolder folder;
  Principal p = person();
  write_intake_mode("on", &p);
  EXPECT_EQ(contents(_flag_file("intake", &p)), "on");
  write_done_mode("yes", &p);
  EXPECT_EQ(contents(_flag_file("qim-done", &p)), "yes");
  EXPECT_EQ(read_done_mode(&p), "off");
  write_stream_qim("ON", &p);
  EXPECT_EQ(contents(_flag_file("stream-qim", &p)), "off");
  write_stream_qim("on");
  EXPECT_EQ(contents(folder / "stream-qim"), "on");
  EXPECT_TRUE(stream_qim_on());
  EXPECT_FALSE(stream_qim_on(&p));
}

class TurnSwitchesInStore : public bot_settings::resolution_testing::SettingsWorld, public ::testing::Test {};

TEST_F(TurnSwitchesInStore, AServedPersonWithoutAChoiceGetsTheDefaultsWithoutFiles) {
  bot();
  observe();
  put_settings(record(111));
  Principal p = person();
  write_file(_flag_file("intake", &p), "on");
  write_file(_flag_file("stream-qim", &p), "on");
  EXPECT_EQ(read_intake_mode(&p), "auto");
  EXPECT_EQ(read_done_mode(&p), "off");
  EXPECT_EQ(read_stream_qim(&p), "off");
}

TEST_F(TurnSwitchesInStore, StoredValuesAreTakenOnlyInTheirAcceptedForms) {
  bot();
  observe();
  Principal p = person();
  write_file(_flag_file("qim-done", &p), "on");
  write_file(_flag_file("intake", &p), "off");
  write_file(_flag_file("stream-qim", &p), "on");
  struct Case {
    ordered_json value;
    std::string done, stream_qim;
  };
  const Case cases[] = {
      {true, "on", "on"},
      {false, "off", "off"},
      {"on", "on", "on"},
      {"ON", "on" /* from the file */, "on"},
      {" On ", "on" /* from the file */, "on"},
      {nullptr, "on" /* from the file */, "off"},
      {"yes", "on" /* from the file */, "off"},
  };
  for (const Case& c : cases) {
    put_settings(record(111, {{"users", {{"42", {{"done", c.value}, {"stream.qim", c.value}, {"intake", c.value}}}}}}));
    EXPECT_EQ(read_done_mode(&p), c.done) << c.value.dump();
    EXPECT_EQ(read_stream_qim(&p), c.stream_qim) << c.value.dump();
    EXPECT_EQ(read_intake_mode(&p), c.value == "on" ? "on" : "off") << c.value.dump();
  }
}

TEST_F(TurnSwitchesInStore, WritesGoToTheStoreAndNotTheFiles) {
  bot();
  observe();
  put_settings(record(111));
  Principal p = person();
  write_intake_mode("on", &p);
  write_done_mode("yes", &p);
  write_stream_qim("ON", &p);
  ordered_json mine = stored()["users"]["42"];
  EXPECT_EQ(mine["intake"], "on");
  EXPECT_EQ(mine["done"], false);
  EXPECT_EQ(mine["stream.qim"], false);
  write_done_mode("on", &p);
  write_stream_qim("on", &p);
  EXPECT_EQ(stored()["users"]["42"]["done"], true);
  EXPECT_EQ(stored()["users"]["42"]["stream.qim"], true);
  EXPECT_TRUE(stream_qim_on(&p));
  for (const char* name : {"intake", "qim-done", "stream-qim"}) EXPECT_FALSE(fs::exists(_flag_file(name, &p)));
}

// --- Notice switches ---------------------------------------------------------------

TEST(NoticeSwitches, NothingSavedGivesEachSwitchItsDefault) {
  StateFolder folder;
  Principal p = person();
  EXPECT_FALSE(decision_show_effort_enabled("default"));
  EXPECT_FALSE(decision_show_model_enabled("default"));
  EXPECT_TRUE(restart_echo_enabled("default"));
  EXPECT_TRUE(transcript_warn_enabled());
  EXPECT_TRUE(transcript_warn_enabled(&p));
  EXPECT_TRUE(context_warn_enabled("default"));
  EXPECT_TRUE(context_warn_enabled("default", "imessage", &p));
  EXPECT_EQ(read_decision_show_effort("default"), std::nullopt);
  EXPECT_EQ(read_decision_show_model("default"), std::nullopt);
  EXPECT_EQ(read_restart_echo("default"), std::nullopt);
  EXPECT_EQ(read_transcript_warn(), std::nullopt);
  EXPECT_EQ(read_context_warn("default"), std::nullopt);
}

TEST(NoticeSwitches, DecisionSwitchesFallBackToTheirOlderFiles) {
  StateFolder folder;
  fs::path dir = folder / "profiles" / "bot1";
  EXPECT_EQ(decision_show_model_file("bot1"), dir / "decision-show-model");
  EXPECT_EQ(qim_show_model_file("bot1"), dir / "decision-show-model");
  EXPECT_EQ(_legacy_show_effort_file("bot1"), dir / "qim-show-effort");
  write_file(dir / "decision-show-model", " ON\n");
  EXPECT_EQ(read_decision_show_model("bot1"), "on");
  EXPECT_TRUE(decision_show_model_enabled("bot1"));
  EXPECT_TRUE(qim_show_model_enabled("bot1"));

  write_file(dir / "qim-show-effort", "off");
  EXPECT_EQ(read_decision_show_effort("bot1"), "off");
  write_file(dir / "decision-show-effort", "yes");
  write_file(dir / "qim-show-effort", "on");
  EXPECT_EQ(read_qim_show_effort("bot1"), "on");

  write_file(dir / "qim-show-effort", "off");
  write_decision_show_effort("bot1", "on");
  EXPECT_EQ(contents(dir / "decision-show-effort"), "on");
  EXPECT_EQ(contents(dir / "qim-show-effort"), "off");
  EXPECT_TRUE(decision_show_effort_enabled("bot1"));
}

TEST(NoticeSwitches, OnlyExactlyOnOrOffIsWritten) {
  StateFolder folder;
  Principal p = person();
  struct Case {
    std::string prefix;
    std::function<void(std::string_view)> write;
  };
  const std::vector<Case> cases = {
      {"invalid decision show effort ", [](std::string_view m) { write_decision_show_effort("default", m); }},
      {"invalid decision show model ", [](std::string_view m) { write_qim_show_model("default", m); }},
      {"invalid restart echo ", [](std::string_view m) { write_restart_echo("default", m); }},
      {"invalid transcript warn ", [&](std::string_view m) { write_transcript_warn(m, &p); }},
      {"invalid context warn ", [](std::string_view m) { write_context_warn("default", m); }},
  };
  for (const Case& c : cases) {
    for (std::string mode : {"ON", " on", "yes", "", "it's"}) {
      EXPECT_EQ(error_of([&] { c.write(mode); }), c.prefix + _quoted_text(mode));
      EXPECT_THROW(c.write(mode), ValueError);
    }
  }
  EXPECT_EQ(error_of([] { write_restart_echo("default", "ON"); }), "invalid restart echo 'ON'");
  EXPECT_FALSE(fs::exists(folder.state));
}

TEST(NoticeSwitches, WarningsWithoutAStoreUseTheirFiles) {
  StateFolder folder;
  Principal p = person();
  write_transcript_warn("off", &p);
  EXPECT_EQ(contents(folder / "transcript-warn"), "off");
  // The installation-wide file decides for everybody without a stored choice.
  Principal other = person(7);
  EXPECT_FALSE(transcript_warn_enabled(&other));
  EXPECT_FALSE(transcript_warn_enabled());

  write_context_warn("bot1", "off");
  EXPECT_EQ(contents(folder / "profiles/bot1/context-warn"), "off");
  EXPECT_FALSE(context_warn_enabled("bot1"));
  EXPECT_TRUE(context_warn_enabled("bot2"));
  write_file(folder / "context-warn", "OFF");
  EXPECT_FALSE(context_warn_enabled("bot2"));
  write_context_warn("bot1", "on", "imessage");
  EXPECT_EQ(contents(folder / "channels/imessage/profiles/bot1/context-warn"), "on");
  EXPECT_TRUE(context_warn_enabled("bot1", "imessage"));
  EXPECT_EQ(contents(folder / "context-warn"), "OFF");
}

TEST(NoticeSwitches, AnInvalidNamespaceIsRefusedBeforeAnyFile) {
  StateFolder folder;
  EXPECT_EQ(error_of([] { read_context_warn("Bad Slug", "imessage"); }), "Invalid channel or profile namespace");
  EXPECT_EQ(error_of([] { write_context_warn("Bad Slug", "on", "imessage"); }),
            "Invalid channel or profile namespace");
  EXPECT_EQ(error_of([] { write_context_warn("bot1", "on", "Chat!"); }), "Invalid channel or profile namespace");
  EXPECT_FALSE(fs::exists(folder.state));
}

TEST(NoticeSwitches, AnUnverifiedDaemonStopsFileWritesButNotTheDecisionSwitches) {
  settings_testing::StateFolder folder;
  write_file(folder.state / "transcript-warn", "on");
  settings_testing::DaemonStandIn daemon(folder.lock_file());
  ASSERT_TRUE(daemon.ready());
  EXPECT_EQ(error_of([] { write_restart_echo("default", "off"); }), REFUSED);
  EXPECT_EQ(error_of([] { write_transcript_warn("off"); }), REFUSED);
  EXPECT_EQ(error_of([] { write_context_warn("default", "off"); }), REFUSED);
  EXPECT_EQ(contents(folder.state / "transcript-warn"), "on");
  EXPECT_FALSE(fs::exists(restart_echo_file("default")));
  EXPECT_FALSE(fs::exists(context_warn_file("default")));
  write_decision_show_model("default", "on");
  EXPECT_EQ(contents(decision_show_model_file("default")), "on");
}

class NoticeSwitchesInStore : public bot_settings::resolution_testing::SettingsWorld, public ::testing::Test {};

TEST_F(NoticeSwitchesInStore, RestartEchoFollowsTheStoresBotValue) {
  bot();
  observe();
  put_settings(record(111));
  write_file(restart_echo_file("default"), "off");
  EXPECT_EQ(read_restart_echo("default"), "on");
  put_settings(record(111, {{"bot", {{"daemon.restart-echo", false}}}}));
  EXPECT_EQ(read_restart_echo("default"), "off");
  EXPECT_FALSE(restart_echo_enabled("default"));
}

TEST_F(NoticeSwitchesInStore, RestartEchoWritesReachTheStoreOnceTheServiceIsReady) {
  bot();
  observe();
  ASSERT_FALSE(has_settings());
  write_restart_echo("default", "off");
  EXPECT_TRUE(has_settings());
  EXPECT_EQ(stored()["bot"]["daemon.restart-echo"], false);
  EXPECT_FALSE(fs::exists(restart_echo_file("default")));
  EXPECT_FALSE(restart_echo_enabled("default"));
}

TEST_F(NoticeSwitchesInStore, RestartEchoWithoutAReadyServiceUsesItsFile) {
  bot();  // no observation: the service is not ready
  write_restart_echo("default", "off");
  EXPECT_FALSE(has_settings());
  EXPECT_EQ(contents(restart_echo_file("default")), "off");
  EXPECT_FALSE(restart_echo_enabled("default"));
}

TEST_F(NoticeSwitchesInStore, WarningsAreEachPersonsOwnChoice) {
  bot();
  observe();
  put_settings(record(111));
  write_file(state / "transcript-warn", "off");
  Principal p = person();
  Principal other = person(7);
  // No choice anywhere in the record: the store's own installation layer
  // still reads the installation-wide file.
  EXPECT_FALSE(transcript_warn_enabled(&p));
  write_transcript_warn("on", &p);
  EXPECT_EQ(stored()["users"]["42"]["transcript.warn"], true);
  EXPECT_TRUE(transcript_warn_enabled(&p));
  EXPECT_FALSE(transcript_warn_enabled(&other));
  EXPECT_EQ(contents(state / "transcript-warn"), "off");

  write_context_warn("default", "off", "telegram", &p);
  EXPECT_EQ(stored()["users"]["42"]["context.warn"], false);
  EXPECT_FALSE(context_warn_enabled("default", "telegram", &p));
  EXPECT_TRUE(context_warn_enabled("default", "telegram", &other));
  EXPECT_FALSE(fs::exists(context_warn_file("default")));

  // Without a principal: the bot's default for its people.
  write_context_warn("default", "off");
  EXPECT_EQ(stored()["defaults"]["context.warn"], false);
  EXPECT_FALSE(context_warn_enabled("default", "telegram", &other));
}

TEST_F(NoticeSwitchesInStore, AStoreErrorReachesTheReaderWithoutFileFallback) {
  bot();
  observe();
  testing_support::write_file(settings_file(), "{broken");
  write_file(restart_echo_file("default"), "off");
  Principal p = person();
  EXPECT_THROW(read_restart_echo("default"), bot_settings::SettingsError);
  EXPECT_THROW(transcript_warn_enabled(), bot_settings::SettingsError);
  EXPECT_THROW(context_warn_enabled("default", "telegram", &p), bot_settings::SettingsError);
  EXPECT_THROW(read_intake_mode(&p), bot_settings::SettingsError);
  // A person the store never serves keeps to the files.
  Principal i = imessage_person();
  EXPECT_EQ(read_intake_mode(&i), "auto");
}

}  // namespace
}  // namespace vardeko::state
