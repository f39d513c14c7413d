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

}  // namespace
}  // namespace vardeko::keychain
