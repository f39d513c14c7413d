#include "vardeko/bot_settings/bot_settings.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "testing/support.hpp"
#include "vardeko/bot_settings/test_support.hpp"
#include "vardeko/lock.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::bot_settings {
namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using settings_testing::DaemonStandIn;
using settings_testing::observation;
using settings_testing::StateFolder;
using settings_testing::write_observation;
using testing_support::write_file;

std::string read(const fs::path& p) { return platform::files::read_file(p); }

// --- SettingsError ---------------------------------------------------------------

TEST(SettingsError, CarriesCodeMessageAndFields) {
  SettingsError plain("store_invalid", "Bot settings cannot be read. They were left unchanged.");
  EXPECT_EQ(plain.code(), "store_invalid");
  EXPECT_EQ(plain.message(), "Bot settings cannot be read. They were left unchanged.");
  EXPECT_STREQ(plain.what(), "Bot settings cannot be read. They were left unchanged.");
  EXPECT_EQ(plain.fields(), ordered_json::object());

  ordered_json details = {{"key", "harness"}, {"issues", {1, 2}}};
  SettingsError detailed("invalid_setting", "That setting is not part of this bot.", details);
  EXPECT_EQ(detailed.fields(), details);
  SettingsError copy = detailed;
  EXPECT_EQ(copy.code(), "invalid_setting");
  EXPECT_EQ(copy.fields(), details);

  for (const ordered_json& none : {ordered_json(nullptr), ordered_json::object(), ordered_json::array()}) {
    SettingsError e("invalid_request", "x", none);
    EXPECT_TRUE(e.fields().is_object()) << none.dump();
    EXPECT_TRUE(e.fields().empty()) << none.dump();
  }
}

TEST(SettingsError, IsCaughtAsARuntimeError) {
  try {
    throw SettingsError("unsupported", std::string(UNSUPPORTED_BRIDGE_MESSAGE));
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Update or restart the bridge before changing bot settings.");
  }
}

// --- The observation -------------------------------------------------------------

TEST(ReadObservation, AcceptsOnlyAnObjectOfTheContractWithObjectDefaults) {
  StateFolder s;
  EXPECT_EQ(_observation_path(), s.observation_file());
  EXPECT_EQ(read_observation(), std::nullopt) << "no file";
  ordered_json wrong_contract = observation(7);
  wrong_contract["contract"] = "bot-settings.v2";
  ordered_json list_defaults = observation(7);
  list_defaults["defaults"] = ordered_json::array();
  ordered_json no_defaults = observation(7);
  no_defaults.erase("defaults");
  ordered_json no_contract = observation(7);
  no_contract.erase("contract");
  const std::pair<std::string, std::string> refused[] = {
      {"not json {", "text that is not JSON"},
      {"[1, 2]", "a list"},
      {"\"bot-settings.v1\"", "a string"},
      {"{\"contract\": \"bot-settings.v1\", \"defaults\": {\"a\": 1}, \"x\": \"\xFF\"}", "bytes that are not UTF-8"},
      {wrong_contract.dump(), "another contract"},
      {list_defaults.dump(), "defaults a list"},
      {no_defaults.dump(), "no defaults"},
      {no_contract.dump(), "no contract"},
  };
  for (const auto& [text, why] : refused) {
    write_file(s.observation_file(), text);
    EXPECT_EQ(read_observation(), std::nullopt) << why;
  }
  // Only the contract and defaults are checked; everything else comes along.
  ordered_json loose = {{"contract", "bot-settings.v1"}, {"defaults", ordered_json::object()},
                        {"pid", "not a number"}, {"extra", true}};
  write_file(s.observation_file(), loose.dump());
  EXPECT_EQ(read_observation(), loose);
}

// --- The daemon test and the lock holder's pid -------------------------------------

TEST(LockPid, ReadsTheWholeNumberTheDaemonWrote) {
  StateFolder s;
  EXPECT_EQ(_lock_pid(), std::nullopt) << "no lock file";
  const std::pair<std::string, std::optional<long long>> cases[] = {
      {"731\n", 731}, {"  731  ", 731}, {"-5\n", -5}, {"+12", 12}, {"", std::nullopt},
      {"\n", std::nullopt}, {"abc", std::nullopt}, {"7 3", std::nullopt}, {"73\xFF", std::nullopt},
  };
  for (const auto& [content, expected] : cases) {
    write_file(s.lock_file(), content);
    EXPECT_EQ(_lock_pid(), expected) << content;
  }
}

TEST(DaemonRunning, NoLockFileMeansNoDaemonAndLeavesAnEmptyOne) {
  StateFolder s;
  EXPECT_FALSE(_daemon_running());
  ASSERT_TRUE(fs::exists(s.lock_file()));
  EXPECT_EQ(read(s.lock_file()), "");
}

TEST(DaemonRunning, AnotherProcessHoldingTheLockIsARunningDaemon) {
  StateFolder s;
  DaemonStandIn daemon(s.lock_file());
  ASSERT_TRUE(daemon.ready());
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(_daemon_running());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "the probe never waits";
  EXPECT_EQ(read(s.lock_file()), std::to_string(daemon.pid()) + "\n") << "the probe writes nothing";
  daemon.release();
  EXPECT_FALSE(_daemon_running()) << "the lock ended with the process";
}

TEST(DaemonRunning, TheDaemonsOwnProcessSeesItselfRunning) {
  StateFolder s;
  {
    lock::single_instance daemon;
    EXPECT_TRUE(_daemon_running());
    EXPECT_EQ(read(s.lock_file()), std::to_string(::getpid()) + "\n");
  }
  EXPECT_FALSE(_daemon_running());
}

TEST(DaemonRunning, TheProbeLetsGoSoADaemonCanStartRightAfter) {
  StateFolder s;
  write_file(s.lock_file(), "999999\n");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(_daemon_running());
  EXPECT_EQ(read(s.lock_file()), "999999\n");
  // Neither this process nor another is kept from taking the lock afterwards.
  EXPECT_NO_THROW(lock::single_instance daemon);
  DaemonStandIn other(s.lock_file(), /*write_pid=*/false);
  EXPECT_TRUE(other.ready());
  EXPECT_TRUE(_daemon_running());
}

TEST(RecordedByLockHolder, ComparesThePidAsOptionalIntegers) {
  StateFolder s;
  struct Case {
    std::optional<std::string> lock_text;  // none: no lock file
    ordered_json pid;                      // discarded: the member is left out
    bool expected;
  };
  const ordered_json absent = ordered_json(ordered_json::value_t::discarded);
  const Case cases[] = {
      {"731\n", 731, true},
      {"731\n", 732, false},
      {"731\n", "731", false},
      {"731\n", 731.0, true},
      {"731\n", 731.5, false},
      {"731\n", true, false},
      {"731\n", absent, false},
      {"731\n", nullptr, false},
      {"not a pid", absent, true},
      {"not a pid", nullptr, true},
      {"", absent, true},
      {std::nullopt, absent, true},
      {"not a pid", 731, false},
      {std::nullopt, 731, false},
  };
  for (const auto& c : cases) {
    fs::remove(s.lock_file());
    if (c.lock_text) write_file(s.lock_file(), *c.lock_text);
    ordered_json o = observation(std::nullopt);
    if (!c.pid.is_discarded()) o["pid"] = c.pid;
    EXPECT_EQ(_recorded_by_lock_holder(o), c.expected)
        << c.lock_text.value_or("<none>") << " / " << (c.pid.is_discarded() ? "<absent>" : c.pid.dump());
  }
}

// --- The assistant-name pin -------------------------------------------------------

TEST(AssistantNamePin, OwnPinFromTheEnvironmentCleaned) {
  StateFolder s;
  EXPECT_EQ(_assistant_name_pin_now(), "");
  const std::pair<std::string, std::string> cases[] = {
      {"Nova", "Nova"},        {"  Nova   Prime \n", "Nova Prime"}, {"   ", ""}, {"", ""},
      {"\x01", "Assistant"},   {"\t\n", ""},
  };
  for (const auto& [value, expected] : cases) {
    s.env.set("VARDEKO_ASSISTANT_NAME", value);
    EXPECT_EQ(_assistant_name_pin_now(), expected) << value;
    EXPECT_EQ(assistant_name_pin(), expected.empty() ? std::nullopt : std::optional<std::string>(expected)) << value;
  }
  EXPECT_FALSE(fs::exists(s.state)) << "reading the pin creates nothing";
}

TEST(AssistantNamePin, StoredPinOfAnObservation) {
  EXPECT_EQ(_stored_assistant_name_pin(std::nullopt), "");
  EXPECT_EQ(_stored_assistant_name_pin(ordered_json::array()), "");
  ordered_json without = observation(1);
  without.erase("assistant_name_pin");
  EXPECT_EQ(_stored_assistant_name_pin(without), "");
  const std::pair<ordered_json, std::string> cases[] = {
      {"Daemon  Name", "Daemon Name"}, {"  ", ""}, {"", ""}, {42, ""}, {nullptr, ""}, {"\x02", "Assistant"},
  };
  for (const auto& [pin, expected] : cases) {
    ordered_json o = observation(1);
    o["assistant_name_pin"] = pin;
    EXPECT_EQ(_stored_assistant_name_pin(o), expected) << pin.dump();
  }
}

TEST(AssistantNamePin, NoDaemonEverStartedCreatesNothing) {
  StateFolder s;
  EXPECT_EQ(_live_daemon_assistant_name_pin(), std::nullopt);
  EXPECT_EQ(assistant_name_pin(), std::nullopt);
  EXPECT_NO_THROW(refuse_pinned_assistant_name());
  EXPECT_FALSE(fs::exists(s.lock_file()));
  EXPECT_FALSE(fs::exists(s.state));
}

TEST(AssistantNamePin, TheRunningDaemonsRecordedPinHoldsForEveryProcess) {
  StateFolder s;
  DaemonStandIn daemon(s.lock_file());
  ASSERT_TRUE(daemon.ready());
  write_observation(s, observation(daemon.pid(), "  Daemon   Name "));
  EXPECT_EQ(_live_daemon_assistant_name_pin(), "Daemon Name");
  EXPECT_EQ(assistant_name_pin(), "Daemon Name");
  try {
    refuse_pinned_assistant_name();
    FAIL() << "expected a refusal";
  } catch (const SettingsError& e) {
    EXPECT_EQ(e.code(), "invalid_request");
    EXPECT_EQ(e.message(), "name is pinned by VARDEKO_ASSISTANT_NAME");
    EXPECT_TRUE(e.fields().empty());
  }
  // This process's own pin wins over the daemon's.
  s.env.set("VARDEKO_ASSISTANT_NAME", "Mine");
  EXPECT_EQ(assistant_name_pin(), "Mine");
  s.env.unset("VARDEKO_ASSISTANT_NAME");
  // Once the daemon has stopped its observation pins nothing.
  daemon.release();
  EXPECT_EQ(assistant_name_pin(), std::nullopt);
  EXPECT_NO_THROW(refuse_pinned_assistant_name());
}

TEST(AssistantNamePin, OnlyTheRunningDaemonsOwnObservationCounts) {
  StateFolder s;
  DaemonStandIn daemon(s.lock_file());
  ASSERT_TRUE(daemon.ready());
  EXPECT_EQ(assistant_name_pin(), std::nullopt) << "no observation";
  write_observation(s, observation(daemon.pid() + 1, "Old Daemon"));
  EXPECT_EQ(assistant_name_pin(), std::nullopt) << "recorded by an earlier daemon";
  write_observation(s, observation(daemon.pid(), "   "));
  EXPECT_EQ(assistant_name_pin(), std::nullopt) << "a blank pin";
  ordered_json other_contract = observation(daemon.pid(), "Pinned");
  other_contract["contract"] = "other";
  write_observation(s, other_contract);
  EXPECT_EQ(assistant_name_pin(), std::nullopt) << "another contract";
  write_observation(s, observation(daemon.pid(), "Pinned"));
  EXPECT_EQ(assistant_name_pin(), "Pinned");
  EXPECT_EQ(read(s.lock_file()), std::to_string(daemon.pid()) + "\n");
}

TEST(AssistantNamePin, ALockFileNobodyHoldsPinsNothing) {
  StateFolder s;
  write_file(s.lock_file(), std::to_string(::getpid()) + "\n");
  write_observation(s, observation(::getpid(), "Stale"));
  EXPECT_EQ(assistant_name_pin(), std::nullopt);
  EXPECT_NO_THROW(refuse_pinned_assistant_name());
}

// --- Recording the observation ----------------------------------------------------

// A state folder whose configuration reads `env`, without a pin in this process.
struct ConfiguredFolder : testing_support::StateFolder {
  explicit ConfiguredFolder(platform::env::Environment env = {}) : testing_support::StateFolder("state", std::move(env)) {
    pin.unset("VARDEKO_ASSISTANT_NAME");
  }
  testing_support::ScopedEnv pin{};
};

TEST(RecordObservation, WritesWhatThisProcessRunsWith) {
  ConfiguredFolder s({{"VARDEKO_HARNESS", "codex"},
                      {"VARDEKO_MODEL", "sonnet"},
                      {"VARDEKO_STREAM", "full"},
                      {"VARDEKO_ACK", "on"},
                      {"VARDEKO_HANDOFF", "ai"},
                      {"VARDEKO_AGENT_IDLE_TIMEOUT", "600"},
                      {"VARDEKO_AGENT_MAX_TIMEOUT", "7200"}});
  s.pin.set("VARDEKO_ASSISTANT_NAME", "  Ada   Lovelace ");
  auto before = std::chrono::system_clock::now();
  ordered_json written = record_installation_observation();
  auto after = std::chrono::system_clock::now();

  EXPECT_EQ(written["schema_version"], 1);
  EXPECT_EQ(written["contract"], "bot-settings.v1");
  EXPECT_EQ(written["pid"], static_cast<long long>(::getpid()));
  long long at = written["recorded_at"];
  EXPECT_GE(at, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(at, std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());
  EXPECT_EQ(written["assistant_name_pin"], "Ada Lovelace");
  EXPECT_EQ(written["timeout_max_origin"], "environment");
  const ordered_json& d = written["defaults"];
  EXPECT_EQ(d["harness"], "codex");
  EXPECT_EQ(d["claude.model"], "sonnet");
  EXPECT_EQ(d["stream"], "full");
  EXPECT_EQ(d["ack.mode"], "on");
  EXPECT_EQ(d["handoff"], "ai");
  EXPECT_EQ(d["timeout.idle-seconds"], 600);
  EXPECT_EQ(d["timeout.max-seconds"], 7200);

  // The file holds exactly that, sorted, private, and reads back.
  EXPECT_EQ(read(s.state / "installation-observation.json"), _json_text(written));
  struct stat st {};
  ASSERT_EQ(::stat((s.state / "installation-observation.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = read_observation();
  ASSERT_TRUE(back);
  EXPECT_EQ(nlohmann::json::parse(back->dump()), nlohmann::json::parse(written.dump()));
}

TEST(RecordObservation, DefaultsHoldExactlyTheTwentyOneKeysWhateverTheEnvironment) {
  const std::vector<std::string> keys = {"harness",        "claude.model",  "claude.effort", "codex.model",
                                         "codex.effort",   "opencode.model", "opencode.effort", "orv.model",
                                         "orv.effort",     "grok.model",    "grok.effort",   "stream",
                                         "ack.mode",       "ack.model",     "ack.judge",     "handoff",
                                         "timeout.idle-seconds", "timeout.max-seconds", "intake", "done",
                                         "stream.qim"};
  const std::vector<platform::env::Environment> environments = {
      {},
      {{"VARDEKO_HARNESS", "nonsense"}, {"VARDEKO_ACK", "maybe"}, {"VARDEKO_INTAKE", "off"}, {"VARDEKO_DONE", "1"}},
  };
  for (const auto& env : environments) {
    ConfiguredFolder s(env);
    ordered_json d = record_installation_observation()["defaults"];
    std::vector<std::string> seen;
    for (const auto& item : d.items()) seen.push_back(item.key());
    EXPECT_EQ(seen, keys);
    EXPECT_EQ(d["harness"], "claude");
    EXPECT_EQ(d["ack.mode"], "off");
    EXPECT_EQ(d["intake"], "auto");
    EXPECT_EQ(d["done"], false);
    EXPECT_EQ(d["stream.qim"], false);
    EXPECT_TRUE(d["timeout.idle-seconds"].is_number_integer());
    EXPECT_TRUE(d["timeout.max-seconds"].is_number_integer());
    for (const char* absent : {"opencode.provider", "orv.provider", "voice.echo", "context.warn", "transcript.warn"}) {
      EXPECT_FALSE(d.contains(absent)) << absent;
    }
  }
  ConfiguredFolder plain;
  ordered_json written = record_installation_observation();
  EXPECT_EQ(written["timeout_max_origin"], "default");
  EXPECT_EQ(written["assistant_name_pin"], "");
}

TEST(RecordObservation, ASecondStartReplacesTheWholeObservation) {
  ConfiguredFolder s;
  ordered_json old = observation(4242, "Old Pin");
  old["leftover"] = true;
  write_file(s.state / "installation-observation.json", old.dump());
  ordered_json written = record_installation_observation();
  auto back = read_observation();
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->contains("leftover"));
  EXPECT_EQ((*back)["pid"], static_cast<long long>(::getpid()));
  EXPECT_EQ((*back)["assistant_name_pin"], "");
}

TEST(RecordObservation, AFolderThatCannotBeMadeStopsTheStart) {
  testing_support::TempDir tmp("blocked");
  write_file(tmp / "file", "x");
  testing_support::StateFolder s("state", {{"VARDEKO_STATE_DIR", (tmp / "file" / "state").string()}});
  EXPECT_THROW(record_installation_observation(), std::exception);
}

// --- The write gate ---------------------------------------------------------------------

TEST(WritesAllowed, FollowsTheDaemonAndItsObservation) {
  const std::string unsupported = "Update or restart the bridge before changing bot settings.";
  const std::string not_ready = "Bot settings are not ready until the bridge has recorded its configuration.";
  struct Case {
    std::string label;
    bool daemon;
    bool daemon_writes_pid;
    std::optional<std::string> observation;  // "own" (the daemon's pid), "other", "no-pid", "text-pid"
    std::string expected;                    // "" allowed, else "code: message"
  };
  const std::vector<Case> cases = {
      {"new installation", false, true, std::nullopt, "not_ready: " + not_ready},
      {"stopped daemon, observation left", false, true, "other", ""},
      {"no daemon, observation without pid", false, true, "no-pid", ""},
      {"daemon without observation", true, true, std::nullopt, "unsupported: " + unsupported},
      {"daemon with an earlier daemon's observation", true, true, "other", "unsupported: " + unsupported},
      {"daemon with its own observation", true, true, "own", ""},
      {"pid written as text never matches", true, true, "text-pid", "unsupported: " + unsupported},
      {"no pid on either side", true, false, "no-pid", ""},
      {"no pid recorded, lock file holds one", true, true, "no-pid", "unsupported: " + unsupported},
  };
  for (const auto& c : cases) {
    StateFolder s;
    std::optional<DaemonStandIn> daemon;
    if (c.daemon) {
      daemon.emplace(s.lock_file(), c.daemon_writes_pid);
      ASSERT_TRUE(daemon->ready()) << c.label;
    }
    if (c.observation) {
      long long own = daemon ? daemon->pid() : 1;
      ordered_json o = observation(*c.observation == "no-pid" ? std::nullopt : std::optional<long long>(own + 1));
      if (*c.observation == "own") o["pid"] = own;
      if (*c.observation == "text-pid") o["pid"] = std::to_string(own);
      write_observation(s, o);
    }
    std::string outcome;
    try {
      _writes_allowed();
    } catch (const SettingsError& e) {
      outcome = e.code() + ": " + e.message();
      EXPECT_TRUE(e.fields().empty()) << c.label;
    }
    EXPECT_EQ(outcome, c.expected) << c.label;
  }
}

TEST(WritesAllowed, PassesInsideTheDaemonsOwnProcessAndInOthers) {
  StateFolder s;
  lock::single_instance daemon;
  record_installation_observation();
  EXPECT_NO_THROW(_writes_allowed()) << "in the daemon's own process";
  // A command-line process: another process with its own view of the files.
  pid_t child = ::fork();
  if (child == 0) {
    int status = 0;
    try {
      _writes_allowed();
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// --- Readiness of a profile ----------------------------------------------------------

TEST(ServiceReady, NeedsTheObservationAndASetUpBot) {
  StateFolder s;
  profiles::upsert_profile("alpha", {.bot_id = 111});
  profiles::upsert_profile("nobot", {});
  const std::vector<std::string> slugs = {"alpha", "nobot", "missing", "Bad Slug"};
  for (const auto& slug : slugs) {
    EXPECT_FALSE(service_ready(slug)) << slug << ": no observation";
    EXPECT_FALSE(_observation_without_bot_id(slug)) << slug << ": no observation";
  }
  write_observation(s, observation(1));
  EXPECT_TRUE(service_ready("alpha"));
  EXPECT_FALSE(_observation_without_bot_id("alpha"));
  for (const std::string slug : {"nobot", "missing", "Bad Slug"}) {
    EXPECT_FALSE(service_ready(slug)) << slug;
    EXPECT_TRUE(_observation_without_bot_id(slug)) << slug;
  }
  // Neither asks whether a daemon runs.
  EXPECT_FALSE(fs::exists(s.lock_file()));
}

}  // namespace
}  // namespace vardeko::bot_settings
