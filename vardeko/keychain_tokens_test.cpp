// The bot-token accessors of the secret store module: they hand every request
// to the credential lifecycle, which reads the vault; the store itself is
// never consulted.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/bot_credentials/test_support.hpp"
#include "vardeko/keychain.hpp"
#include "vardeko/profiles/profiles.hpp"
#include "platform/files.hpp"
#include "testing/telegram_server.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/credential_lifecycle/journal.hpp"

#include <chrono>

namespace vardeko::keychain {
namespace {

using bot_credentials::CredentialError;
using bot_credentials::testing_vault::json;
using bot_credentials::testing_vault::unlocked_status;
using bot_credentials::testing_vault::VaultHome;
using testing_support::error_of;

using bot_credentials::testing_vault::code_of;

// A vault home whose registry holds the default profile and a managed "work"
// profile; the file store holds an old copy of a token that must stay unread.
struct Tokens {
  Tokens() {
    vault.env.set("VARDEKO_SECRETS_BACKEND", "file").set("VARDEKO_SECRETS_DIR", (vault.tmp / "secrets").string());
    testing_support::write_file(vault.tmp / "secrets" / "bot-token:work", "1:stale-copy");
    testing_support::write_file(vault.tmp / "secrets" / "bot-token", "1:stale-copy");
    vault.answer_ok("status", unlocked_status("user-501"));
    vault.answer_ok("lookup", json{{"found", true}, {"value", "4242:vault-token"}});
    profiles::Profile work = bot_credentials::testing_vault::managed("work", "Work", id, reference, "user-501");
    profiles::write_registry({{"default", profiles::_default_profile()}, {"work", work}});
  }
  VaultHome vault;
  std::string id = bot_credentials::new_credential_id();
  json reference = bot_credentials::new_reference(id);
  std::vector<json> requests() const { return vault.requests(); }
};

TEST(KeychainTokens, GetTokenReadsTheVaultThroughTheLifecycle) {
  Tokens t;
  EXPECT_EQ(get_token("work"), "4242:vault-token");
  auto requests = t.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["op"], "status");
  EXPECT_EQ(requests[1]["op"], "lookup");
  EXPECT_EQ(requests[1]["name"], t.reference["name"]);
  EXPECT_EQ(requests[1]["expected_context"], "user-501");
}

TEST(KeychainTokens, GetTokenPassesItsTimeLimitOn) {
  Tokens t;
  EXPECT_EQ(get_token("work", {.timeout = 3.0}), "4242:vault-token");
  auto requests = t.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_LE(requests[0]["timeout_ms"].get<long long>(), 3000);
  EXPECT_LE(requests[1]["timeout_ms"].get<long long>(), 3000);
  // A limit already used up reads nothing.
  EXPECT_EQ(code_of([] { get_token("work", {.timeout = 0.0}); }), "unavailable");
  EXPECT_EQ(t.requests().size(), 2u);
}

TEST(KeychainTokens, GetTokenFailuresPassThroughUnchanged) {
  Tokens t;
  EXPECT_EQ(code_of([] { get_token(); }), "missing") << "the default profile has no credential";
  EXPECT_EQ(code_of([] { get_token("default"); }), "missing");
  EXPECT_THROW(get_token("nobody"), profiles::ProfileError);
  EXPECT_EQ(error_of([] { get_token("nobody"); }), "no profile 'nobody'.");
  EXPECT_TRUE(t.vault.calls().empty()) << "the copies in the old store are never read either";

  t.vault.answer_ok("status", json{{"protocol_version", 1},
                                   {"state", "locked"},
                                   {"context", "user-501"},
                                   {"capabilities", json::array()}});
  std::string message = error_of([] { get_token("work"); });
  EXPECT_EQ(code_of([] { get_token("work"); }), "locked");
  EXPECT_EQ(message.find("vault-token"), std::string::npos);
  EXPECT_EQ(message.find("stale-copy"), std::string::npos);
}

// --- saving and deleting -------------------------------------------------------

// The journal's operations as (kind, id) in the order they were made.
std::vector<std::pair<std::string, std::string>> operations() {
  std::vector<std::pair<std::string, std::string>> out;
  const json data = credential_lifecycle::_read();
  for (const auto& [id, op] : data["operations"].items())
    out.emplace_back(op["kind"].get<std::string>(), id);
  return out;
}

TEST(KeychainTokens, SetTokenAddsThenReplacesWithANewOperationEachTime) {
  Tokens t;
  testing_support::TelegramServer telegram;
  profiles::Profile fresh;
  fresh.slug = "fresh";
  fresh.label = "Fresh";
  fresh.token_account = profiles::token_account("fresh");
  fresh.api_base = telegram.base_url();  // the bot's identity comes from here
  auto registry = profiles::read_registry();
  registry.emplace_back("fresh", fresh);
  profiles::write_registry(registry);
  t.vault.answer_ok("lookup", json{{"found", false}});
  t.vault.answer_ok("create", json{{"created", true}});

  set_token(telegram.token(), "fresh");
  auto first = operations();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].first, "add") << "no vault reference yet";
  EXPECT_EQ(first[0].second, credential_lifecycle::_id(first[0].second)) << "canonical ids";
  auto saved = profiles::get_profile("fresh");
  ASSERT_TRUE(saved.credential);
  EXPECT_EQ(saved.bot_id, telegram.bot_id());
  EXPECT_EQ(saved.label, "Fresh");
  set_token(telegram.token(), "fresh");
  auto ops = operations();
  ASSERT_EQ(ops.size(), 2u);
  const auto& second = ops[0].second == first[0].second ? ops[1] : ops[0];
  EXPECT_NE(second.second, first[0].second) << "a new operation id per call";
  EXPECT_EQ(second.first, "replace") << "the profile holds a vault reference";
  EXPECT_EQ(telegram.count("getMe"), 2u);
  // The token went to the vault only: never into the journal or the old store.
  std::vector<json> creates;
  for (const auto& r : t.requests())
    if (r["op"] == "create") creates.push_back(r);
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(platform::files::read_file(credential_lifecycle::_path()).find(telegram.token()), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(t.vault.tmp / "secrets" / "bot-token:fresh"));
}

TEST(KeychainTokens, SetTokenOfAnUnregisteredProfileIsAnAdd) {
  Tokens t;
  // A locked vault stops the save at its preflight: an add gets that far, a
  // replace of a missing profile would be refused as "missing" first.
  t.vault.answer_ok("status", json{{"protocol_version", 1}, {"state", "locked"}, {"context", "user-501"},
                                   {"capabilities", json::array()}});
  EXPECT_EQ(code_of([] { set_token("123456:AAHsomeTOKENvalue_abcdefgh", "newbot"); }), "locked");
  EXPECT_THROW(set_token("123456:AAHsomeTOKENvalue_abcdefgh", "Bad Slug"), profiles::ProfileError);
  EXPECT_FALSE(std::filesystem::exists(credential_lifecycle::_path()));
}

TEST(KeychainTokens, DeleteTokenIsTrueOnlyWhenTheRemovalFinished) {
  {
    SCOPED_TRACE("no daemon, the vault deletes both revisions");
    Tokens t;
    t.vault.answer_ok("discard", json{{"removed", true}});
    EXPECT_TRUE(delete_token("work"));
    EXPECT_THROW(profiles::get_profile("work"), profiles::ProfileError);
    EXPECT_EQ(operations().at(0).first, "remove");
  }
  {
    SCOPED_TRACE("the vault cannot delete: clean-up stays pending");
    Tokens t;
    t.vault.answer("discard", json{{"protocol_version", 1}, {"ok", false}, {"error", {{"code", "locked"}}}});
    EXPECT_FALSE(delete_token("work"));
    auto op = credential_lifecycle::_read()["operations"].begin().value();
    EXPECT_EQ(op["phase"], "cleanup_pending");
    EXPECT_FALSE(op["pending_cleanup"].empty());
  }
  {
    SCOPED_TRACE("a running daemon serves the bot: it has to stop it first");
    Tokens t;
    testing_support::LockHolder daemon(config::state_paths().LOCK_FILE);
    ASSERT_TRUE(daemon.locked());
    json runtime{{"contract_version", 1}, {"generation", "g1"}, {"pid", daemon.pid()}, {"status", "healthy"},
                 {"heartbeat", std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()}};
    testing_support::write_file(config::STATE_DIR() / "bot-discovery" / "work-runtime.json", runtime.dump());
    EXPECT_FALSE(delete_token("work"));
    EXPECT_EQ(credential_lifecycle::_read()["operations"].begin().value()["phase"], "stop_required");
    EXPECT_FALSE(profiles::get_profile("work").enabled);
  }
}

}  // namespace
}  // namespace vardeko::keychain
