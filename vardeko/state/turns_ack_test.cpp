#include "vardeko/state/turns_ack.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/bot_settings/resolution_test_support.hpp"
#include "vardeko/bot_settings/test_support.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/state/store.hpp"

namespace vardeko::state {
namespace {
namespace fs = std::filesystem;
using testing_support::error_of;
using testing_support::StateFolder;
using testing_support::write_file;

constexpr std::string_view REFUSED = "Update or restart the bridge before changing bot settings.";

Principal person(long long id = 42) { return Principal{.user_id = id}; }
Principal imessage_person() { return Principal{.user_id = std::string("alice@example.com"), .channel = "imessage"}; }

std::optional<std::string> contents(const fs::path& path) { return platform::files::read_file_if_exists(path); }

TEST(QuotedText, ShowsTheValueTheWayErrorsQuoteIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b", "'a b'"},
      {"it's", "\"it's\""},
      {"'\"", "'\\'\"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"line\nend\ttab\r", "'line\\nend\\ttab\\r'"},
      {std::string("\x01\x7f", 2), "'\\x01\\x7f'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"zero\xe2\x80\x8bwidth", "'zero\\u200bwidth'"},
      {"\xc2\xa0", "'\\xa0'"},
      {"", "''"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(_quoted_text(text), quoted) << text;
}

TEST(AckSettings, NothingStoredGivesTheBuiltInDefaults) {
  StateFolder folder;
  Principal p = person();
  for (const Principal* who : {static_cast<const Principal*>(nullptr), static_cast<const Principal*>(&p)}) {
    EXPECT_EQ(read_ack_mode(who), std::nullopt);
    EXPECT_EQ(current_ack_mode(who), "off");
    EXPECT_EQ(current_ack_model(who), "google/gemini-2.5-flash-lite");
    EXPECT_EQ(current_ack_judge(who), "anthropic/claude-haiku-4.5");
  }
}

TEST(AckSettings, ConfiguredDefaultsAreCheckedBeforeUse) {
  struct Case {
    platform::env::Environment env;
    std::string mode, model, judge;
  };
  const Case cases[] = {
      {{{"VARDEKO_ACK", "ON"}}, "on", "google/gemini-2.5-flash-lite", "anthropic/claude-haiku-4.5"},
      {{{"VARDEKO_ACK", "yes"}}, "off", "google/gemini-2.5-flash-lite", "anthropic/claude-haiku-4.5"},
      {{{"VARDEKO_ACK_MODEL", "open ai/x"}, {"VARDEKO_ACK_JUDGE", "judge"}},
       "off",
       "google/gemini-2.5-flash-lite",
       "anthropic/claude-haiku-4.5"},
      {{{"VARDEKO_ACK_MODEL", "  openai:gpt-5 "}, {"VARDEKO_ACK_JUDGE", "x/y"}}, "off", "openai/gpt-5", "x/y"},
  };
  for (const Case& c : cases) {
    StateFolder folder("state", c.env);
    EXPECT_EQ(current_ack_mode(), c.mode);
    EXPECT_EQ(current_ack_model(), c.model);
    EXPECT_EQ(current_ack_judge(), c.judge);
  }
}

TEST(AckSettings, TheAckFileIsTrimmedAndLowerCased) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  On \n", "on"}, {"OFF", "off"}, {"maybe", std::nullopt}, {"", std::nullopt}, {"\xff", std::nullopt}};
  for (const auto& [text, mode] : cases) {
    StateFolder folder;
    Principal p = person();
    write_file(_ack_file(&p), text);
    EXPECT_EQ(read_ack_mode(&p), mode) << text;
    EXPECT_EQ(current_ack_mode(&p), mode.value_or("off")) << text;
    // The installation-wide file is not a fallback for the person.
    EXPECT_EQ(read_ack_mode(), std::nullopt);
  }
}

TEST(AckSettings, WritingTheModeNeedsNoVerifiedDaemon) {
  settings_testing::StateFolder folder;
  settings_testing::DaemonStandIn daemon(folder.lock_file());
  ASSERT_TRUE(daemon.ready());
  write_ack_mode("on");
  EXPECT_EQ(contents(folder.state / "ack"), "on");
  Principal p = person();
  write_ack_mode("off", &p);
  EXPECT_EQ(contents(_ack_file(&p)), "off");
}

TEST(AckSettings, ModelNamesAreNormalisedOrRefused) {
  struct Case {
    std::string given;
    std::optional<std::string> stored;  // none: refused
  };
  const Case cases[] = {
      {"openai:gpt-5", "openai/gpt-5"},
      {" openrouter/google/gemini ", "openrouter/google/gemini"},
      {"openai/", std::nullopt},
      {"/gpt", std::nullopt},
      {"gpt", std::nullopt},
      {"open ai/gpt", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    StateFolder folder;
    write_file(folder / "ack-judge", "old/judge");
    if (c.stored) {
      write_ack_model(c.given);
      write_ack_judge(c.given);
      EXPECT_EQ(contents(folder / "ack-model"), *c.stored);
      EXPECT_EQ(contents(folder / "ack-judge"), *c.stored);
      EXPECT_EQ(read_ack_model(), *c.stored);
    } else {
      EXPECT_EQ(error_of([&] { write_ack_model(c.given); }),
                "invalid ack model " + _quoted_text(c.given) + " (want provider/model)");
      EXPECT_EQ(error_of([&] { write_ack_judge(c.given); }),
                "invalid ack judge " + _quoted_text(c.given) + " (want provider/model)");
      EXPECT_THROW(write_ack_model(c.given), ValueError);
      EXPECT_FALSE(fs::exists(folder / "ack-model"));
      EXPECT_EQ(contents(folder / "ack-judge"), "old/judge");
    }
  }
  StateFolder folder;
  EXPECT_EQ(error_of([] { write_ack_model("open ai/x"); }), "invalid ack model 'open ai/x' (want provider/model)");
}

TEST(AckSettings, APersonTheStoreNeverServesHasAnOwnModelFile) {
  StateFolder folder;
  Principal p = imessage_person();
  fs::path own = _principal_dir(&p) / "ack-model";
  EXPECT_EQ(_unserved_ack_path(&p, "ack-model"), own);
  write_file(own, "bad name/x y");
  write_file(folder / "ack-model", "inst/model");
  EXPECT_EQ(read_ack_model(&p), "inst/model");
  write_ack_model("mine:model", &p);
  EXPECT_EQ(contents(own), "mine/model");
  EXPECT_EQ(contents(folder / "ack-model"), "inst/model");
  EXPECT_EQ(read_ack_model(&p), "mine/model");
  EXPECT_EQ(current_ack_model(), "inst/model");
}

TEST(AckSettings, AServedPersonWithoutAStoreUsesTheInstallationFile) {
  StateFolder folder;
  Principal p = person();
  EXPECT_EQ(_unserved_ack_path(&p, "ack-judge"), std::nullopt);
  EXPECT_EQ(_unserved_ack_path(nullptr, "ack-judge"), std::nullopt);
  write_file(_principal_dir(&p) / "ack-judge", "own/judge");
  write_file(folder / "ack-judge", "inst/judge");
  EXPECT_EQ(read_ack_judge(&p), "inst/judge");
  write_ack_judge("new/judge", &p);
  EXPECT_EQ(contents(folder / "ack-judge"), "new/judge");
  EXPECT_EQ(contents(_principal_dir(&p) / "ack-judge"), "own/judge");
}

TEST(AckSettings, TheLegacyWriteGuardRefusesWhileAnUnverifiedDaemonRuns) {
  settings_testing::StateFolder folder;
  fs::path file = folder.state / "ack-model";
  write_file(file, "old/model");
  {
    settings_testing::DaemonStandIn daemon(folder.lock_file());
    ASSERT_TRUE(daemon.ready());
    // No observation, one of another contract, one of another process.
    EXPECT_EQ(error_of([] { write_ack_model("new/model"); }), REFUSED);
    auto other_contract = settings_testing::observation(daemon.pid());
    other_contract["contract"] = "bot-settings.v0";
    settings_testing::write_observation(folder, other_contract);
    EXPECT_EQ(error_of([] { write_ack_model("new/model"); }), REFUSED);
    settings_testing::write_observation(folder, settings_testing::observation(daemon.pid() + 1));
    try {
      write_ack_model("new/model");
      ADD_FAILURE() << "not refused";
    } catch (const bot_settings::SettingsError& e) {
      EXPECT_EQ(e.code(), "unsupported");
    }
    EXPECT_EQ(contents(file), "old/model");
    // The daemon that recorded the observation lets the write through.
    settings_testing::write_observation(folder, settings_testing::observation(daemon.pid()));
    write_ack_model("new/model");
    EXPECT_EQ(contents(file), "new/model");
  }
  // A lock file that no daemon holds does not stop the write.
  fs::remove(folder.observation_file());
  write_ack_model("newer/model");
  EXPECT_EQ(contents(file), "newer/model");
}

TEST(AckSettings, WithNoLockFileTheGuardCreatesNothing) {
  settings_testing::StateFolder folder;
  write_ack_model("openai/gpt-5");
  EXPECT_EQ(contents(folder.state / "ack-model"), "openai/gpt-5");
  EXPECT_FALSE(fs::exists(folder.lock_file()));
}

TEST(AckSettings, AFailedFileWriteRaisesAndKeepsTheOldValue) {
  StateFolder folder;
  write_file(folder / "ack-model", "old/model");
  {
    ScopedAtomicWriteFault fault(folder / "ack-model");
    EXPECT_THROW(write_ack_model("new/model"), OSError);
    EXPECT_EQ(current_ack_model(), "old/model");
  }
  EXPECT_EQ(contents(folder / "ack-model"), "old/model");
}

// --- Relock and handoff ------------------------------------------------------------

TEST(RelockPolicy, DefaultsComeFromTheEnvironmentOrTheBuiltInValues) {
  {
    StateFolder folder;
    EXPECT_EQ(current_relock("new"), "off");
    EXPECT_EQ(current_relock("restart"), "on");
    EXPECT_EQ(current_relock("node-switch"), "on");
    EXPECT_EQ(current_relock_on_node_switch(), "on");
    EXPECT_EQ(current_relock("thread-switch"), "on");
    EXPECT_EQ(current_handoff_mode(), "instant");
  }
  {
    StateFolder folder("state", {{"VARDEKO_RELOCK_ON_NEW", "ON"}, {"VARDEKO_HANDOFF", "AI"}});
    EXPECT_EQ(current_relock("new"), "on");
    EXPECT_EQ(current_handoff_mode(), "ai");
  }
  {
    StateFolder folder("state", {{"VARDEKO_RELOCK_ON_NEW", "true"}, {"VARDEKO_HANDOFF", "summary"}});
    EXPECT_EQ(current_relock("new"), "off");
    EXPECT_EQ(current_handoff_mode(), "instant");
  }
}

TEST(RelockPolicy, FilesAreReadTrimmedAndLowerCased) {
  StateFolder folder;
  write_file(folder / "relock-on-restart", "  OFF \n");
  EXPECT_EQ(read_relock("restart"), "off");
  EXPECT_EQ(current_relock("restart"), "off");
  write_file(folder / "relock-on-restart", "yes");
  EXPECT_EQ(read_relock("restart"), std::nullopt);
  EXPECT_EQ(current_relock("restart"), "on");
  write_file(folder / "handoff-mode", " AI\n");
  EXPECT_EQ(read_handoff_mode(), "ai");
  write_file(folder / "handoff-mode", "later");
  EXPECT_EQ(read_handoff_mode(), std::nullopt);
}

TEST(RelockPolicy, WritesWithoutAStoreGoToTheInstallationFiles) {
  StateFolder folder;
  write_relock("new", "on");
  EXPECT_EQ(contents(folder / "relock-on-new"), "on");
  EXPECT_EQ(current_relock("new"), "on");
  write_relock_on_node_switch("off", "default");
  EXPECT_EQ(contents(folder / "relock-on-node-switch"), "off");
  // A mode other than on and off is written but read as nothing.
  write_relock("new", "maybe");
  EXPECT_EQ(contents(folder / "relock-on-new"), "maybe");
  EXPECT_EQ(current_relock("new"), "off");
  write_handoff_mode("ai");
  EXPECT_EQ(contents(folder / "handoff-mode"), "ai");
  Principal p = imessage_person();
  write_handoff_mode("instant", &p);
  EXPECT_EQ(contents(folder / "handoff-mode"), "instant");
}

TEST(RelockPolicy, AnUnknownEventIsALookupErrorAndWritesNothing) {
  StateFolder folder;
  EXPECT_EQ(read_relock("reboot"), std::nullopt);
  EXPECT_THROW(write_relock("reboot", "on"), std::out_of_range);
  EXPECT_THROW(current_relock("reboot"), std::out_of_range);
  EXPECT_FALSE(fs::exists(folder.state));
}

TEST(RelockPolicy, AnUnverifiedDaemonStopsEveryFileWrite) {
  settings_testing::StateFolder folder;
  write_file(folder.state / "relock-on-new", "off");
  write_file(folder.state / "handoff-mode", "instant");
  settings_testing::DaemonStandIn daemon(folder.lock_file());
  ASSERT_TRUE(daemon.ready());
  EXPECT_EQ(error_of([] { write_relock("new", "on"); }), REFUSED);
  EXPECT_EQ(error_of([] { write_handoff_mode("ai"); }), REFUSED);
  EXPECT_EQ(contents(folder.state / "relock-on-new"), "off");
  EXPECT_EQ(contents(folder.state / "handoff-mode"), "instant");
}

class RelockInStore : public bot_settings::resolution_testing::SettingsWorld, public ::testing::Test {};

TEST_F(RelockInStore, TheChosenProfilesStoreDecides) {
  bot("default", 111);
  bot("other", 222);
  observe();
  put_settings(record(111, {{"bot", {{"lock.relock-new", true}}}}));
  put_settings(record(222), "other");
  write_file(state / "relock-on-new", "off");
  Principal p = person();
  EXPECT_EQ(read_relock("new", "default"), "on");
  EXPECT_EQ(current_relock("new"), "on");
  EXPECT_EQ(current_relock("new", std::nullopt, &p), "on");
  // The named profile wins over the principal's; its store holds no value,
  // so the installation file counts through the store's own layer.
  EXPECT_EQ(current_relock("new", "other", &p), "off");

  write_relock("new", "off", std::nullopt, &p);
  EXPECT_EQ(stored()["bot"]["lock.relock-new"], false);
  EXPECT_EQ(contents(state / "relock-on-new"), "off");
  write_relock("restart", "off", "other");
  EXPECT_EQ(stored("other")["bot"]["lock.relock-restart"], false);
  EXPECT_FALSE(fs::exists(state / "relock-on-restart"));
  EXPECT_EQ(current_relock("restart", "other"), "off");
}

TEST_F(RelockInStore, HandoffAndAckModelsComeFromTheStore) {
  bot();
  observe();
  put_settings(record(111, {{"defaults", {{"ack.judge", "x/y"}}},
                            {"users", {{"42", {{"ack.model", "mine/model"}, {"ack.mode", "on"}}}}}}));
  write_file(state / "ack-model", "inst/model");
  write_file(state / "ack", "off");
  Principal p = person();
  EXPECT_EQ(read_ack_model(&p), "mine/model");
  EXPECT_EQ(read_ack_judge(&p), "x/y");
  EXPECT_EQ(current_ack_mode(&p), "on");
  // Without a principal: the default bot's value.
  EXPECT_EQ(read_ack_judge(), "x/y");
  // ... though the writer without a principal keeps to the installation file.
  write_ack_judge("cli/judge");
  EXPECT_EQ(contents(state / "ack-judge"), "cli/judge");
  EXPECT_EQ(stored()["defaults"]["ack.judge"], "x/y");

  write_ack_model("openai:gpt-5", &p);
  EXPECT_EQ(stored()["users"]["42"]["ack.model"], "openai/gpt-5");
  EXPECT_EQ(contents(state / "ack-model"), "inst/model");
  write_ack_mode("off", &p);
  EXPECT_EQ(stored()["users"]["42"]["ack.mode"], "off");
  EXPECT_FALSE(fs::exists(_ack_file(&p)));
  write_handoff_mode("ai", &p);
  EXPECT_EQ(stored()["users"]["42"]["handoff"], "ai");
  EXPECT_FALSE(fs::exists(state / "handoff-mode"));
  EXPECT_EQ(current_handoff_mode(&p), "ai");
}

TEST_F(RelockInStore, StoredHandoffWordsAreTrimmedAndChecked) {
  bot();
  observe();
  Principal p = person();
  write_file(state / "handoff-mode", "ai");
  for (const auto& [stored_value, mode] : {std::pair<nlohmann::ordered_json, std::optional<std::string>>{" AI ", "ai"},
                                           {"Instant", "instant"},
                                           {"later", std::nullopt},
                                           {nullptr, std::nullopt}}) {
    put_settings(record(111, {{"users", {{"42", {{"handoff", stored_value}}}}}}));
    EXPECT_EQ(read_handoff_mode(&p), mode) << stored_value.dump();
  }
}

TEST_F(RelockInStore, AStoreErrorReachesTheReaders) {
  bot();
  observe();
  testing_support::write_file(settings_file(), "[]");
  write_file(state / "relock-on-new", "on");
  Principal p = person();
  EXPECT_THROW(current_relock("new"), bot_settings::SettingsError);
  EXPECT_THROW(current_handoff_mode(&p), bot_settings::SettingsError);
  EXPECT_THROW(current_ack_model(&p), bot_settings::SettingsError);
}

}  // namespace
}  // namespace vardeko::state
