// Saving and staging bot tokens: each step journaled, and an interruption
// after any step resumed by the same call into one record and one secret.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vardeko/access/store.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/credential_lifecycle/retry.hpp"
#include "vardeko/credential_lifecycle/staging.hpp"
#include "vardeko/credential_lifecycle/test_support.hpp"
#include "vardeko/keychain.hpp"
#include "testing/telegram_server.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/credential_lifecycle/readable.hpp"

namespace vardeko::credential_lifecycle {
namespace {

using namespace testing_lifecycle;
using bot_credentials::testing_vault::code_of;

constexpr const char* TOKEN = "4242:AAsecret-token-value";

json identity(long long id = 4242) { return json{{"id", id}, {"username", "work_bot"}}; }

struct Bench {
  testing_support::StateFolder state{"credlife"};
  MemoryVault vault;
  SaveOptions add(bool owner = false) {
    return {.mode = "add", .label = "Work", .identity = profiles::JsonValue(identity()), .provider = &vault,
            .grant_owner = owner};
  }
};

// Every step of a save and its commit at which the process may end.
const char* SAVE_STEPS[] = {"save:prepared",  "save:creating",  "save:created",
                            "save:secret_created", "commit:profile", "commit:access",
                            "commit:reference_committed"};

TEST(SaveToken, AnAddIsCommittedInOneCall) {
  Bench b;
  keychain::set_owner(777);
  const std::string id = new_id();
  json result = save_token("work", TOKEN, id, b.add(true));
  EXPECT_EQ(result, (json{{"profile", "work"},
                          {"credential_state", "saved"},
                          {"activation_state", "reload_required"},
                          {"operation_id", id},
                          {"pending_cleanup", json::array()},
                          {"phase", "reference_committed"}}));
  json op = operation(id);
  auto saved = profile("work");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->credential->get(), op["new_reference"]);
  EXPECT_EQ(saved->credential_operation, id);
  EXPECT_EQ(saved->bot_id, 4242);
  EXPECT_EQ(saved->label, "Work");
  EXPECT_EQ(saved->activation_state, "reload_required");
  EXPECT_EQ(b.vault.lookup(*saved->credential_id, op["new_reference"], {}), TOKEN);
  json access = access::_load({.strict = true});
  EXPECT_EQ(access["users"]["777"]["profiles"]["work"]["role"], "owner");
  EXPECT_EQ(op["access_policy"], "preserve_exact_existing_grants");
  EXPECT_EQ(journal().dump().find("AAsecret"), std::string::npos) << "the token never enters the journal";
}

TEST(SaveToken, ResumesAfterAnInterruptionAtEveryStep) {
  for (const char* step : SAVE_STEPS) {
    SCOPED_TRACE(step);
    Bench b;
    keychain::set_owner(777);
    const std::string id = new_id();
    {
      CrashAt crash(step);
      EXPECT_THROW(save_token("work", TOKEN, id, b.add(true)), Crash);
      ASSERT_TRUE(crash.fired());
    }
    const std::string upper = [&] {
      std::string s = id;
      for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return "{" + s + "}";
    }();
    json result = save_token("work", TOKEN, upper, b.add(true));
    EXPECT_EQ(result["phase"], "reference_committed");
    json data = journal();
    EXPECT_EQ(data["operations"].size(), 1u) << "one record";
    EXPECT_EQ(b.vault.size(), 1u) << "one secret";
    EXPECT_EQ(b.vault.count("create"), 1u) << "a stored secret is found again, not created twice";
    auto saved = profile("work");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->credential->get(), data["operations"][id]["new_reference"]);
    EXPECT_EQ(saved->owned_revisions.size(), 1u);
    // A third call answers the recorded result and asks the vault nothing.
    const auto calls = b.vault.calls().size();
    EXPECT_EQ(save_token("work", TOKEN, id, b.add(true)), result);
    EXPECT_EQ(access::_load({.strict = true})["users"]["777"]["profiles"]["work"]["role"], "owner");
    EXPECT_EQ(b.vault.calls().size(), calls);
  }
}

TEST(SaveToken, AnInterruptedCommitIsFinishedByRetry) {
  for (const char* step : {"commit:profile", "commit:access"}) {
    SCOPED_TRACE(step);
    Bench b;
    keychain::set_owner(777);
    const std::string id = new_id();
    {
      CrashAt crash(step);
      EXPECT_THROW(save_token("work", TOKEN, id, b.add(true)), Crash);
    }
    EXPECT_EQ(operation(id)["phase"], "secret_created");
    json result = retry(id, {.provider = &b.vault});
    EXPECT_EQ(result["phase"], "reference_committed");
    EXPECT_EQ(access::_load({.strict = true})["users"]["777"]["profiles"]["work"]["role"], "owner");
  }
}

TEST(SaveToken, RefusalsByCode) {
  Bench b;
  const std::string id = new_id();
  save_token("work", TOKEN, id, b.add());
  // The same id for another profile or kind.
  EXPECT_EQ(code_of([&] { save_token("other", TOKEN, id, b.add()); }), "conflict");
  // A new add for a profile that has a credential.
  EXPECT_EQ(code_of([&] { save_token("work", TOKEN, new_id(), b.add()); }), "conflict");
  // A replace of a missing profile.
  SaveOptions replace = b.add();
  replace.mode = "replace";
  EXPECT_EQ(code_of([&] { save_token("ghost", TOKEN, new_id(), replace); }), "missing");
  // Not an id.
  EXPECT_EQ(code_of([&] { save_token("x", TOKEN, "not-a-uuid", b.add()); }), "invalid_request");
  // A bot id that is no positive integer.
  SaveOptions bad = b.add();
  bad.identity = profiles::JsonValue(json{{"id", true}});
  EXPECT_EQ(code_of([&] { save_token("fresh", TOKEN, new_id(), bad); }), "invalid_request");
  // A locked vault stops the save before anything is recorded.
  b.vault.state = "locked";
  EXPECT_EQ(code_of([&] { save_token("fresh", TOKEN, new_id(), b.add()); }), "locked");
  EXPECT_FALSE(profile("fresh"));
}

TEST(SaveToken, AReplaceKeepsTheCredentialIdAndAppendsARevision) {
  Bench b;
  save_token("work", TOKEN, new_id(), b.add());
  const auto before = *profile("work");
  SaveOptions replace = b.add();
  replace.mode = "replace";
  const std::string id = new_id();
  save_token("work", "4242:AAnew-token", id, replace);
  const auto after = *profile("work");
  EXPECT_EQ(after.credential_id, before.credential_id);
  ASSERT_EQ(after.owned_revisions.size(), 2u);
  EXPECT_EQ(after.owned_revisions[0], before.credential.value());
  EXPECT_EQ(operation(id)["old_reference"], before.credential->get());
}

struct Staging : Bench {
  Staging() {
    reference = bot_credentials::new_reference(credential_id);
    profiles::Profile p = managed("work", 4242, credential_id, reference);
    p.credential_operation.reset();
    put_profile(p);
    expected = p.as_dict();
    b_id = new_id();
  }
  PrepareOptions options() {
    return {.batch_id = b_id, .expected_profile = expected, .expected_context = "user-501",
            .identity = profiles::JsonValue(identity()), .provider = &vault};
  }
  std::string credential_id = bot_credentials::new_credential_id();
  json reference, expected;
  std::string b_id;
};

TEST(PrepareToken, StagesWithoutTouchingTheRegistries) {
  Staging s;
  const std::string id = new_id();
  json result = prepare_token("work", TOKEN, id, s.options());
  EXPECT_EQ(result["phase"], "secret_created");
  EXPECT_EQ(result["credential_state"], "recovery_pending");
  EXPECT_EQ(result["activation_state"], "blocked");
  json op = operation(id);
  EXPECT_EQ(op.size(), 13u);
  EXPECT_EQ(op["upgrade_batch"], s.b_id);
  EXPECT_EQ(op["credential_id"], s.credential_id) << "the profile's credential id is kept";
  EXPECT_TRUE(_same(op["old_reference"], s.reference));
  EXPECT_TRUE(_same(profile("work")->as_dict(), s.expected)) << "the registry is untouched";
  EXPECT_EQ(op["profile_after"]["owned_revisions"].size(), 2u);
  // The same call again looks up once more and answers the same.
  const auto creates = s.vault.count("create");
  EXPECT_EQ(prepare_token("work", TOKEN, id, s.options()), result);
  EXPECT_EQ(s.vault.count("create"), creates);
  // A batch-staged record does not block token reads, but retry refuses it.
  EXPECT_EQ(code_of([&] { retry(id, {.provider = &s.vault}); }), "conflict");
}

TEST(PrepareToken, ResumesAfterEachStep) {
  for (const char* step : {"stage:prepared", "stage:creating", "stage:created", "stage:secret_created"}) {
    SCOPED_TRACE(step);
    Staging s;
    const std::string id = new_id();
    {
      CrashAt crash(step);
      EXPECT_THROW(prepare_token("work", TOKEN, id, s.options()), Crash);
    }
    EXPECT_EQ(prepare_token("work", TOKEN, id, s.options())["phase"], "secret_created");
    EXPECT_EQ(journal()["operations"].size(), 1u);
    EXPECT_EQ(s.vault.size(), 1u);
  }
}

TEST(PrepareToken, RefusesRequestsThatDifferFromTheRecord) {
  Staging s;
  const std::string id = new_id();
  prepare_token("work", TOKEN, id, s.options());
  PrepareOptions other = s.options();
  other.batch_id = new_id();
  EXPECT_EQ(code_of([&] { prepare_token("work", TOKEN, id, other); }), "conflict");
  other = s.options();
  other.expected_context = "user-502";
  EXPECT_EQ(code_of([&] { prepare_token("work", TOKEN, id, other); }), "conflict");
  other = s.options();
  other.identity = profiles::JsonValue(identity(9999));
  EXPECT_EQ(code_of([&] { prepare_token("work", TOKEN, id, other); }), "conflict");
  for (json bad : {json(true), json(0), json(-5)}) {
    other = s.options();
    other.identity = profiles::JsonValue(json{{"id", bad}});
    EXPECT_EQ(code_of([&] { prepare_token("work", TOKEN, new_id(), other); }), "invalid_request");
  }
  // A different secret already under the reference.
  Staging t;
  const std::string id2 = new_id();
  {
    CrashAt crash("stage:prepared");
    EXPECT_THROW(prepare_token("work", TOKEN, id2, t.options()), Crash);
  }
  t.vault.put(operation(id2)["new_reference"], "4242:someone-else");
  EXPECT_EQ(code_of([&] { prepare_token("work", TOKEN, id2, t.options()); }), "conflict");
  EXPECT_EQ(operation(id2)["phase"], "prepared");
}

TEST(Commit, RefusesARegistryInNeitherForm) {
  Bench b;
  const std::string id = new_id();
  {
    CrashAt crash("save:secret_created");
    EXPECT_THROW(save_token("work", TOKEN, id, b.add()), Crash);
  }
  // Another writer took the slug meanwhile.
  profiles::Profile squatter;
  squatter.slug = "work";
  squatter.label = "Squatter";
  squatter.token_account = profiles::token_account("work");
  put_profile(squatter);
  EXPECT_EQ(code_of([&] { retry(id, {.provider = &b.vault}); }), "conflict");
  EXPECT_EQ(operation(id)["phase"], "secret_created");
}


// --- the preflight ---------------------------------------------------------------

// A vault whose status record has no state at all.
struct StatelessVault : MemoryVault {
  json status(double timeout) const override {
    json record = MemoryVault::status(timeout);
    record.erase("state");
    return record;
  }
};

// A profile entry that exists without a bot and without a credential.
void bare(const std::string& slug) {
  profiles::Profile p;
  p.slug = slug;
  p.label = slug;
  p.token_account = profiles::token_account(slug);
  put_profile(p);
}

// An unfinished operation of `slug` stored directly in the journal.
std::string journal_op(const std::string& slug, const std::string& kind, const std::string& phase) {
  const std::string id = new_id();
  json data = journal();
  data["operations"][id] = json{{"operation_id", id}, {"kind", kind}, {"phase", phase}, {"profile", slug}};
  _write(data);
  return id;
}

TEST(Preflight, Table) {
  struct Case {
    const char* name;
    std::function<PreflightOptions(Bench&)> arrange;  // the vault of the bench is preset
    const char* slug;
    const char* code;  // "<none>" when it passes
  };
  auto opts = [](Bench& b, const char* mode, std::optional<std::string> id = std::nullopt) {
    return PreflightOptions{.mode = mode, .operation_id = std::move(id), .provider = &b.vault};
  };
  const std::vector<Case> cases = {
      {"add of a new profile", [&](Bench& b) { return opts(b, "add"); }, "work", "<none>"},
      {"add of a bare profile entry", [&](Bench& b) { bare("work"); return opts(b, "add"); }, "work", "<none>"},
      {"add of a saved profile",
       [&](Bench& b) { save_token("work", TOKEN, new_id(), b.add()); return opts(b, "add"); }, "work", "conflict"},
      {"add resumed under its own id although the profile has a bot now",
       [&](Bench& b) {
         const std::string id = new_id();
         {
           // Stopped after the registry took the profile, before the
           // journal moved on: the profile has its bot id now.
           CrashAt crash("commit:profile");
           EXPECT_THROW(save_token("work", TOKEN, id, b.add()), Crash);
         }
         EXPECT_TRUE(profile("work")->bot_id);
         return opts(b, "add", id);
       },
       "work", "<none>"},
      {"an id of another profile",
       [&](Bench& b) { return opts(b, "add", journal_op("other", "add", "complete")); }, "work", "conflict"},
      {"an id of another kind",
       [&](Bench& b) { return opts(b, "add", journal_op("work", "replace", "complete")); }, "work", "conflict"},
      {"migration of a profile without credential", [&](Bench& b) { bare("work"); return opts(b, "migration"); },
       "work", "<none>"},
      {"replace of a profile without credential", [&](Bench& b) { bare("work"); return opts(b, "replace"); }, "work",
       "missing"},
      {"replace of a missing profile", [&](Bench& b) { return opts(b, "replace"); }, "work", "missing"},
      {"migration of a missing profile", [&](Bench& b) { return opts(b, "migration"); }, "work", "missing"},
      {"remove of a missing profile", [&](Bench& b) { return opts(b, "remove"); }, "ghost", "<none>"},
      {"another unfinished operation of the profile",
       [&](Bench& b) { journal_op("work", "remove", "stop_required"); return opts(b, "remove"); }, "work",
       "unavailable"},
      {"the caller's own unfinished operation",
       [&](Bench& b) { return opts(b, "remove", journal_op("work", "remove", "stop_required")); }, "work", "<none>"},
      {"an id that is not a UUID", [&](Bench& b) { return opts(b, "add", "nope"); }, "work", "invalid_request"},
      {"a locked vault", [&](Bench& b) { b.vault.state = "locked"; return opts(b, "add"); }, "work", "locked"},
      {"an uninitialized vault", [&](Bench& b) { b.vault.state = "uninitialized"; return opts(b, "add"); }, "work",
       "uninitialized"},
      {"a vault that cannot be reached",
       [&](Bench& b) { b.vault.fail("status", "unavailable"); return opts(b, "add"); }, "work", "unavailable"},
      {"no budget", [&](Bench& b) { auto o = opts(b, "add"); o.timeout = 0; return o; }, "work", "unavailable"},
      {"a negative budget", [&](Bench& b) { auto o = opts(b, "add"); o.timeout = -3; return o; }, "work",
       "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    PreflightOptions options = c.arrange(b);
    const std::string before = std::filesystem::exists(_path()) ? platform::files::read_file(_path()) : "";
    json status;
    EXPECT_EQ(code_of([&] { status = preflight(c.slug, options); }), c.code);
    if (std::string(c.code) == "<none>") {
      EXPECT_EQ(status["state"], "unlocked");
    }
    const std::string after = std::filesystem::exists(_path()) ? platform::files::read_file(_path()) : "";
    EXPECT_EQ(after, before) << "a preflight writes nothing";
  }
}

TEST(Preflight, TheBudgetCoversLockAndVault) {
  Bench b;
  // A spent budget neither waits for the lock nor asks the vault.
  testing_support::LockHolder other(access::access_file().replace_extension(".lock"));
  ASSERT_TRUE(other.locked());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of([&] { preflight("work", {.provider = &b.vault, .timeout = 0}); }), "unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  // A lock held elsewhere for longer than the budget is "unavailable", with
  // the lock's time-out as its cause.
  try {
    preflight("work", {.provider = &b.vault, .timeout = 0.2});
    ADD_FAILURE() << "passed";
  } catch (const bot_credentials::CredentialError& e) {
    EXPECT_EQ(std::string(e.code()), "unavailable");
    EXPECT_THROW(std::rethrow_if_nested(e), access::AccessLockTimeout);
  }
  EXPECT_EQ(b.vault.count("status"), 0u);
  other.release();
  // More than 15 seconds counts as 15.
  json status = preflight("work", {.provider = &b.vault, .timeout = 60});
  EXPECT_EQ(status["context"], "user-501");
  // A vault that answers after the budget ran out is refused all the same.
  b.vault.on_call = [](const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  EXPECT_EQ(code_of([&] { preflight("work", {.provider = &b.vault, .timeout = 0.1}); }), "unavailable");
  // A status record without a state.
  StatelessVault stateless;
  EXPECT_EQ(code_of([&] { preflight("work", {.provider = &stateless}); }), "unavailable");
  // An invalid slug is the registry's error.
  EXPECT_THROW(preflight("Bad Slug", {.provider = &b.vault}), profiles::ProfileError);
}

// --- the identity check ------------------------------------------------------------

TEST(Identity, AsksTheProfilesBotApiAndReportsEveryFailureAlike) {
  testing_support::StateFolder state{"credlife"};
  testing_support::TelegramServer server;
  profiles::Profile local;
  local.slug = "work";
  local.label = "work";
  local.token_account = profiles::token_account("work");
  local.api_base = server.base_url();
  json me = _identity(server.token(), local);
  EXPECT_EQ(me["id"], server.bot_id());
  EXPECT_EQ(server.count("getMe"), 1u);
  // A token the server refuses, an empty result and a malformed token.
  EXPECT_EQ(code_of([&] { _identity("987654321:AAHsomeOTHERtokenTHATisREFUSED_1", local); }), "invalid_request");
  server.script("getMe", testing_support::TelegramReply::ok(nullptr));
  EXPECT_EQ(code_of([&] { _identity(server.token(), local); }), "invalid_request");
  EXPECT_EQ(code_of([&] { _identity("", local); }), "invalid_request");
  // A server that is gone: the same refusal as a rejected token.
  const std::string gone = server.base_url();
  local.api_base = gone.substr(0, gone.rfind(':')) + ":1";
  try {
    _identity(server.token(), local);
    ADD_FAILURE() << "passed";
  } catch (const bot_credentials::CredentialError& e) {
    EXPECT_EQ(std::string(e.code()), "invalid_request");
    EXPECT_ANY_THROW(std::rethrow_if_nested(e)) << "the cause is kept";
  }
}

// --- saving: the rules of a save ------------------------------------------------------

TEST(SaveToken, ACommittedSaveIsReplayedWithoutTelegramOrTheVault) {
  Bench b;
  const std::string id = new_id();
  json first = save_token("work", TOKEN, id, b.add());
  const auto calls = b.vault.calls().size();
  // Another token, no label, no identity (Telegram would be asked), owner flag.
  SaveOptions again{.mode = "add", .provider = &b.vault, .grant_owner = true};
  EXPECT_EQ(save_token("work", "4242:AAsomething-else-entirely", id, again), first);
  EXPECT_EQ(b.vault.calls().size(), calls);
  // The id of a batch upgrade's record is never continued by a save.
  json data = journal();
  data["operations"][id]["upgrade_batch"] = new_id();
  _write(data);
  EXPECT_EQ(code_of([&] { save_token("work", TOKEN, id, b.add()); }), "conflict");
}

TEST(SaveToken, LabelUsernameAndGeneration) {
  Bench b;
  SaveOptions add = b.add();
  add.label = "";
  add.identity = profiles::JsonValue(json{{"id", 4242}});
  save_token("work", TOKEN, new_id(), add);
  auto saved = *profile("work");
  EXPECT_EQ(saved.label, "work") << "an empty label stores the slug";
  EXPECT_EQ(saved.username, std::nullopt) << "getMe gave no user name";
  ASSERT_TRUE(saved.generation);
  SaveOptions replace = b.add();
  replace.mode = "replace";
  replace.label.reset();
  const std::string id = new_id();
  save_token("work", "4242:AAsecond-token-value", id, replace);
  auto replaced = *profile("work");
  EXPECT_EQ(replaced.label, "work") << "a replace without label keeps the label";
  EXPECT_EQ(replaced.username, "work_bot");
  EXPECT_EQ(replaced.generation, saved.generation);
  EXPECT_EQ(replaced.credential_id, saved.credential_id);
  json op = operation(id);
  EXPECT_TRUE(_same(op["old_reference"], saved.credential->get()));
  EXPECT_EQ(op["kind"], "replace");
  EXPECT_TRUE(_same(op["profile_before"], saved.as_dict()));
  EXPECT_EQ(op["credential_context"], "user-501");
  EXPECT_EQ(op["pending_cleanup"], json::array());
}

TEST(SaveToken, BotIdentityRules) {
  for (json bad : {json(true), json(0), json(-5), json("4242"), json(4242.5), json(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    Bench b;
    SaveOptions add = b.add();
    add.identity = profiles::JsonValue(json{{"id", bad}});
    EXPECT_EQ(code_of([&] { save_token("work", TOKEN, new_id(), add); }), "invalid_request");
    EXPECT_FALSE(std::filesystem::exists(_path())) << "nothing journaled";
  }
  Bench b;
  save_token("work", TOKEN, new_id(), b.add());
  SaveOptions replace = b.add();
  replace.mode = "replace";
  replace.identity = profiles::JsonValue(identity(9999));
  EXPECT_EQ(code_of([&] { save_token("work", "9999:AAother-bot-token", new_id(), replace); }), "conflict");
  // Another profile cannot take a bot that is configured already.
  EXPECT_THROW(save_token("second", TOKEN, new_id(), b.add()), profiles::ProfileError);
  // A migration accepts any bot while the profile has none, then only its own.
  bare("legacy");
  SaveOptions migrate = b.add();
  migrate.mode = "migration";
  migrate.identity = profiles::JsonValue(identity(5151));
  EXPECT_EQ(save_token("legacy", "5151:AAlegacy-token", new_id(), migrate)["phase"], "reference_committed");
  migrate.identity = profiles::JsonValue(identity(6161));
  EXPECT_EQ(code_of([&] { save_token("legacy", "6161:AAlegacy-token", new_id(), migrate); }), "conflict");
}

TEST(SaveToken, ResumingChecksTheBotBeforeTheVaultAndTheTokenAtTheVault) {
  Bench b;
  const std::string id = new_id();
  {
    CrashAt crash("save:created");
    EXPECT_THROW(save_token("work", TOKEN, id, b.add()), Crash);
  }
  EXPECT_EQ(operation(id)["phase"], "creating");
  // Another bot's token: refused before the vault is asked for anything.
  SaveOptions other = b.add();
  other.identity = profiles::JsonValue(identity(9999));
  const auto lookups = b.vault.count("lookup");
  EXPECT_EQ(code_of([&] { save_token("work", "9999:AAanother-bot", id, other); }), "conflict");
  EXPECT_EQ(b.vault.count("lookup"), lookups);
  // The same bot, another token: the vault holds the first one.
  EXPECT_EQ(code_of([&] { save_token("work", "4242:AAa-different-token", id, b.add()); }), "conflict");
  EXPECT_EQ(operation(id)["phase"], "creating");
  EXPECT_FALSE(profile("work"));
  // The right token finishes it.
  EXPECT_EQ(save_token("work", TOKEN, id, b.add())["phase"], "reference_committed");
}

TEST(SaveToken, AProfileChangedWhileTelegramWasAskedStopsANewSave) {
  Bench b;
  bare("work");
  int edits = 0;
  auto edit = [&edits](std::string_view step) {
    if (step != "save:identity") return;
    auto p = *profile("work");
    p.label = "Edited elsewhere " + std::to_string(++edits);
    put_profile(p);
  };
  {
    ScopedCheckpoint hook(edit);
    EXPECT_EQ(code_of([&] { save_token("work", TOKEN, new_id(), b.add()); }), "conflict");
  }
  EXPECT_FALSE(std::filesystem::exists(_path())) << "nothing journaled";
  EXPECT_EQ(b.vault.count("create"), 0u);
  // For a journaled operation the commit compares with the recorded profile.
  const std::string id = new_id();
  {
    CrashAt crash("save:prepared");
    EXPECT_THROW(save_token("work", TOKEN, id, b.add()), Crash);
  }
  {
    ScopedCheckpoint hook(edit);
    EXPECT_EQ(code_of([&] { save_token("work", TOKEN, id, b.add()); }), "conflict");
  }
  EXPECT_EQ(operation(id)["phase"], "secret_created");
}

// --- saving: the owner grant -------------------------------------------------------------

TEST(SaveToken, OwnerGrant) {
  auto grant = [](json nodes) {
    return json{{"role", "owner"}, {"nodes", std::move(nodes)}, {"threads", json::array({"*"})}};
  };
  {
    SCOPED_TRACE("no owner saved: nothing granted");
    Bench b;
    const json before = access::_load({.strict = true});
    EXPECT_EQ(save_token("work", TOKEN, new_id(), b.add(true))["phase"], "reference_committed");
    EXPECT_TRUE(_same_access(access::_load({.strict = true}), before));
  }
  {
    SCOPED_TRACE("the owner's own grant stays as it is, and a denial goes");
    Bench b;
    keychain::set_owner(777);
    json access = access::_load({.strict = true});
    access["users"]["777"] = json{{"label", "Me"}, {"enabled", true}, {"profiles", {{"work", grant(json::array({"n1"}))}}}};
    access["profile_denials"] = json{{"work", json::array({"777", "888"})}};
    access::_write(access);
    save_token("work", TOKEN, new_id(), b.add(true));
    json now = access::_load({.strict = true});
    EXPECT_EQ(now["users"]["777"]["label"], "Me");
    EXPECT_EQ(now["users"]["777"]["profiles"]["work"]["nodes"], json::array({"n1"}));
    EXPECT_EQ(now["profile_denials"]["work"], json::array({"888"}));
  }
  {
    SCOPED_TRACE("a new owner entry");
    Bench b;
    keychain::set_owner(777);
    save_token("work", TOKEN, new_id(), b.add(true));
    json entry = access::_load({.strict = true})["users"]["777"];
    EXPECT_EQ(entry["label"], "Owner");
    EXPECT_EQ(entry["enabled"], true);
    EXPECT_EQ(entry["profiles"]["work"]["nodes"], json::array({"*"}));
    EXPECT_EQ(entry["profiles"]["work"]["threads"], json::array({"*"}));
  }
  {
    SCOPED_TRACE("someone else owns the profile");
    Bench b;
    keychain::set_owner(777);
    json access = access::_load({.strict = true});
    access["users"]["555"] = json{{"label", "Other"}, {"enabled", true}, {"profiles", {{"work", grant(json::array({"*"}))}}}};
    access::_write(access);
    EXPECT_EQ(code_of([&] { save_token("work", TOKEN, new_id(), b.add(true)); }), "conflict");
    EXPECT_FALSE(std::filesystem::exists(_path()));
    EXPECT_FALSE(profile("work"));
  }
  {
    SCOPED_TRACE("a replace grants nothing");
    Bench b;
    save_token("work", TOKEN, new_id(), b.add());
    keychain::set_owner(777);
    SaveOptions replace = b.add(true);
    replace.mode = "replace";
    save_token("work", "4242:AAsecond-token-value", new_id(), replace);
    EXPECT_FALSE(access::_load({.strict = true})["users"].contains("777"));
  }
}

}  // namespace
}  // namespace vardeko::credential_lifecycle
