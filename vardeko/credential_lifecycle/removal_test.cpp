// Removing a profile: the two halves, the wait for a running bridge that
// serves the profile (and no wait for one that does not), the access
// changes, the token deletions, and resumption after every step.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/json_writer.hpp"
#include "vardeko/access/store.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/credential_lifecycle/activation.hpp"
#include "vardeko/credential_lifecycle/removal.hpp"
#include "vardeko/credential_lifecycle/readable.hpp"
#include "vardeko/credential_lifecycle/test_support.hpp"
#include "vardeko/keychain.hpp"
#include "vardeko/lock.hpp"

namespace vardeko::credential_lifecycle {
namespace {

using namespace testing_lifecycle;
using bot_credentials::testing_vault::code_of;

struct Bench {
  Bench() {
    reference = bot_credentials::new_reference(credential_id);
    older = bot_credentials::new_reference(credential_id);
    put_profile(managed("work", 4242, credential_id, reference, {older}));
    vault.put(reference, "4242:a");
    vault.put(older, "4242:b");
    json access = access::_load({.strict = true});
    access["users"]["11"] = json{{"label", "Ann"}, {"enabled", true},
                                 {"profiles", {{"work", {{"role", "member"}, {"nodes", json::array()}, {"threads", {"default"}}}}}}};
    access["users"]["12"] = json{{"label", "Bob"}, {"enabled", true},
                                 {"profiles", {{"other", {{"role", "member"}, {"nodes", json::array()}, {"threads", {"default"}}}}}}};
    access::_write(access);
  }
  testing_support::StateFolder state{"credlife"};
  MemoryVault vault;
  std::string credential_id = bot_credentials::new_credential_id();
  json reference, older;

  // A running daemon's poll loop for the profile, as user discovery records it.
  void serving(pid_t pid) {
    json runtime{{"contract_version", 1}, {"generation", "g1"}, {"pid", pid}, {"status", "healthy"},
                 {"heartbeat", std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()}};
    std::filesystem::create_directories(config::STATE_DIR() / "bot-discovery");
    platform::files::atomic_write(config::STATE_DIR() / "bot-discovery" / "work-runtime.json", platform::json::dumps(runtime));
  }
};

TEST(Remove, WithoutADaemonOneCallCompletesAndKeepsTheTokens) {
  Bench b;
  const std::string id = new_id();
  json result = remove("work", id);
  EXPECT_EQ(result, (json{{"profile", "work"},
                          {"credential_state", "retained"},
                          {"activation_state", "stopped"},
                          {"operation_id", id},
                          {"pending_cleanup", json::array()},
                          {"phase", "complete"}}));
  EXPECT_FALSE(profile("work"));
  json access = access::_load({.strict = true});
  EXPECT_FALSE(access["users"]["11"]["profiles"].contains("work"));
  EXPECT_EQ(access["profile_denials"]["work"], json::array({"11"}));
  EXPECT_EQ(access["profile_revocations"]["work"]["11"], 1);
  EXPECT_TRUE(access["users"]["12"]["profiles"].contains("other"));
  json retained = journal()["retained"][id];
  EXPECT_EQ(retained["references"].size(), 2u);
  EXPECT_EQ(b.vault.count("discard"), 0u);
  // The same call again answers the same and changes nothing.
  EXPECT_EQ(remove("work", id), result);
  EXPECT_EQ(code_of([&] { remove("work", id, {.delete_token = true}); }), "conflict");
}

TEST(Remove, DeletingTheTokensLeavesNoRetainedRecord) {
  Bench b;
  const std::string id = new_id();
  json result = remove("work", id, {.delete_token = true, .provider = &b.vault});
  EXPECT_EQ(result["phase"], "complete");
  EXPECT_EQ(result["credential_state"], "deleted");
  EXPECT_EQ(b.vault.size(), 0u);
  EXPECT_FALSE(journal()["retained"].contains(id));
}

TEST(Remove, AFailedDeletionStaysPendingAndIsTriedAgain) {
  Bench b;
  b.vault.fail_name(b.older["name"], "unavailable");
  const std::string id = new_id();
  json result = remove("work", id, {.delete_token = true, .provider = &b.vault});
  EXPECT_EQ(result["phase"], "cleanup_pending");
  ASSERT_EQ(result["pending_cleanup"].size(), 1u);
  EXPECT_TRUE(_same(result["pending_cleanup"][0], b.older));
  EXPECT_TRUE(journal()["retained"].contains(id));
  b.vault.fail_name(b.older["name"], "");
  b.vault.fail("discard", "");
  EXPECT_EQ(code_of([&] { assert_readable("work"); }), "<none>") << "a removed profile's cleanup blocks no new profile";
}

TEST(Remove, WaitsForARunningBridgeThatServesTheProfile) {
  Bench b;
  // A real second process holds daemon.lock, and a live poll loop of it
  // serves the profile.
  testing_support::LockHolder daemon(config::state_paths().LOCK_FILE);
  ASSERT_TRUE(daemon.locked());
  b.serving(daemon.pid());
  const std::string id = new_id();
  json result = remove("work", id, {.delete_token = true, .provider = &b.vault});
  EXPECT_EQ(result["phase"], "stop_required");
  EXPECT_EQ(result["activation_state"], "stop_required");
  EXPECT_EQ(result["pending_cleanup"].size(), 2u);
  auto disabled = profile("work");
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->enabled);
  EXPECT_EQ(disabled->activation_state, "stop_required");
  EXPECT_TRUE(access::_load({.strict = true})["users"]["11"]["profiles"].contains("work")) << "access unchanged";
  // A repeat still waits.
  EXPECT_EQ(remove("work", id, {.delete_token = true, .provider = &b.vault})["phase"], "stop_required");
  // The supervisor confirms the stop: the removal finishes.
  json stopped = confirm_stopped("work", {.provider = &b.vault});
  ASSERT_EQ(stopped["items"].size(), 1u);
  EXPECT_EQ(stopped["items"][0]["phase"], "complete");
  EXPECT_FALSE(profile("work"));
  EXPECT_EQ(b.vault.size(), 0u);
}

TEST(Remove, DoesNotWaitForABridgeThatWillNeverConfirm) {
  Bench b;
  // A daemon runs but no poll loop of it serves the profile (never started,
  // or its record went stale): nobody would ever confirm the stop.
  testing_support::LockHolder daemon(config::state_paths().LOCK_FILE);
  ASSERT_TRUE(daemon.locked());
  EXPECT_TRUE(daemon_running());
  json result = remove("work", new_id());
  EXPECT_EQ(result["phase"], "complete");
  EXPECT_FALSE(profile("work"));
  // A poll loop record of a process that is gone does not count either.
  Bench c;
  c.serving(999999);
  EXPECT_EQ(remove("work", new_id())["phase"], "complete");
}

TEST(Remove, TheDaemonProbeNeverKeepsAStartingDaemonOut) {
  Bench b;
  EXPECT_FALSE(daemon_running());
  // Right after a probe the lock is free: a daemon starts at once.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(daemon_running());
    lock::single_instance guard;
  }
  lock::single_instance daemon;
  // Held inside this process by another open file: reported as running.
  EXPECT_TRUE(daemon_running());
}

TEST(Remove, ResumesAfterEveryStep) {
  for (const char* step : {"remove:prepared", "remove:stop_required", "remove:access", "remove:deleted",
                           "remove:cleanup_pending", "remove:discarded"}) {
    SCOPED_TRACE(step);
    Bench b;
    const std::string id = new_id();
    {
      CrashAt crash(step);
      EXPECT_THROW(remove("work", id, {.delete_token = true, .provider = &b.vault}), Crash);
      ASSERT_TRUE(crash.fired());
    }
    json result = remove("work", id, {.delete_token = true, .provider = &b.vault});
    EXPECT_EQ(result["phase"], "complete");
    EXPECT_EQ(result["credential_state"], "deleted");
    EXPECT_EQ(journal()["operations"].size(), 1u);
    EXPECT_FALSE(profile("work"));
    EXPECT_EQ(b.vault.size(), 0u);
    EXPECT_EQ(access::_load({.strict = true})["profile_revocations"]["work"]["11"], 1) << "revoked once";
  }
}

TEST(Remove, TheDefaultProfileDeniesTheOwner) {
  Bench b;
  keychain::set_owner(11);
  const std::string other_id = bot_credentials::new_credential_id();
  put_profile(managed("default", 5555, other_id, bot_credentials::new_reference(other_id)));
  json access = access::_load({.strict = true});
  access["users"]["11"]["profiles"]["default"] = access["users"]["11"]["profiles"]["work"];
  access::_write(access);
  remove("default", new_id());
  access = access::_load({.strict = true});
  EXPECT_EQ(access["profile_denials"]["default"], json::array({"11"}));
  EXPECT_EQ(access["profile_revocations"]["default"]["11"], 2) << "member and owner: counted twice";
}

TEST(Remove, RefusesWhatItCannotDo) {
  Bench b;
  EXPECT_EQ(code_of([&] { remove("work", "nope"); }), "invalid_request");
  EXPECT_THROW(remove("ghost", new_id()), profiles::ProfileError);
  // A profile changed under a waiting removal.
  testing_support::LockHolder daemon(config::state_paths().LOCK_FILE);
  b.serving(daemon.pid());
  const std::string id = new_id();
  remove("work", id);
  auto changed = *profile("work");
  changed.label = "Renamed";
  put_profile(changed);
  EXPECT_EQ(code_of([&] { confirm_stopped("work"); }), "conflict");
  EXPECT_EQ(code_of([&] { remove("work", id); }), "conflict");
}

}  // namespace
}  // namespace vardeko::credential_lifecycle
