// Saving and staging bot tokens: each step journaled, and an interruption
// after any step resumed by the same call into one record and one secret.
#include <gtest/gtest.h>

#include "vardeko/access/store.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/credential_lifecycle/retry.hpp"
#include "vardeko/credential_lifecycle/staging.hpp"
#include "vardeko/credential_lifecycle/test_support.hpp"
#include "vardeko/keychain.hpp"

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

}  // namespace
}  // namespace vardeko::credential_lifecycle
