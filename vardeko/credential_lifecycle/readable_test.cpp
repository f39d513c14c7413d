// Reading a managed profile's bot token: the registry under the access
// transaction, then the vault through the provider, within one time limit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/credential_lifecycle/readable.hpp"
#include "vardeko/bot_credentials/test_support.hpp"
#include "vardeko/credential_lifecycle/test_support.hpp"
#include "vardeko/lock.hpp"

#include <atomic>
#include <thread>

namespace vardeko::credential_lifecycle {
namespace {

using bot_credentials::CredentialError;
using bot_credentials::testing_vault::json;
using bot_credentials::testing_vault::unlocked_status;
using bot_credentials::testing_vault::VaultHome;

using bot_credentials::testing_vault::code_of;


// A vault home whose registry holds the default profile and a managed "work"
// profile bound to a credential of the vault context "user-501".
struct Lifecycle {
  Lifecycle() {
    vault.answer_ok("status", unlocked_status("user-501"));
    vault.answer_ok("lookup", json{{"found", true}, {"value", "4242:secret-token"}});
    profiles::write_registry({{"default", profiles::_default_profile()}, {"work", work}});
  }
  VaultHome vault;
  std::string id = bot_credentials::new_credential_id();
  json reference = bot_credentials::new_reference(id);
  profiles::Profile work = bot_credentials::testing_vault::managed("work", "work", id, reference, "user-501");
  std::vector<json> requests() const { return vault.requests(); }
};

TEST(ResolveToken, ReadsTheTokenOfAManagedProfileFromTheVault) {
  Lifecycle l;
  EXPECT_EQ(resolve_token("work"), "4242:secret-token");
  auto requests = l.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["op"], "status");
  EXPECT_EQ(requests[0]["timeout_ms"], 15000) << "without a limit the provider's own budget applies";
  EXPECT_EQ(requests[1]["op"], "lookup");
  EXPECT_EQ(requests[1]["name"], l.reference["name"]);
  EXPECT_EQ(requests[1]["expected_context"], "user-501");
}

TEST(ResolveToken, TheProfilesRecordedContextMustStillBeTheVaults) {
  Lifecycle l;
  l.vault.answer_ok("status", unlocked_status("user-502"));
  EXPECT_EQ(code_of([] { resolve_token("work"); }), "permission_denied");
  ASSERT_EQ(l.requests().size(), 1u) << "the lookup is never sent";
}

TEST(ResolveToken, ProfilesWithoutACredentialHaveNoToken) {
  Lifecycle l;
  EXPECT_EQ(code_of([] { resolve_token(); }), "missing") << "the default profile is not managed";
  profiles::Profile half = l.work;
  half.credential.reset();
  EXPECT_EQ(code_of([&] { resolve_token(half); }), "missing");
  half = l.work;
  half.credential_id.reset();
  EXPECT_EQ(code_of([&] { resolve_token(half); }), "missing");
  EXPECT_TRUE(l.vault.calls().empty());
}

TEST(ResolveToken, UnknownSlugIsTheRegistrysError) {
  Lifecycle l;
  EXPECT_EQ(testing_support::error_of([] { resolve_token("nobody"); }), "no profile 'nobody'.");
  EXPECT_THROW(resolve_token("nobody"), profiles::ProfileError);
  EXPECT_TRUE(l.vault.calls().empty());
}

TEST(ResolveToken, VaultFailuresReachTheCaller) {
  for (std::string state : {"locked", "uninitialized"}) {
    Lifecycle l;
    l.vault.answer_ok("status",
                      json{{"protocol_version", 1}, {"state", state}, {"context", "user-501"}, {"capabilities", json::array()}});
    EXPECT_EQ(code_of([] { resolve_token("work"); }), state);
  }
  Lifecycle l;
  l.vault.answer_ok("lookup", json{{"found", false}});
  EXPECT_EQ(code_of([] { resolve_token("work"); }), "missing");
}

TEST(ResolveToken, AGivenRecordIsUsedAsItIs) {
  Lifecycle l;
  // Another reference than the registry's: the given record decides.
  json other = bot_credentials::new_reference(l.id);
  profiles::Profile given = bot_credentials::testing_vault::managed("work", "work", l.id, other, "user-501");
  EXPECT_EQ(resolve_token(given), "4242:secret-token");
  auto requests = l.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["name"], other["name"]);
}

TEST(ResolveToken, AGivenProviderIsAsked) {
  Lifecycle l;
  TarnixVault strict("user-999");
  EXPECT_EQ(code_of([&] { resolve_token("work", {.provider = &strict}); }), "permission_denied");
  TarnixVault same("user-501");
  EXPECT_EQ(resolve_token("work", {.provider = &same}), "4242:secret-token");
}

TEST(ResolveToken, TheLookupGetsWhatIsLeftOfTheLimit) {
  Lifecycle l;
  EXPECT_EQ(resolve_token("work", {.timeout = 2.0}), "4242:secret-token");
  auto requests = l.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_LE(requests[0]["timeout_ms"].get<long long>(), 2000);
  EXPECT_GE(requests[0]["timeout_ms"].get<long long>(), 1000);
}

TEST(ResolveToken, ALimitAlreadyUsedUpAsksNoVault) {
  Lifecycle l;
  EXPECT_EQ(code_of([&] { resolve_token(l.work, {.timeout = 1e-9}); }), "unavailable");
  EXPECT_TRUE(l.vault.calls().empty());
}

TEST(ResolveToken, RunsInsideTheAccessTransaction) {
  Lifecycle l;
  testing_support::LockHolder other(access::access_file().replace_extension(".lock"));
  ASSERT_TRUE(other.locked());
  EXPECT_THROW(resolve_token("work", {.timeout = 0.3}), access::AccessLockTimeout);
  EXPECT_TRUE(l.vault.calls().empty());
  other.release();
  // A thread that already holds the transaction reads at once.
  access::Transaction held;
  EXPECT_EQ(resolve_token("work", {.timeout = 5}), "4242:secret-token");
}

}  // namespace
}  // namespace vardeko::credential_lifecycle

// --- which journal records block a token read --------------------------------

namespace vardeko::credential_lifecycle {
namespace {

using bot_credentials::testing_vault::code_of;

namespace tl = testing_lifecycle;

TEST(AssertReadable, BlockingTable) {
  struct Case {
    const char* name;
    json record;           // operation_id and profile are filled in
    const char* profile;   // of the record
    bool own;              // the caller passes the record's id
    bool holder_matches;   // the registry's "work" holds the record's credential id
    bool blocks;
  };
  const std::vector<Case> cases = {
      {"another profile's operation", {{"kind", "add"}, {"phase", "prepared"}}, "other", false, true, false},
      {"the caller's own operation", {{"kind", "add"}, {"phase", "prepared"}}, "work", true, true, false},
      {"a batch migration before its commit", {{"kind", "migration"}, {"phase", "secret_created"}, {"upgrade_batch", "b"}}, "work", false, true, false},
      {"the same migration without a batch", {{"kind", "migration"}, {"phase", "secret_created"}}, "work", false, true, true},
      {"a removal cleaning up the held credential", {{"kind", "remove"}, {"phase", "cleanup_pending"}}, "work", false, true, true},
      {"a removal cleaning up another credential", {{"kind", "remove"}, {"phase", "cleanup_pending"}}, "work", false, false, false},
      {"a removal waiting for the stop", {{"kind", "remove"}, {"phase", "stop_required"}}, "work", false, true, true},
      {"activation pending", {{"kind", "replace"}, {"phase", "activation_pending"}}, "work", false, true, false},
      {"committed", {{"kind", "add"}, {"phase", "reference_committed"}}, "work", false, true, false},
      {"complete", {{"kind", "add"}, {"phase", "complete"}}, "work", false, true, false},
      {"creating", {{"kind", "add"}, {"phase", "creating"}}, "work", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::StateFolder state{"readable"};
    const std::string cid = bot_credentials::new_credential_id();
    tl::put_profile(tl::managed("work", 4242, cid, bot_credentials::new_reference(cid)));
    const std::string id = tl::new_id();
    json record = c.record;
    record["operation_id"] = id;
    record["profile"] = c.profile;
    record["credential_id"] = c.holder_matches ? cid : bot_credentials::new_credential_id();
    json data = _read();
    data["operations"][id] = record;
    _write(data);
    ReadableOptions options;
    if (c.own) options.operation_id = id;
    EXPECT_EQ(code_of([&] { assert_readable("work", options); }), c.blocks ? "unavailable" : "<none>");
    EXPECT_EQ(code_of([&] { assert_readable(*tl::profile("work"), options); }), c.blocks ? "unavailable" : "<none>");
  }
}

TEST(AssertReadable, ARemovalOfAProfileThatIsGoneNoLongerBlocks) {
  testing_support::StateFolder state{"readable"};
  const std::string id = tl::new_id();
  json data = _read();
  data["operations"][id] = json{{"operation_id", id}, {"kind", "remove"}, {"phase", "cleanup_pending"},
                                {"profile", "gone"}, {"credential_id", bot_credentials::new_credential_id()}};
  _write(data);
  EXPECT_EQ(code_of([] { assert_readable("gone"); }), "<none>");
  // A text that names no profile passes unless a record names it.
  EXPECT_EQ(code_of([] { assert_readable("Not A Slug"); }), "<none>");
}

// Probes of daemon.lock while daemons start: no start is ever refused
// because a probe held the lock at that moment.
TEST(DaemonRunning, ProbesNeverKeepADaemonOut) {
  testing_support::StateFolder state{"readable"};
  std::atomic<bool> stop{false};
  std::atomic<int> probes{0};
  std::thread prober([&] {
    while (!stop) {
      daemon_running();  // either answer is right while the loop below runs
      ++probes;
    }
  });
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    try {
      lock::single_instance daemon;
    } catch (const lock::AlreadyRunning&) {
      ++refused;
    }
  }
  stop = true;
  prober.join();
  EXPECT_EQ(refused, 0);
  EXPECT_GT(probes.load(), 0);
  // A real second process holding the lock is seen.
  testing_support::LockHolder daemon(config::state_paths().LOCK_FILE);
  ASSERT_TRUE(daemon.locked());
  EXPECT_TRUE(daemon_running());
  daemon.release();
  EXPECT_FALSE(daemon_running());
}

}  // namespace
}  // namespace vardeko::credential_lifecycle
