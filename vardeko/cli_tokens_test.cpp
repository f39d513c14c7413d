// The profile token and client routines of the command line, against the
// vault stand-in and the loopback Bot API server.
#include "vardeko/cli_tokens.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "testing/telegram_server.hpp"
#include "vardeko/bot_credentials/test_support.hpp"
#include "vardeko/cli.hpp"
#include "vardeko/cli_test_support.hpp"
#include "vardeko/credential_lifecycle/journal.hpp"
#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/errors.hpp"

namespace vardeko::cli {
namespace {

using bot_credentials::testing_vault::code_of;
using bot_credentials::testing_vault::json;
using bot_credentials::testing_vault::unlocked_status;
using bot_credentials::testing_vault::VaultHome;
using testing_cli::Captured;

const std::string LOCKED_TEXT = "Tarnix Secrets is locked. Run tarnix secrets unlock in a local terminal.";

profiles::Profile plain(const std::string& slug) {
  profiles::Profile p;
  p.slug = slug;
  p.label = slug;
  p.token_account = profiles::token_account(slug);
  return p;
}

// The default profile, a managed "work" bot on the loopback server whose
// token the vault holds, a "legacy" profile with a bot id and no credential,
// and a bare "fresh" entry.
struct Bench {
  Bench() {
    vault.answer_ok("status", unlocked_status("user-501"));
    vault.answer_ok("lookup", json{{"found", true}, {"value", telegram.token()}});
    profiles::Profile work = bot_credentials::testing_vault::managed("work", "Work", id, reference, "user-501");
    work.bot_id = telegram.bot_id();
    work.api_base = telegram.base_url();
    profiles::Profile legacy = plain("legacy");
    legacy.bot_id = 5151;
    profiles::write_registry(
        {{"default", profiles::_default_profile()}, {"work", work}, {"legacy", legacy}, {"fresh", plain("fresh")}});
  }
  void lock_vault() const {
    vault.answer_ok("status", json{{"protocol_version", 1}, {"state", "locked"}, {"context", "user-501"},
                                   {"capabilities", json::array()}});
  }
  VaultHome vault;
  testing_support::TelegramServer telegram;
  std::string id = bot_credentials::new_credential_id();
  json reference = bot_credentials::new_reference(id);
};

struct Ended {
  int status = -1;
  std::string out, err;
};
// Runs `f`, which must end the command.
template <typename F>
Ended ended(F&& f) {
  Ended e;
  Captured io;
  try {
    f();
  } catch (const ExitRequest& request) {
    e.status = request.status();
  }
  e.out = io.out();
  e.err = io.err();
  return e;
}

TEST(TokenState, Table) {
  Bench b;
  EXPECT_EQ(_token_state("work"), "stored");
  EXPECT_EQ(_token_state("work", {.present = "yes", .absent = "no"}), "yes");
  EXPECT_EQ(_token_state("legacy"), "migration_required") << "a bot id without a credential";
  EXPECT_EQ(_token_state("fresh"), "migration_required") << "not the default profile, and profiles.json exists";
  EXPECT_EQ(_token_state("default"), "missing") << "the default profile without bot id stays missing";
  EXPECT_THROW(_token_state("nobody"), profiles::ProfileError);
  b.lock_vault();
  EXPECT_EQ(_token_state("work", {.present = "yes", .absent = "no"}), "locked");
}

TEST(TokenState, WithoutARegistryFileOnlyABotIdMeansMigration) {
  VaultHome vault;
  ASSERT_FALSE(std::filesystem::exists(profiles::_profiles_file()));
  EXPECT_EQ(_token_state("default"), "missing");
}

TEST(TokenRoutines, ApiBaseAndPlainClients) {
  Bench b;
  EXPECT_EQ(_api_base_for("work"), b.telegram.base_url());
  EXPECT_EQ(_api_base_for("fresh"), std::nullopt);
  EXPECT_EQ(_api_base_for("nobody"), std::nullopt) << "the caller falls back to the public Bot API";
  EXPECT_EQ(_api_base_for("Bad Slug"), std::nullopt);
  EXPECT_EQ(_telegram_client(b.telegram.token(), std::string())->api_base(), std::nullopt);
  EXPECT_EQ(_telegram_client(b.telegram.token())->api_base(), std::nullopt);
  Client local = _telegram_client(b.telegram.token(), b.telegram.base_url());
  EXPECT_EQ(local->get_me()["id"], b.telegram.bot_id());
  EXPECT_THROW(_telegram_client(""), telegram::TelegramError);
}

TEST(TokenRoutines, SavedClientIsBoundToTheProfile) {
  Bench b;
  Client client = _saved_client("work");
  EXPECT_EQ(client->get_me()["id"], b.telegram.bot_id());
  // Once the profile is disabled, the bound client refuses to talk.
  auto registry = profiles::read_registry();
  for (auto& [slug, p] : registry)
    if (slug == "work") p.enabled = false;
  profiles::write_registry(registry);
  EXPECT_EQ(code_of([&] { client->get_me(); }), "unavailable");
  EXPECT_EQ(b.telegram.count("getMe"), 1u);
  // Errors reach the caller of _saved_client; _client ends the command.
  EXPECT_EQ(code_of([] { _saved_client("fresh"); }), "missing");
  EXPECT_THROW(_saved_client("nobody"), profiles::ProfileError);
  auto r = ended([] { _client("nobody"); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no profile 'nobody'.\n");
  r = ended([] { _client("fresh"); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: The saved bot token is missing. Repair this profile's credential.\n");
  r = ended([] { _require_profile("nobody"); });
  EXPECT_EQ(r.err, "error: no profile 'nobody'.\n");
  EXPECT_EQ(_require_profile("legacy").bot_id, 5151);
}

TEST(TokenRoutines, CredentialPreflightEndsTheCommandOnRefusal) {
  Bench b;
  _credential_preflight("fresh", "add");  // passes: nothing printed, no exit
  auto r = ended([] { _credential_preflight("fresh", "replace"); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: The saved bot token is missing. Repair this profile's credential.\n");
  r = ended([] { _credential_preflight("Bad Slug", "add"); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: " + std::string(profiles::INVALID_SLUG_MESSAGE) + "\n");
}

TEST(TokenRoutines, StoreProfileTokenPicksTheModeAndPrintsTheActivation) {
  Bench b;
  b.vault.answer_ok("lookup", json{{"found", false}});
  b.vault.answer_ok("create", json{{"created", true}});
  // "fresh" is registered without a credential: an add, on the public Bot
  // API it would have to reach, so it is pointed at the loopback server.
  auto registry = profiles::read_registry();
  for (auto& [slug, p] : registry)
    if (slug == "fresh") p.api_base = b.telegram.base_url();
  for (auto& [slug, p] : registry)
    if (slug == "work") p.bot_id = 777000;  // frees the test server's bot for "fresh"
  profiles::write_registry(registry);
  profiles::Profile saved;
  {
    Captured io;
    saved = _store_profile_token("fresh", b.telegram.token(), {.label = "Fresh bot"});
    EXPECT_EQ(io.out(), "Token saved. Activation: reload_required.\n");
    EXPECT_EQ(io.err(), "");
  }
  EXPECT_EQ(saved.label, "Fresh bot");
  EXPECT_EQ(saved.username, "vardeko_test_bot");
  ASSERT_TRUE(saved.credential);
  auto kinds = [] {
    std::vector<std::string> out;
    const json data = credential_lifecycle::_read();
    for (const auto& [key, op] : data["operations"].items()) out.push_back(op["kind"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(kinds(), std::vector<std::string>{"add"});
  {
    Captured io;
    _store_profile_token("fresh", b.telegram.token());
  }
  EXPECT_EQ(kinds(), (std::vector<std::string>{"add", "replace"}));
  // An unregistered slug is an add: with the vault locked it stops there
  // ("replace" would have been refused as missing), printing only the error.
  b.lock_vault();
  auto r = ended([&] { _store_profile_token("newbot", b.telegram.token()); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: " + LOCKED_TEXT + "\n");
}

}  // namespace
}  // namespace vardeko::cli
