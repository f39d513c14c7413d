// The running bridge's confirmations, the clean-up of superseded revisions,
// the retry by operation id and the disconnect batch.
#include <gtest/gtest.h>

#include "vardeko/credential_lifecycle/activation.hpp"
#include "vardeko/credential_lifecycle/disconnect.hpp"
#include "vardeko/credential_lifecycle/removal.hpp"
#include "vardeko/credential_lifecycle/retry.hpp"
#include "vardeko/credential_lifecycle/staging.hpp"
#include "vardeko/credential_lifecycle/test_support.hpp"

namespace vardeko::credential_lifecycle {
namespace {

using namespace testing_lifecycle;
using bot_credentials::testing_vault::code_of;

// A profile "work" whose replacement `id` is committed; it still owns `first`
// (the revision the replacement superseded).
struct Bench {
  Bench() {
    const std::string add = new_id();
    save_token("work", "4242:first", add, options("add"));
    first = profile("work")->credential->get();
    id = new_id();
    save_token("work", "4242:second", id, options("replace"));
    second = profile("work")->credential->get();
  }
  SaveOptions options(const std::string& mode) {
    return {.mode = mode, .identity = profiles::JsonValue(json{{"id", 4242}, {"username", "w"}}), .provider = &vault};
  }
  testing_support::StateFolder state{"credlife"};
  MemoryVault vault;
  std::string id;
  json first, second;
};

TEST(ConfirmActivation, DeletesTheSupersededRevisionAndCompletes) {
  Bench b;
  json result = confirm_activation("work", b.id, {.consumer_verified = true, .provider = &b.vault});
  EXPECT_EQ(result["phase"], "complete");
  EXPECT_EQ(result["activation_state"], "active");
  EXPECT_EQ(result["pending_cleanup"], json::array());
  EXPECT_FALSE(b.vault.holds(b.first));
  EXPECT_TRUE(b.vault.holds(b.second));
  auto p = *profile("work");
  EXPECT_EQ(p.activation_state, "active");
  ASSERT_EQ(p.owned_revisions.size(), 1u);
  // A repeat changes nothing and asks no deletion.
  const auto discards = b.vault.count("discard");
  EXPECT_EQ(confirm_activation("work", b.id, {.consumer_verified = true, .provider = &b.vault}), result);
  EXPECT_EQ(b.vault.count("discard"), discards);
}

TEST(ConfirmActivation, Table) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> arrange;
    std::function<std::string(Bench&)> call;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"not verified", [](Bench&) {},
       [](Bench& b) { return code_of([&] { confirm_activation("work", new_id(), {.provider = &b.vault}); }); },
       "invalid_request"},
      {"not recorded", [](Bench&) {},
       [](Bench& b) {
         return code_of([&] { confirm_activation("work", new_id(), {.consumer_verified = true, .provider = &b.vault}); });
       },
       "conflict"},
      {"another profile", [](Bench&) {},
       [](Bench& b) {
         return code_of([&] { confirm_activation("other", b.id, {.consumer_verified = true, .provider = &b.vault}); });
       },
       "conflict"},
      {"upper-case id names the record but not the profile's operation", [](Bench&) {},
       [](Bench& b) {
         std::string upper = b.id;
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return code_of([&] { confirm_activation("work", upper, {.consumer_verified = true, .provider = &b.vault}); });
       },
       "conflict"},
      {"the vault refuses the deletion: pending", [](Bench& b) { b.vault.fail("discard", "locked"); },
       [](Bench& b) {
         json r = confirm_activation("work", b.id, {.consumer_verified = true, .provider = &b.vault});
         return r["phase"].get<std::string>() + ":" + std::to_string(r["pending_cleanup"].size());
       },
       "activation_pending:1"},
      {"held by a retained record: pending, no vault call",
       [](Bench& b) {
         json data = journal();
         data["retained"][new_id()] =
             json{{"profile", "gone"}, {"credential_id", _text(operation(b.id), "credential_id")},
                  {"credential_context", "user-501"}, {"references", json::array({b.first})}};
         _write(data);
       },
       [](Bench& b) {
         json r = confirm_activation("work", b.id, {.consumer_verified = true, .provider = &b.vault});
         return r["phase"].get<std::string>() + ":" + std::to_string(b.vault.count("discard"));
       },
       "activation_pending:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    c.arrange(b);
    EXPECT_EQ(c.call(b), c.code);
  }
}

TEST(ConfirmActivation, SupersedesEarlierCommittedOperationsOfTheProfile) {
  Bench b;
  json data = journal();
  std::string add;
  for (const auto& [key, op] : data["operations"].items())
    if (key != b.id) add = key;
  EXPECT_EQ(data["operations"][add]["phase"], "reference_committed");
  confirm_activation("work", b.id, {.consumer_verified = true, .provider = &b.vault});
  json earlier = operation(add);
  EXPECT_EQ(earlier["phase"], "complete");
  EXPECT_EQ(earlier["activation_state"], "superseded");
}

TEST(ConfirmActivation, InterruptedCleanUpIsFinishedByRetry) {
  for (const char* step : {"activate:profile", "activate:activation_pending", "activate:discarded"}) {
    SCOPED_TRACE(step);
    Bench b;
    {
      CrashAt crash(step);
      EXPECT_THROW(confirm_activation("work", b.id, {.consumer_verified = true, .provider = &b.vault}), Crash);
    }
    json result = _text(operation(b.id), "phase") == "activation_pending"
                      ? retry(b.id, {.provider = &b.vault})
                      : confirm_activation("work", b.id, {.consumer_verified = true, .provider = &b.vault});
    EXPECT_EQ(result["phase"], "complete");
    EXPECT_FALSE(b.vault.holds(b.first));
    EXPECT_EQ(profile("work")->owned_revisions.size(), 1u);
  }
}

TEST(Retry, DispatchesByKindAndPhase) {
  Bench b;
  EXPECT_EQ(code_of([&] { retry(new_id()); }), "missing");
  EXPECT_EQ(code_of([&] { retry("zzz"); }), "invalid_request");
  // Committed: answered, nothing written.
  const auto before = platform::files::read_file(_path());
  EXPECT_EQ(retry(b.id, {.provider = &b.vault})["phase"], "reference_committed");
  EXPECT_EQ(platform::files::read_file(_path()), before);
  // A save stopped before its secret: needs the token again.
  const std::string stuck = new_id();
  {
    CrashAt crash("save:prepared");
    EXPECT_THROW(save_token("other", "77:x", stuck,
                            {.identity = profiles::JsonValue(json{{"id", 77}}), .provider = &b.vault}),
                 Crash);
  }
  EXPECT_EQ(code_of([&] { retry(stuck, {.provider = &b.vault}); }), "conflict");
  // A removal: finished by the removal step.
  const std::string gone = new_id();
  {
    CrashAt crash("remove:stop_required");
    EXPECT_THROW(remove("work", gone, {.provider = &b.vault}), Crash);
  }
  EXPECT_EQ(retry(gone, {.provider = &b.vault})["phase"], "complete");
}

TEST(Disconnect, RemovesEveryProfileAndPurgesRetainedTokens) {
  Bench b;
  const std::string leftover = new_id();
  remove("work", leftover, {.provider = &b.vault});  // leaves a retained record
  save_token("ops", "77:x", new_id(), {.identity = profiles::JsonValue(json{{"id", 77}}), .provider = &b.vault});
  const std::string id = new_id();
  {
    CrashAt crash("remove:cleanup_pending");
    EXPECT_THROW(disconnect(id, {.all_profiles = true, .delete_token = true, .provider = &b.vault}), Crash);
  }
  EXPECT_EQ(code_of([&] { disconnect(id, {.all_profiles = true, .provider = &b.vault}); }), "conflict");
  json result = retry(id, {.provider = &b.vault});
  EXPECT_EQ(result["operation_id"], id);
  EXPECT_EQ(result["pending_cleanup"], false);
  ASSERT_EQ(result["items"].size(), 3u) << result.dump();  // default, ops, the retained record
  EXPECT_EQ(result["items"][2]["operation_id"], _uuid5(id, "retained:" + leftover));
  EXPECT_EQ(b.vault.size(), 0u);
  EXPECT_TRUE(journal()["retained"].empty());
  // The same id again answers from the same steps.
  EXPECT_EQ(disconnect(id, {.all_profiles = true, .delete_token = true, .provider = &b.vault})["items"].size(), 3u);
}

TEST(Disconnect, AProfileChangedSinceThePlanIsAnItemError) {
  Bench b;
  const std::string id = new_id();
  {
    CrashAt crash("disconnect:planned");
    EXPECT_THROW(disconnect(id, {.all_profiles = true, .provider = &b.vault}), Crash);
  }
  auto p = *profile("work");
  p.label = "Changed";
  put_profile(p);
  json result = disconnect(id, {.all_profiles = true, .provider = &b.vault});
  bool found = false;
  for (const auto& item : result["items"]) {
    if (item["profile"] != "work") continue;
    found = true;
    EXPECT_EQ(item["error"]["code"], "conflict");
    EXPECT_EQ(item["error"]["message"], "The bot credential already exists. Resume the recorded operation.");
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(result["pending_cleanup"], true);
  EXPECT_TRUE(profile("work"));
}

TEST(Disconnect, ChildIdsAreNameBasedUuids) {
  // The RFC 4122 example: the DNS namespace and "python.org".
  EXPECT_EQ(_uuid5("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

}  // namespace
}  // namespace vardeko::credential_lifecycle
