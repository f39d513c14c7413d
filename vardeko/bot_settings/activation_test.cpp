#include "vardeko/bot_settings/activation.hpp"

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/access/store.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/bot_settings/outside.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::bot_settings {
namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::write_file;

constexpr long long DEFAULT_BOT = 777;
constexpr long long WORK_BOT = 888;

class Activation : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"activation"};
  fs::path state = folder.state;
  testing_support::ScopedEnv env;

  Activation() {
    env.unset("VARDEKO_ASSISTANT_NAME").unset("VARDEKO_SECRETS_DIR");
    env.unset("VARDEKO_GROK_MODEL").unset("VARDEKO_CODEX_MODEL");
    env.unset("VARDEKO_GROK_MODELS").unset("VARDEKO_CODEX_MODELS");
    env.unset("VARDEKO_OWNER_CHAT_ID").unset("TELEGRAM_ALLOW_CHAT_IDS");
    env.set("VARDEKO_SECRETS_BACKEND", "file");
    // "default" and "work" are set-up bots; "fresh" has no bot id yet.
    profiles::write_registry({{"default", bot("default", DEFAULT_BOT)},
                              {"fresh", bot("fresh", std::nullopt)},
                              {"work", bot("work", WORK_BOT)}});
  }

  static profiles::Profile bot(const std::string& slug, std::optional<long long> bot_id) {
    return profiles::Profile{
        .slug = slug, .label = slug, .token_account = profiles::token_account(slug), .bot_id = bot_id};
  }
  // The owner as the secret store gives it.
  void owner_in_secret_store(long long id) { env.set("VARDEKO_OWNER_CHAT_ID", std::to_string(id)); }
  // Owners recorded in the access registry for a profile.
  void access_owners(const std::string& profile, const std::vector<std::string>& ids) {
    ordered_json users = ordered_json::object();
    for (const auto& id : ids) users[id] = {{"profiles", {{profile, {{"role", "owner"}, {"nodes", {"*"}}}}}}};
    access::_write({{"users", users}, {"telegram_access_version", 2}});
  }
  void observe(const ordered_json& defaults) {
    ordered_json o = {{"schema_version", 1}, {"contract", "bot-settings.v1"}, {"pid", nullptr},
                      {"recorded_at", 1700000000}, {"assistant_name_pin", ""}, {"timeout_max_origin", "default"},
                      {"defaults", defaults}};
    write_file(state / "installation-observation.json", o.dump(2) + "\n");
  }

  fs::path profile_dir(const std::string& profile) const { return state / "profiles" / profile; }
  fs::path person(const std::string& user_id, const std::string& profile = "default") const {
    return profile_dir(profile) / "users" / user_id;
  }

  static SettingsError refusal_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const SettingsError& e) {
      return e;
    }
    ADD_FAILURE() << "no SettingsError";
    return SettingsError("<none>", "<none>");
  }
  static std::string digest(const std::string& input) { return platform::crypto::sha256_hex(input); }
  // A regular file whose reading fails even for root: reading a process's
  // own memory at address 0 is an input/output error.
  static void unreadable_file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::create_symlink("/proc/self/mem", path);
  }
};

// A snapshot of outside facts of `profile` knowing `owner`, in force until
// the object ends.
struct KnownOwner {
  OutsideScope scope;
  KnownOwner(std::string profile, std::optional<long long> owner)
      : scope(std::make_shared<const Outside>(Outside{.profile = std::move(profile), .owner = owner})) {}
};

// --- The owner of the root files --------------------------------------------------

TEST_F(Activation, LegacyOwnerOfTheDefaultBotIsTheKnownOwnerFirst) {
  EXPECT_EQ(_legacy_owner_id("default"), std::nullopt) << "nobody known anywhere";
  access_owners("default", {"10", "9"});
  EXPECT_EQ(_legacy_owner_id("default"), "9") << "the access registry's lowest owner";
  owner_in_secret_store(42);
  EXPECT_EQ(_legacy_owner_id("default"), "42") << "the secret store wins for the default bot";
  {
    KnownOwner known("default", 5);
    EXPECT_EQ(_legacy_owner_id("default"), "5") << "the running operation's owner wins";
  }
  {
    KnownOwner other("work", 5);
    EXPECT_EQ(_legacy_owner_id("default"), "42") << "another profile's facts are not this one's";
  }
  {
    KnownOwner nobody("default", std::nullopt);
    EXPECT_EQ(_legacy_owner_id("default"), "9") << "the operation knows no owner: the registry answers";
  }
}

TEST_F(Activation, LegacyOwnerOfAnotherBotIsItsRegisteredOwner) {
  owner_in_secret_store(42);
  EXPECT_EQ(_legacy_owner_id("work"), "42") << "no registered owner: the known one";
  access_owners("work", {"300", "31"});
  EXPECT_EQ(_legacy_owner_id("work"), "31") << "ids sort by value";
  // An access file that cannot be read safely lists no owner: the known one stays.
  fs::remove(state / "access.json");
  fs::create_symlink(state / "gone.json", state / "access.json");
  EXPECT_EQ(_legacy_owner_id("work"), "42");
  env.unset("VARDEKO_OWNER_CHAT_ID");
  EXPECT_EQ(_legacy_owner_id("work"), std::nullopt);
}

// --- The activation candidate -------------------------------------------------------

TEST_F(Activation, CandidateOfAFreshInstallationIsAnEmptyRecord) {
  auto before = std::chrono::system_clock::now();
  ordered_json record = _candidate("work");
  EXPECT_EQ(record["schema_version"], 1);
  EXPECT_EQ(record["bot_id"], WORK_BOT);
  EXPECT_EQ(record["defaults"], ordered_json::object());
  EXPECT_EQ(record["required"], ordered_json::object());
  EXPECT_EQ(record["bot"], ordered_json::object());
  EXPECT_EQ(record["users"], ordered_json::object());
  EXPECT_EQ(record["receipts"], ordered_json::array());
  EXPECT_EQ(record["revision"].get<std::string>().size(), 32u);
  const ordered_json& migration = record["migration"];
  EXPECT_EQ(migration.size(), 3u);
  EXPECT_EQ(migration["activated"], true);
  EXPECT_EQ(migration["origins"], ordered_json::object());
  long long at = migration["at"].get<long long>();
  long long then = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(at, then);
  EXPECT_LE(at, then + 60);
  EXPECT_NE(_candidate("work")["revision"], record["revision"]) << "every candidate is a new record";
  EXPECT_FALSE(fs::exists(profile_dir("work"))) << "building the candidate writes nothing";
}

TEST_F(Activation, CandidateNeedsASetUpBotBeforeReadingAnything) {
  write_file(person("42", "fresh") / "harness", "bogus");
  for (const char* profile : {"fresh", "unknown"}) {
    SettingsError e = refusal_of([&] { _candidate(profile); });
    EXPECT_EQ(e.code(), "not_ready") << profile;
    EXPECT_EQ(e.message(), "This bot needs setup before its settings can be saved.") << profile;
  }
}

TEST_F(Activation, CandidateTakesEveryPersonThenTheRootOwnerThenTheBotControl) {
  owner_in_secret_store(42);
  write_file(person("9") / "harness", "codex");
  write_file(person("10") / "effort", "high");
  write_file(person("10") / "stream-qim", "on");
  write_file(person("11") / "effort", "   ");  // gives nothing: no entry at all
  write_file(person("abc") / "harness", "codex");  // not a person's folder
  write_file(profile_dir("default") / "users" / "123", "a file, not a folder");
  write_file(state / "harness", "orv");
  write_file(state / "stream", "concise");
  write_file(profile_dir("default") / "restart-echo", " ON \n");

  ordered_json record = _candidate("default");
  EXPECT_EQ(record["users"].dump(), ordered_json({{"10", {{"claude.effort", "high"}, {"stream.qim", true}}},
                                                  {"9", {{"harness", "codex"}}},
                                                  {"42", {{"harness", "orv"}, {"stream", "summary"}}}})
                                        .dump());
  EXPECT_EQ(record["migration"]["origins"].dump(),
            ordered_json({{"10", {{"claude.effort", "legacy_unknown"}, {"stream.qim", "legacy_unknown"}}},
                          {"9", {{"harness", "legacy_unknown"}}},
                          {"42", {{"harness", "legacy_unknown"}, {"stream", "legacy_unknown"}}}})
                .dump());
  EXPECT_EQ(record["bot"], (ordered_json{{"daemon.restart-echo", true}}));
  EXPECT_EQ(record["bot_id"], DEFAULT_BOT);
}

TEST_F(Activation, RootFilesFeedOnlyTheDefaultBotsOwnerWithoutAFolder) {
  write_file(state / "harness", "orv");
  owner_in_secret_store(42);
  EXPECT_EQ(_candidate("default")["users"], (ordered_json{{"42", {{"harness", "orv"}}}}));
  EXPECT_EQ(_candidate("work")["users"], ordered_json::object()) << "never for another bot";
  {
    // Inside an operation the snapshot's owner is the one whose files these are.
    KnownOwner known("default", 5);
    EXPECT_EQ(_candidate("default")["users"], (ordered_json{{"5", {{"harness", "orv"}}}}));
  }
  // Once the owner has a folder in the bot, even an empty one, the root files are not read.
  fs::create_directories(person("42"));
  EXPECT_EQ(_candidate("default")["users"], ordered_json::object());
  env.unset("VARDEKO_OWNER_CHAT_ID");
  EXPECT_EQ(_candidate("default")["users"], ordered_json::object()) << "no owner known: no root files";
}

TEST_F(Activation, RestartEchoOfTheProfile) {
  struct Case {
    std::optional<std::string> content;  // none: a folder in the file's place
    std::optional<bool> echo;
    bool issue;
  };
  const Case cases[] = {
      {" ON ", true, false}, {"off", false, false}, {"1", true, false}, {"False", false, false},
      {"", std::nullopt, false}, {"yes", std::nullopt, true}, {std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(profile_dir("work"));
    fs::path file = profile_dir("work") / "restart-echo";
    if (c.content) {
      write_file(file, *c.content);
    } else {
      fs::create_directories(file);
    }
    std::string label = c.content.value_or("<folder>");
    if (c.issue) {
      SettingsError e = refusal_of([] { _candidate("work"); });
      EXPECT_EQ(e.code(), "store_invalid") << label;
      EXPECT_EQ(e.fields(), (ordered_json{{"issues", {{{"key", "daemon.restart-echo"}, {"issue", "malformed"}}}}}))
          << label;
      continue;
    }
    ordered_json bot = _candidate("work")["bot"];
    if (c.echo) {
      EXPECT_EQ(bot, (ordered_json{{"daemon.restart-echo", *c.echo}})) << label;
    } else {
      EXPECT_EQ(bot, ordered_json::object()) << label;
    }
  }
}

TEST_F(Activation, EveryUnreadableSettingRefusesTheCandidate) {
  owner_in_secret_store(42);
  write_file(person("9") / "harness", "Codex");
  write_file(person("10") / "ack", "maybe");
  write_file(person("10") / "max-timeout", "1h");
  write_file(state / "stream", "loud");
  write_file(profile_dir("default") / "restart-echo", "yes");
  write_file(person("11") / "harness", "codex");  // a good file changes nothing

  SettingsError e = refusal_of([] { _candidate("default"); });
  EXPECT_EQ(e.code(), "store_invalid");
  EXPECT_EQ(e.message(),
            "A saved setting could not be read: `ack.mode` (malformed), `timeout.max-seconds` (malformed), "
            "`harness` (malformed). Repair it before bot settings are activated.");
  ordered_json expected = ordered_json::array({
      {{"user", "10"}, {"key", "ack.mode"}, {"issue", "malformed"}},
      {{"user", "10"}, {"key", "timeout.max-seconds"}, {"issue", "malformed"}},
      {{"user", "9"}, {"key", "harness"}, {"issue", "malformed"}},
      {{"user", "42"}, {"key", "stream"}, {"issue", "malformed"}},
      {{"key", "daemon.restart-echo"}, {"issue", "malformed"}},
  });
  EXPECT_EQ(e.fields().dump(), ordered_json({{"issues", expected}}).dump());
  EXPECT_FALSE(fs::exists(profile_dir("default") / "settings-v1.json"));
}

TEST_F(Activation, AFileThatCannotBeReadIsAnIssueOfItsPerson) {
  unreadable_file(person("42", "work") / "effort");
  SettingsError e = refusal_of([] { _candidate("work"); });
  EXPECT_EQ(e.code(), "store_invalid");
  EXPECT_EQ(e.message(),
            "A saved setting could not be read: `claude.effort` (malformed). Repair it before bot settings are "
            "activated.");
  EXPECT_EQ(e.fields(),
            (ordered_json{{"issues", {{{"user", "42"}, {"key", "claude.effort"}, {"issue", "malformed"}}}}}));
}

// --- The source fingerprint -----------------------------------------------------------

TEST_F(Activation, FingerprintOfABotWithoutFiles) {
  EXPECT_EQ(_fingerprint("work"), digest("bot_id:888\n{}"));
  // A bot that is not set up has an empty id, and still a fingerprint.
  EXPECT_EQ(_fingerprint("fresh"), digest("bot_id:\n{}"));
  EXPECT_EQ(_fingerprint("unknown"), digest("bot_id:\n{}"));
}

TEST_F(Activation, FingerprintWritesTheRecordedDefaultsSorted) {
  observe(ordered_json{{"stream", "full"},
                       {"harness", "codex"},
                       {"x", {{"b", 1.0}, {"a", "\xC3\xA9"}, {"c", {true, nullptr, 1e16}}}},
                       {"timeout.idle-seconds", 900}});
  EXPECT_EQ(_fingerprint("work"),
            digest("bot_id:888\n{\"harness\": \"codex\", \"stream\": \"full\", \"timeout.idle-seconds\": 900, "
                   "\"x\": {\"a\": \"\\u00e9\", \"b\": 1.0, \"c\": [true, null, 1e+16]}}"));
  observe(ordered_json::object());
  EXPECT_EQ(_fingerprint("work"), digest("bot_id:888\n{}"));
}

TEST_F(Activation, FingerprintFeedsTheListedFilesInPathOrder) {
  fs::path dir = profile_dir("work");
  write_file(dir / "restart-echo", "on");
  write_file(dir / "context-warn", "off");
  write_file(dir / "notes.txt", "not a listed file");
  write_file(dir / "users" / "9" / "model", "opus");
  write_file(dir / "users" / "10" / "effort", "high");
  write_file(dir / "users" / "10" / "effort-pinned", "");
  write_file(dir / "users" / "10" / "unknown", "not listed");
  write_file(dir / "users" / "abc" / "effort", "ignored: not a person");
  write_file(dir / "users" / "123", "ignored: not a folder");
  fs::create_directories(dir / "users" / "10" / "stream");  // a folder is no file
  unreadable_file(dir / "users" / "42" / "effort");
  EXPECT_EQ(_fingerprint("work"), digest("bot_id:888\n{}"
                                         "context-warnoff"
                                         "restart-echoon"
                                         "users/10/efforthigh"
                                         "users/10/effort-pinned"
                                         "users/42/effortunreadable"
                                         "users/9/modelopus"));
}

TEST_F(Activation, FingerprintFeedsTheRootFilesWhereTheCandidateReadsThem) {
  owner_in_secret_store(42);
  write_file(state / "harness", "orv");
  write_file(state / "stream-vocab", "2");
  write_file(state / "intake", "on");  // not a root setting file
  EXPECT_EQ(_fingerprint("default"), digest("bot_id:777\n{}root/harnessorvroot/stream-vocab2"));
  EXPECT_EQ(_fingerprint("work"), digest("bot_id:888\n{}")) << "never for another bot";
  fs::create_directories(person("42"));
  EXPECT_EQ(_fingerprint("default"), digest("bot_id:777\n{}")) << "the owner has a folder of their own";
}

TEST_F(Activation, EveryChangeOfAFingerprintedSourceChangesTheFingerprint) {
  owner_in_secret_store(42);
  std::string last = _fingerprint("default");
  auto changed = [&](const std::string& what) {
    std::string now = _fingerprint("default");
    EXPECT_NE(now, last) << what;
    last = now;
  };
  auto unchanged = [&](const std::string& what) { EXPECT_EQ(_fingerprint("default"), last) << what; };

  write_file(person("7") / "harness", "codex");
  changed("a person's file created");
  write_file(person("7") / "harness", "claude");
  changed("a person's file edited");
  write_file(person("7") / "model-pinned", "1");
  changed("a pinned marker created");
  write_file(profile_dir("default") / "qim-show-model", "on");
  changed("a profile file created");
  write_file(state / "model", "opus");
  changed("a root file created");
  observe({{"harness", "codex"}});
  changed("the recorded defaults");
  fs::remove(person("7") / "harness");
  changed("a person's file removed");

  write_file(person("7") / "notes", "x");
  unchanged("an unlisted file of a person");
  write_file(profile_dir("default") / "relock-on-new", "on");
  unchanged("an unlisted file of the profile");
  write_file(state / "intake", "on");
  unchanged("an unlisted root file");
  write_file(state / "profiles" / "work" / "users" / "7" / "effort", "high");
  unchanged("another bot's files");
}

}  // namespace
}  // namespace vardeko::bot_settings
