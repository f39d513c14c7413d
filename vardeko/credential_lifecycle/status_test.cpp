// The credential status report against a vault in memory and a clock the
// test moves; and the journal file's own rules.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "testing/fake_clock.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/credential_lifecycle/readable.hpp"
#include "vardeko/credential_lifecycle/removal.hpp"
#include "vardeko/credential_lifecycle/status.hpp"
#include "vardeko/credential_lifecycle/test_support.hpp"

namespace vardeko::credential_lifecycle {
namespace {

using namespace testing_lifecycle;
using bot_credentials::testing_vault::code_of;

struct Bench {
  Bench() {
    for (const char* slug : {"alpha", "beta"}) {
      const std::string id = bot_credentials::new_credential_id();
      json reference = bot_credentials::new_reference(id);
      put_profile(managed(slug, slug[0] == 'a' ? 1001 : 1002, id, reference));
      vault.put(reference, "1:x");
    }
  }
  StatusOptions options(double timeout = 15.0) { return {.provider = &vault, .timeout = timeout, .clock = &clock}; }
  testing_support::StateFolder state{"credlife"};
  MemoryVault vault;
  testing_support::FakeClock clock;
};

std::vector<std::string> states(const json& result) {
  std::vector<std::string> out;
  for (const auto& row : result["profiles"]) out.push_back(row["profile"].get<std::string>() + "=" + row["credential_state"].get<std::string>());
  return out;
}

TEST(Status, ReportsEveryProfileWithTheVaultFirst) {
  Bench b;
  json result = status(std::nullopt, b.options());
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "protocol_version", "state", "context", "capabilities",
                                            "credential_protocol_version", "operations", "migrations", "profiles"}));
  EXPECT_EQ(states(result), (std::vector<std::string>{"alpha=saved", "beta=saved", "default=migration_required"}));
  EXPECT_EQ(result["profiles"][0]["activation_state"], "active");
  EXPECT_EQ(b.vault.count("lookup"), 2u);
}

TEST(Status, Table) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> arrange;
    double timeout;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"locked vault: nothing looked up", [](Bench& b) { b.vault.state = "locked"; }, 15,
       {"alpha=saved", "beta=saved", "default=migration_required"}},
      {"a missing secret needs repair", [](Bench& b) { b.vault.fail_name(profile("alpha")->credential->get()["name"], "missing"); }, 15,
       {"alpha=repair_required", "beta=saved", "default=migration_required"}},
      {"a hanging lookup spends the budget; the next is not asked",
       [](Bench& b) {
         b.vault.on_call = [&b](const std::string& op) {
           if (op == "lookup") b.clock.advance(20);
         };
       },
       60, {"alpha=unavailable", "beta=unavailable", "default=migration_required"}},
      {"an unfinished operation blocks the profile",
       [](Bench&) {
         json data = journal();
         const std::string id = new_id();
         data["operations"][id] = json{{"operation_id", id}, {"kind", "replace"}, {"phase", "prepared"}, {"profile", "beta"}};
         _write(data);
       },
       15, {"alpha=saved", "beta=recovery_pending", "default=migration_required"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    c.arrange(b);
    json result = status(std::nullopt, b.options(c.timeout));
    EXPECT_EQ(states(result), c.expected);
  }
}

TEST(Status, AHangingLookupCostsOneTimeoutOnly) {
  Bench b;
  b.vault.on_call = [&b](const std::string& op) {
    if (op == "lookup") b.clock.advance(20);
  };
  status(std::nullopt, b.options(60));
  EXPECT_EQ(b.vault.count("lookup"), 1u);
}

TEST(Status, AnEmptyBudgetFailsAtOnce) {
  Bench b;
  for (double t : {0.0, -3.0}) EXPECT_EQ(code_of([&] { status(std::nullopt, b.options(t)); }), "unavailable");
  EXPECT_TRUE(b.vault.calls().empty());
}

TEST(Status, AVaultThatFailsIsReportedInErrorForm) {
  Bench b;
  b.vault.fail("status", "unavailable");
  json result = status(std::nullopt, b.options());
  EXPECT_EQ(result["state"], "unavailable");
  EXPECT_EQ(result["context"], nullptr);
  EXPECT_EQ(result["capabilities"], json::array());
  EXPECT_EQ(result["error"]["message"], "Tarnix Secrets is unavailable. Install or start the native Tarnix runtime.");
  EXPECT_EQ(result["provider"], "tarnix-secrets");
  EXPECT_EQ(result["credential_protocol_version"], 1);
}

TEST(Status, TheRecheckWithoutTheLockReportsSavedRowsUnavailable) {
  Bench b;
  // While the vault is asked (no lock held), another process takes the
  // access lock and keeps it past the rest of the budget.
  std::unique_ptr<testing_support::LockHolder> other;
  b.vault.on_call = [&](const std::string& op) {
    if (op != "lookup" || other) return;
    other = std::make_unique<testing_support::LockHolder>(access::access_file().replace_extension(".lock"));
    b.clock.advance(14.8);
  };
  json result = status(std::nullopt, b.options());
  ASSERT_TRUE(other && other->locked());
  EXPECT_EQ(states(result), (std::vector<std::string>{"alpha=unavailable", "beta=unavailable", "default=migration_required"}));
  EXPECT_EQ(result["profiles"][0]["activation_state"], "blocked");
}

TEST(Status, RecoveryRowsOfDisconnectsAndMigrations) {
  Bench b;
  json data = journal();
  const std::string plan = new_id();
  data["disconnects"][plan] = json{{"operation_id", plan}, {"profiles", {"alpha"}}, {"retained", json::array()},
                                   {"all_profiles", true}, {"delete_token", false}};
  const std::string m1 = new_id(), m2 = new_id();
  data["migrations"][m1] = json{{"profile", "beta"}, {"operation_id", m1}, {"state", "cleanup_pending"},
                                {"history", {"discovered", "cleanup_pending"}}, {"consumer_verified", true}};
  data["migrations"][m2] = json{{"profile", "beta"}, {"operation_id", m2}, {"state", "legacy_removed"},
                                {"history", {"discovered", "legacy_removed"}}};
  _write(data);
  json rows = _recovery_operations(journal());
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  json by_phase = json::object();
  for (const auto& row : rows) by_phase[row["phase"].get<std::string>()] = row;
  EXPECT_EQ(by_phase["cleanup_pending"]["activation_state"], "active");
  EXPECT_EQ(by_phase["cleanup_pending"]["credential_state"], "saved");
  EXPECT_EQ(by_phase["disconnect_pending"]["profile"], "alpha");
  json result = status(std::nullopt, b.options());
  EXPECT_EQ(result["migrations"].size(), 2u);
  EXPECT_EQ(result["migrations"][1]["legacy_retained"], true);
}

// --- the journal file ------------------------------------------------------

TEST(Journal, AMissingFileReadsEmptyAndIsNotCreated) {
  testing_support::StateFolder state{"credlife"};
  EXPECT_EQ(_read(), (json{{"version", 1}, {"operations", json::object()}, {"retained", json::object()}}));
  EXPECT_FALSE(std::filesystem::exists(_path()));
}

TEST(Journal, DocumentsThatFailTheChecks) {
  const std::string id = "a1b2c3d4-e5f6-4789-abcd-ef0123456789";
  const std::string cid = bot_credentials::new_credential_id();
  const json ref = bot_credentials::new_reference(cid);
  const json other = bot_credentials::new_reference(bot_credentials::new_credential_id());
  auto patched = [](json base, const json& changes) {
    for (const auto& [k, v] : changes.items()) base[k] = v;
    return base;
  };
  auto with_op = [&](const std::string& key, json op) {
    return json{{"version", 1}, {"operations", {{key, op}}}, {"retained", json::object()}}.dump();
  };
  const json good{{"operation_id", id}, {"kind", "add"}, {"phase", "prepared"}, {"profile", "work"}};
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"a list", "[]"},
      {"version 2", R"({"version":2,"operations":{},"retained":{}})"},
      {"upper-case key", with_op("A1B2C3D4-E5F6-4789-ABCD-EF0123456789", patched(good, json{{"operation_id", "A1B2C3D4-E5F6-4789-ABCD-EF0123456789"}}))},
      {"unknown phase", with_op(id, patched(good, json{{"phase", "waiting"}}))},
      {"bad slug", with_op(id, patched(good, json{{"profile", "Work"}}))},
      {"reference without context", with_op(id, patched(good, json{{"credential_id", cid}, {"new_reference", ref}, {"credential_context", ""}}))},
      {"reference of another credential", with_op(id, patched(good, json{{"credential_id", cid}, {"new_reference", other}, {"credential_context", "c"}}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::StateFolder state{"credlife"};
    testing_support::write_file(_path(), c.text);
    try {
      _read();
      ADD_FAILURE() << "read";
    } catch (const JournalError& e) {
      EXPECT_EQ(std::string(e.code()), "invalid_request");
      EXPECT_STREQ(e.what(), "The bot credential reference or request is invalid.");
    }
  }
  testing_support::StateFolder state{"credlife"};
  testing_support::write_file(_path(), with_op(id, good));
  EXPECT_EQ(_read()["operations"][id]["kind"], "add") << "an operation without references needs no credential id";
}

TEST(Journal, WritesSortedOwnerOnlyWithoutFinalNewline) {
  testing_support::StateFolder state{"credlife"};
  json data{{"version", 1}, {"retained", json::object()}, {"operations", json::object()}, {"zeta", "é"}};
  _write(data);
  const std::string text = platform::files::read_file(_path());
  EXPECT_EQ(text, "{\n  \"operations\": {},\n  \"retained\": {},\n  \"version\": 1,\n  \"zeta\": \"\\u00e9\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(_read()["zeta"], "é") << "unknown members are kept";
  {
    ScopedJournalWriteFault fault;
    EXPECT_ANY_THROW(_write(json{{"version", 1}, {"operations", json::object()}, {"retained", json::object()}}));
  }
  EXPECT_EQ(platform::files::read_file(_path()), text);
  for (const auto& entry : std::filesystem::directory_iterator(_path().parent_path()))
    EXPECT_NE(entry.path().filename().string().rfind(".credentials-", 0), 0u) << entry.path();
}

TEST(Journal, OperationIds) {
  const std::string canonical = "a1b2c3d4-e5f6-4789-abcd-ef0123456789";
  for (const char* form : {"A1B2C3D4-E5F6-4789-ABCD-EF0123456789", "{a1b2c3d4-e5f6-4789-abcd-ef0123456789}",
                           "a1b2c3d4e5f64789abcdef0123456789", "urn:uuid:a1b2c3d4-e5f6-4789-abcd-ef0123456789"})
    EXPECT_EQ(_id(form), canonical) << form;
  for (const char* bad : {"", "a1b2", "g1b2c3d4-e5f6-4789-abcd-ef0123456789", "{a1b2c3d4-e5f6-4789-abcd-ef0123456789"})
    EXPECT_EQ(code_of([&] { _id(bad); }), "invalid_request") << bad;
  EXPECT_EQ(code_of([&] { _id(json(5)); }), "invalid_request");
}

TEST(Journal, ResultRecords) {
  EXPECT_EQ(_result(json{{"profile", "w"}, {"operation_id", "i"}, {"phase", "stop_required"}}),
            (json{{"profile", "w"}, {"credential_state", "recovery_pending"}, {"activation_state", "blocked"},
                  {"operation_id", "i"}, {"pending_cleanup", json::array()}, {"phase", "stop_required"}}));
  EXPECT_EQ(_result(json{{"phase", "complete"}})["credential_state"], "saved");
  EXPECT_EQ(_result(json{{"phase", "complete"}})["activation_state"], "reload_required");
  EXPECT_EQ(_result(json{{"phase", "prepared"}, {"credential_state", "deleted"}})["credential_state"], "deleted");
}

// A journal that fails its checks: token reads of other profiles go on, the
// report says what is wrong and how to repair, and the repair keeps a copy.
TEST(Journal, AnInvalidJournalIsReportedAndRepairableNotAFailureOfEveryRead) {
  Bench b;
  const std::string gid = bot_credentials::new_credential_id();
  json gref = bot_credentials::new_reference(gid);
  put_profile(managed("gamma", 1003, gid, gref));
  b.vault.put(gref, "1003:g");
  const std::string good = new_id(), bad = new_id();
  json data = journal();
  data["operations"][good] = json{{"operation_id", good}, {"kind", "replace"}, {"phase", "prepared"}, {"profile", "beta"}};
  data["operations"][bad] = json{{"operation_id", bad}, {"kind", "explode"}, {"phase", "prepared"}, {"profile", "alpha"}};
  _write(data);
  const std::string original = platform::files::read_file(_path());
  EXPECT_THROW(_read(), JournalError);
  // The profile named by the unreadable record is refused, the sound record
  // still blocks its own, and every other profile's token is read.
  EXPECT_EQ(code_of([] { assert_readable("alpha"); }), "unavailable");
  EXPECT_EQ(code_of([] { assert_readable("beta"); }), "unavailable");
  EXPECT_EQ(resolve_token("gamma", {.provider = &b.vault}), "1003:g");
  // The report names the problem and the repair instead of failing.
  json result = status(std::nullopt, b.options());
  EXPECT_EQ(result["journal"]["state"], "invalid");
  EXPECT_EQ(result["journal"]["path"], _path().string());
  EXPECT_EQ(result["journal"]["problem"], "operations/" + bad + ": unknown kind");
  EXPECT_EQ(result["journal"]["repair"], std::string(JOURNAL_REPAIR_MESSAGE));
  EXPECT_EQ(states(result), (std::vector<std::string>{"alpha=recovery_pending", "beta=recovery_pending",
                                                      "default=migration_required", "gamma=saved"}));
  // The repair keeps the file's bytes and the sound records.
  json repaired = repair_journal();
  EXPECT_EQ(repaired["repaired"], true);
  EXPECT_EQ(repaired["dropped"], json::array({"operations/" + bad}));
  EXPECT_EQ(platform::files::read_file(repaired["kept_copy"].get<std::string>()), original);
  json now = _read();
  EXPECT_TRUE(now["operations"].contains(good));
  EXPECT_FALSE(now["operations"].contains(bad));
  EXPECT_EQ(repair_journal()["repaired"], false);
  // A file that is not JSON at all blocks no read.
  testing_support::write_file(_path(), "{not json");
  EXPECT_EQ(code_of([] { assert_readable("alpha"); }), "<none>");
}

}  // namespace
}  // namespace vardeko::credential_lifecycle
