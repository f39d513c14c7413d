// The vault provider against the native stand-in: the status exchange, then
// the operation's own, within one budget; every field of every reply tested.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/bot_credentials/test_support.hpp"

namespace vardeko::bot_credentials {
namespace {

using testing_vault::json;
using testing_vault::unlocked_status;
using testing_vault::VaultHome;

using bot_credentials::testing_vault::code_of;

// A vault home with an unlocked status and a credential to ask about.
struct Vault {
  Vault() { vault.answer_ok("status", unlocked_status()); }
  VaultHome vault;
  std::string id = new_credential_id();
  json reference = new_reference(id);
  std::string name() const { return reference["name"]; }
  std::vector<json> requests() const { return vault.requests(); }
};

// --- status ------------------------------------------------------------------------------

TEST(ProviderStatus, ReturnsTheRecordWithKnownCapabilitiesSorted) {
  Vault v;
  json result = unlocked_status("ctx-1");
  result["capabilities"] = json::array({"status", "lookup", "teleport", "create", "lookup", "discard", "backup"});
  result["extra"] = "ignored";
  v.vault.answer_ok("status", result);
  json record = TarnixSecretsProvider().status();
  EXPECT_EQ(record.dump(),
            R"({"provider":"tarnix-secrets","protocol_version":1,"state":"unlocked","context":"ctx-1",)"
            R"("capabilities":["backup","create","discard","lookup","status"]})");
  auto requests = v.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(v.vault.calls()[0].input, R"({"protocol_version":1,"op":"status","timeout_ms":15000})");
}

TEST(ProviderStatus, BudgetIsCutToTheCeilingAndSentInWholeMilliseconds) {
  Vault v;
  TarnixSecretsProvider().status({.timeout = 60});
  TarnixSecretsProvider().status({.timeout = 2.5});
  TarnixSecretsProvider().status({.timeout = 1.2349});
  auto requests = v.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["timeout_ms"], 15000);
  EXPECT_EQ(requests[1]["timeout_ms"], 2500);
  EXPECT_EQ(requests[2]["timeout_ms"], 1234) << "a fraction of a millisecond is dropped";
}

TEST(ProviderStatus, LockedVaultMayReportNoCapabilities) {
  for (std::string state : {"locked", "uninitialized"}) {
    Vault v;
    v.vault.answer_ok("status",
                      json{{"protocol_version", 1}, {"state", state}, {"context", "c"}, {"capabilities", json::array()}});
    json record = TarnixSecretsProvider().status();
    EXPECT_EQ(record["state"], state);
    EXPECT_EQ(record["capabilities"], json::array());
    EXPECT_EQ(code_of([&] { TarnixSecretsProvider().lookup(v.id, v.reference); }), state);
    EXPECT_EQ(v.requests().size(), 2u) << "the operation itself is never sent";
  }
}

TEST(ProviderStatus, RefusesResultsItCannotTrust) {
  auto with = [](const std::string& key, const json& value) {
    json r = unlocked_status();
    r[key] = value;
    return r;
  };
  auto without = [](const std::string& key) {
    json r = unlocked_status();
    r.erase(key);
    return r;
  };
  std::string c256, c257;
  for (int i = 0; i < 256; ++i) c256 += "\u00e9";  // 512 bytes, 256 characters
  c257 = c256 + "e";
  struct Case {
    std::string label;
    json result;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"version 1", unlocked_status(), "<none>"},
      {"version true", with("protocol_version", true), "incompatible_runtime"},
      {"version 1.0", with("protocol_version", 1.0), "incompatible_runtime"},
      {"version text", with("protocol_version", "1"), "incompatible_runtime"},
      {"version 2", with("protocol_version", 2), "incompatible_runtime"},
      {"version missing", without("protocol_version"), "incompatible_runtime"},
      {"unknown state", with("state", "open"), "incompatible_runtime"},
      {"state not text", with("state", 1), "incompatible_runtime"},
      {"state missing", without("state"), "incompatible_runtime"},
      {"context missing", without("context"), "incompatible_runtime"},
      {"context not text", with("context", 5), "incompatible_runtime"},
      {"context empty", with("context", ""), "incompatible_runtime"},
      {"context of 256 characters", with("context", c256), "<none>"},
      {"context of 257 characters", with("context", c257), "incompatible_runtime"},
      {"context with a tab", with("context", "a\tb"), "incompatible_runtime"},
      {"context with a line break", with("context", "a\nb"), "incompatible_runtime"},
      {"context with code point 127", with("context", "a\x7f" "b"), "<none>"},
      {"context shaped like a token", with("context", "user 123:abc"), "incompatible_runtime"},
      {"context shaped like a bot address", with("context", "x/BOTsomething"), "incompatible_runtime"},
      {"context with a clock time", with("context", "since 12:30"), "incompatible_runtime"},
      {"capabilities missing", without("capabilities"), "incompatible_runtime"},
      {"capabilities not a list", with("capabilities", "status lookup create discard"), "incompatible_runtime"},
      {"capability not text", with("capabilities", json::array({"status", "lookup", "create", "discard", 1})),
       "incompatible_runtime"},
      {"unlocked without discard", with("capabilities", json::array({"status", "lookup", "create"})),
       "incompatible_runtime"},
      {"unlocked without backup", with("capabilities", json::array({"status", "lookup", "create", "discard"})),
       "<none>"},
  };
  for (const auto& c : cases) {
    Vault v;
    v.vault.answer_ok("status", c.result);
    EXPECT_EQ(code_of([] { TarnixSecretsProvider().status(); }), c.expected) << c.label;
    if (c.expected != "<none>") {
      EXPECT_EQ(code_of([&] { TarnixSecretsProvider().lookup(v.id, v.reference); }), c.expected) << c.label;
      EXPECT_EQ(v.requests().size(), 2u) << c.label << ": only status requests were sent";
    }
  }
}

TEST(ProviderStatus, ExpectedContextMustMatch) {
  Vault v;
  v.vault.answer_ok("status", unlocked_status("ctx-B"));
  EXPECT_EQ(TarnixSecretsProvider("ctx-B").status()["context"], "ctx-B");
  EXPECT_EQ(code_of([] { TarnixSecretsProvider("ctx-A").status(); }), "permission_denied");
  EXPECT_EQ(code_of([] { TarnixSecretsProvider("").status(); }), "permission_denied")
      << "a reported context is never empty";
  EXPECT_EQ(code_of([&] { TarnixSecretsProvider("").lookup(v.id, v.reference); }), "permission_denied");
  EXPECT_EQ(code_of([&] { TarnixSecretsProvider("").discard(v.id, v.reference); }), "permission_denied");
  EXPECT_EQ(code_of([&] { TarnixSecretsProvider("ctx-A").create(v.id, v.reference, "1:a"); }), "permission_denied");
  EXPECT_EQ(code_of([&] { TarnixSecretsProvider("ctx-B").lookup(v.id, v.reference, {.expected_context = "ctx-A"}); }),
            "permission_denied")
      << "the call's own expected context counts as well";
  for (const auto& r : v.requests()) EXPECT_EQ(r["op"], "status") << "no operation was sent";
}

TEST(ProviderStatus, ExchangeFailuresPassThrough) {
  Vault v;
  v.vault.answer("status", json{{"protocol_version", 1}, {"ok", false}, {"error", {{"code", "locked"}}}});
  EXPECT_EQ(code_of([] { TarnixSecretsProvider().status(); }), "locked");
  v.vault.env.set("TARNIX_SECRETS_DIR", "");
  EXPECT_EQ(code_of([&] { TarnixSecretsProvider().lookup(v.id, v.reference); }), "permission_denied");
  EXPECT_EQ(code_of([] { TarnixSecretsProvider().status({.timeout = 0}); }), "invalid_request");
}

// --- lookup, create, discard --------------------------------------------------------

TEST(ProviderLookup, SendsTheNameAndTheReportedContext) {
  Vault v;
  v.vault.answer_ok("lookup", json{{"found", true}, {"value", "123:secret"}});
  EXPECT_EQ(TarnixSecretsProvider().lookup(v.id, v.reference), "123:secret");
  auto calls = v.vault.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request()["op"], "status");
  json second = calls[1].request();
  std::vector<std::string> keys;
  for (const auto& [key, value] : second.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"protocol_version", "op", "name", "timeout_ms", "expected_context"}));
  EXPECT_EQ(second["protocol_version"], 1);
  EXPECT_EQ(second["op"], "lookup");
  EXPECT_EQ(second["name"], v.name());
  EXPECT_EQ(second["expected_context"], "user-501");
  EXPECT_GE(second["timeout_ms"].get<long long>(), 1);
  EXPECT_LE(second["timeout_ms"].get<long long>(), 15000);
  EXPECT_TRUE(second["timeout_ms"].is_number_integer());
}

TEST(ProviderLookup, ModuleLevelOperationsUseAProviderWithoutExpectedContext) {
  Vault v;
  v.vault.answer_ok("lookup", json{{"found", true}, {"value", "v"}});
  v.vault.answer_ok("discard", json{{"removed", true}});
  v.vault.answer_ok("create", json{{"created", true}});
  EXPECT_EQ(status()["context"], "user-501");
  EXPECT_EQ(lookup(v.id, v.reference), "v");
  EXPECT_TRUE(discard(v.id, v.reference));
  EXPECT_EQ(code_of([&] { create(v.id, v.reference, "x"); }), "<none>");
  EXPECT_EQ(code_of([&] { lookup(v.id, v.reference, {.expected_context = "other"}); }), "permission_denied");
  EXPECT_EQ(_default().expected_context(), std::nullopt);
}

TEST(ProviderLookup, JudgesTheResult) {
  struct Case {
    std::string label;
    json result;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"found", json{{"found", true}, {"value", "v"}}, "<none>"},
      {"value of the largest size", json{{"found", true}, {"value", std::string(MAX_VALUE, 'v')}}, "<none>"},
      {"not found", json{{"found", false}}, "missing"},
      {"not found but a value", json{{"found", false}, {"value", "v"}}, "missing"},
      {"found missing", json{{"value", "v"}}, "incompatible_runtime"},
      {"found as 1", json{{"found", 1}, {"value", "v"}}, "incompatible_runtime"},
      {"found as text", json{{"found", "false"}, {"value", "v"}}, "incompatible_runtime"},
      {"value missing", json{{"found", true}}, "incompatible_runtime"},
      {"value empty", json{{"found", true}, {"value", ""}}, "incompatible_runtime"},
      {"value too large", json{{"found", true}, {"value", std::string(MAX_VALUE + 1, 'v')}}, "incompatible_runtime"},
      {"value not text", json{{"found", true}, {"value", 12}}, "incompatible_runtime"},
  };
  for (const auto& c : cases) {
    Vault v;
    v.vault.answer_ok("lookup", c.result);
    EXPECT_EQ(code_of([&] { TarnixSecretsProvider().lookup(v.id, v.reference); }), c.expected) << c.label;
  }
}

TEST(ProviderLookup, BadReferencesSendNothing) {
  Vault v;
  json other = new_reference(new_credential_id());
  EXPECT_EQ(code_of([&] { TarnixSecretsProvider().lookup(v.id, other); }), "invalid_request");
  EXPECT_EQ(code_of([&] { TarnixSecretsProvider().discard("nope", v.reference); }), "invalid_request");
  EXPECT_EQ(code_of([&] { TarnixSecretsProvider().create(v.id, json::array(), "x"); }), "invalid_request");
  EXPECT_EQ(code_of([&] { TarnixSecretsProvider().lookup(v.id, v.reference, {.timeout = -1}); }), "invalid_request");
  EXPECT_TRUE(v.vault.calls().empty());
}

TEST(ProviderCreate, SendsTheValueLastAndChecksItsSizeInBytes) {
  struct Case {
    std::string label;
    std::string value;
    std::string expected;
  };
  std::string euros;
  for (int i = 0; i < 5462; ++i) euros += "\u20ac";  // 16386 bytes
  const std::vector<Case> cases{
      {"one byte", "x", "<none>"},
      {"the largest value", std::string(MAX_VALUE, 'v'), "<none>"},
      {"one byte too large", std::string(MAX_VALUE + 1, 'v'), "invalid_request"},
      {"few characters, too many bytes", euros, "invalid_request"},
      {"empty", "", "invalid_request"},
      {"not UTF-8", "\xff\xfe", "invalid_request"},
  };
  for (const auto& c : cases) {
    Vault v;
    v.vault.answer_ok("create", json{{"created", true}});
    EXPECT_EQ(code_of([&] { TarnixSecretsProvider().create(v.id, v.reference, c.value); }), c.expected) << c.label;
    auto requests = v.requests();
    if (c.expected == "<none>") {
      ASSERT_EQ(requests.size(), 2u) << c.label;
      std::vector<std::string> keys;
      for (const auto& [key, value] : requests[1].items()) keys.push_back(key);
      EXPECT_EQ(keys, (std::vector<std::string>{"protocol_version", "op", "name", "timeout_ms", "expected_context",
                                                "value"}));
      EXPECT_EQ(requests[1]["op"], "create");
      EXPECT_EQ(requests[1]["value"], c.value);
    } else {
      ASSERT_EQ(requests.size(), 1u) << c.label << ": the value is tested after the status request";
      EXPECT_EQ(requests[0]["op"], "status");
    }
  }
}

TEST(ProviderCreate, LockedVaultIsReportedBeforeTheValueIsTested) {
  Vault v;
  v.vault.answer_ok("status",
                    json{{"protocol_version", 1}, {"state", "locked"}, {"context", "c"}, {"capabilities", json::array()}});
  EXPECT_EQ(code_of([&] { TarnixSecretsProvider().create(v.id, v.reference, ""); }), "locked");
}

TEST(ProviderCreate, CreatedMustBeTrue) {
  for (const json& result : {json{{"created", false}}, json::object(), json{{"created", "true"}}}) {
    Vault v;
    v.vault.answer_ok("create", result);
    EXPECT_EQ(code_of([&] { TarnixSecretsProvider().create(v.id, v.reference, "1:a"); }), "incompatible_runtime")
        << result.dump();
  }
}

TEST(ProviderDiscard, ReturnsTheRemovedFlag) {
  struct Case {
    json result;
    std::string expected;
    bool removed;
  };
  for (const auto& c : std::vector<Case>{{json{{"removed", true}}, "<none>", true},
                                         {json{{"removed", false}}, "<none>", false},
                                         {json{{"removed", "yes"}}, "incompatible_runtime", false},
                                         {json::object(), "incompatible_runtime", false}}) {
    Vault v;
    v.vault.answer_ok("discard", c.result);
    bool removed = !c.removed;
    EXPECT_EQ(code_of([&] { removed = TarnixSecretsProvider().discard(v.id, v.reference); }), c.expected)
        << c.result.dump();
    if (c.expected == "<none>") {
      EXPECT_EQ(removed, c.removed);
    }
    EXPECT_EQ(v.requests().back()["op"], "discard");
  }
}

TEST(ProviderDiscard, TheOperationsOwnErrorReplyPassesThrough) {
  Vault v;
  v.vault.answer("discard", json{{"protocol_version", 1}, {"ok", false}, {"error", {{"code", "conflict"}}}});
  EXPECT_EQ(code_of([&] { TarnixSecretsProvider().discard(v.id, v.reference); }), "conflict");
}

// --- one budget for both exchanges ---------------------------------------------------

TEST(ProviderBudget, TheSecondExchangeGetsWhatTheFirstLeft) {
  Vault v;
  v.vault.answer_ok("lookup", json{{"found", true}, {"value", "v"}});
  v.vault.script("status.delay", "0.3");
  EXPECT_EQ(TarnixSecretsProvider().lookup(v.id, v.reference, {.timeout = 0.6}), "v");
  auto requests = v.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["timeout_ms"], 600);
  EXPECT_LE(requests[1]["timeout_ms"].get<long long>(), 300);
  EXPECT_GE(requests[1]["timeout_ms"].get<long long>(), 1);
}

TEST(ProviderBudget, StatusThatUsesUpTheBudgetSendsNoSecondRequest) {
  Vault v;
  v.vault.answer_ok("lookup", json{{"found", true}, {"value", "v"}});
  v.vault.script("status.delay", "2");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of([&] { TarnixSecretsProvider().lookup(v.id, v.reference, {.timeout = 0.4}); }), "unavailable");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.5);
  auto requests = v.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["op"], "status");
}

TEST(ProviderBudget, ASixtySecondBudgetIsCutBeforeEitherExchange) {
  Vault v;
  v.vault.answer_ok("discard", json{{"removed", true}});
  EXPECT_TRUE(TarnixSecretsProvider().discard(v.id, v.reference, {.timeout = 60}));
  auto requests = v.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["timeout_ms"], 15000);
  EXPECT_LE(requests[1]["timeout_ms"].get<long long>(), 15000);
}

// --- backup ------------------------------------------------------------------------------

TEST(ProviderBackup, SendsAndReturnsCanonicalUuids) {
  Vault v;
  v.vault.answer_ok("backup", json{{"backup_id", "0F1E2D3C4B5A69788796A5B4C3D2E1F0"}, {"encrypted", true}});
  json metadata{{"slug", "work"}, {"n", 2}};
  json record = TarnixSecretsProvider().backup("A1B2C3D4E5F64789ABCDEF0123456789", metadata, "user-501");
  EXPECT_EQ(record.dump(), R"({"encrypted":true,"backup_id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"})");
  auto calls = v.vault.calls();
  ASSERT_EQ(calls.size(), 2u);
  json request = calls[1].request();
  request.erase("timeout_ms");
  EXPECT_EQ(request.dump(),
            R"({"protocol_version":1,"op":"backup","operation_id":"a1b2c3d4-e5f6-4789-abcd-ef0123456789",)"
            R"("metadata":{"slug":"work","n":2},"expected_context":"user-501"})");
  const json sent = calls[1].request();
  std::vector<std::string> keys;
  for (const auto& [key, value] : sent.items()) keys.push_back(key);
  EXPECT_EQ(keys.back(), "timeout_ms");
}

TEST(ProviderBackup, RefusesBeforeItsSecondRequest) {
  struct Case {
    std::string label;
    std::string operation_id;
    json metadata;
    std::optional<std::string> expected_context;
    json status;
    std::string expected;
    std::size_t requests;
  };
  const std::string id = "a1b2c3d4-e5f6-4789-abcd-ef0123456789";
  json no_backup = unlocked_status();
  no_backup["capabilities"] = json::array({"status", "lookup", "create", "discard"});
  json locked = unlocked_status();
  locked["state"] = "locked";
  const std::vector<Case> cases{
      {"operation id not a UUID", "not-a-uuid", json::object(), "user-501", unlocked_status(), "invalid_request", 0},
      {"operation id with misplaced hyphens", "a1b2c3d4e-5f6-4789-abcd-ef0123456789", json::object(), "user-501",
       unlocked_status(), "invalid_request", 0},
      {"metadata a list", id, json::array(), "user-501", unlocked_status(), "invalid_request", 0},
      {"no expected context", id, json::object(), std::nullopt, unlocked_status(), "permission_denied", 1},
      {"another context", id, json::object(), "user-502", unlocked_status(), "permission_denied", 1},
      {"locked", id, json::object(), "user-501", locked, "locked", 1},
      {"no backup capability", id, json::object(), "user-501", no_backup, "incompatible_runtime", 1},
  };
  for (const auto& c : cases) {
    Vault v;
    v.vault.answer_ok("status", c.status);
    v.vault.answer_ok("backup", json{{"backup_id", id}, {"encrypted", true}});
    EXPECT_EQ(code_of([&] { TarnixSecretsProvider().backup(c.operation_id, c.metadata, c.expected_context); }),
              c.expected)
        << c.label;
    EXPECT_EQ(v.requests().size(), c.requests) << c.label;
  }
}

TEST(ProviderBackup, JudgesTheResult) {
  const std::vector<std::pair<json, std::string>> cases{
      {json{{"backup_id", "a1b2c3d4-e5f6-4789-abcd-ef0123456789"}, {"encrypted", true}}, "<none>"},
      {json{{"backup_id", "a1b2c3d4-e5f6-4789-abcd-ef0123456789"}, {"encrypted", false}}, "incompatible_runtime"},
      {json{{"backup_id", "a1b2c3d4-e5f6-4789-abcd-ef0123456789"}}, "incompatible_runtime"},
      {json{{"backup_id", "a1b2c3d4"}, {"encrypted", true}}, "incompatible_runtime"},
      {json{{"backup_id", 7}, {"encrypted", true}}, "incompatible_runtime"},
      {json{{"encrypted", true}}, "incompatible_runtime"},
  };
  for (const auto& [result, expected] : cases) {
    Vault v;
    v.vault.answer_ok("backup", result);
    EXPECT_EQ(code_of([&] {
                TarnixSecretsProvider().backup("a1b2c3d4-e5f6-4789-abcd-ef0123456789", json::object(), "user-501");
              }),
              expected)
        << result.dump();
  }
}

TEST(CanonicalUuid, AcceptsThirtyTwoDigitsWithOrWithoutTheirHyphens) {
  EXPECT_EQ(_canonical_uuid("A1B2C3D4E5F64789ABCDEF0123456789"), "a1b2c3d4-e5f6-4789-abcd-ef0123456789");
  EXPECT_EQ(_canonical_uuid("a1b2c3d4-E5F6-4789-abcd-ef0123456789"), "a1b2c3d4-e5f6-4789-abcd-ef0123456789");
  for (std::string_view bad : {"", "a1b2c3d4-e5f6-4789-abcd-ef012345678", "g1b2c3d4e5f64789abcdef0123456789",
                               "a1b2c3d4e5f6-4789-abcd-ef0123456789-", "a1b2c3d4_e5f6_4789_abcd_ef0123456789"}) {
    EXPECT_EQ(_canonical_uuid(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vardeko::bot_credentials
