// `auth set-token` and `auth set-owner` run as the built program against the
// vault stand-in and the loopback Bot API server, in a home folder of their own.
#include "vardeko/cli_auth.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "testing/telegram_server.hpp"
#include "vardeko/access/store.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/bot_credentials/test_support.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::cli_auth {
namespace {

using bot_credentials::testing_vault::json;
using bot_credentials::testing_vault::unlocked_status;
using bot_credentials::testing_vault::VaultHome;
using testing_support::TelegramReply;
using testing_support::TelegramServer;

constexpr std::string_view kFileWarning =
    "warning: secrets are files under ~/.vardeko/secrets (mode 0600); any process running as this user can read "
    "them.\n";

// A fresh installation whose default bot talks to the loopback Bot API
// server, with an unlocked vault and secrets kept as files.
struct Installation {
  Installation() {
    vault.env.set("VARDEKO_SECRETS_BACKEND", "file")
        .set("VARDEKO_SECRETS_DIR", secrets.string())
        .unset("VARDEKO_TURN_PROFILE");
    vault.answer_ok("status", unlocked_status("user-501"));
    vault.answer_ok("lookup", json{{"found", false}});
    vault.script("keep", "");
    vault.answer_ok("create", json{{"created", true}});
    profiles::set_api_base("default", server.base_url());
  }

  platform::process::RunResult run(const std::vector<std::string>& args, std::optional<std::string> input = {}) {
    std::vector<std::string> argv{VARDEKO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = platform::env::snapshot();
    env["HOME"] = vault.home.string();
    env["VARDEKO_STATE_DIR"] = (vault.home / ".vardeko").string();
    return platform::process::run(
        {.argv = argv, .env = env, .input = std::move(input), .timeout = std::chrono::seconds(60)});
  }

  std::vector<json> creates() const {
    std::vector<json> out;
    for (const auto& request : vault.requests()) {
      if (request["op"] == "create") out.push_back(request);
    }
    return out;
  }

  VaultHome vault;
  std::filesystem::path secrets = vault.tmp / "secrets";
  TelegramServer server;
};

TEST(AuthSetToken, SavesTheTypedTokenForTheDefaultBot) {
  Installation app;
  const std::string token = app.server.token();
  auto r = app.run({"auth", "set-token"}, "  " + token + "  \n");
  std::string ops;
  for (const auto& request : app.vault.requests()) ops += request["op"].get<std::string>() + " ";
  ASSERT_EQ(r.status.code, 0) << r.err << ops;
  const std::string prompt = "Paste the BotFather token: \n";
  ASSERT_EQ(r.out.rfind(prompt + "Token saved. Activation: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(".\nstored token for @vardeko_test_bot in Tarnix Secrets.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(token), std::string::npos) << "the token is never shown";
  EXPECT_EQ(r.err, "");

  auto creates = app.creates();
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["value"], token) << "stripped of the blanks around it";
  profiles::Profile saved = profiles::get_profile("default");
  EXPECT_TRUE(saved.credential.has_value());
  EXPECT_EQ(saved.bot_id, app.server.bot_id());
  EXPECT_EQ(saved.username, "vardeko_test_bot");
  EXPECT_EQ(app.server.count("getMe"), 1u);
}

TEST(AuthSetToken, RefusalsStoreNothingAndNeverShowTheToken) {
  struct Row {
    std::string name;
    std::optional<std::string> input;
    std::string out, err;
  };
  const std::string invalid = "error: The bot credential reference or request is invalid.\n";
  const std::vector<Row> rows = {
      {"blank entry", "   \n", "Paste the BotFather token: \n", "error: empty token.\n"},
      {"end of input", std::nullopt, "Paste the BotFather token: \n", "Aborted!\n"},
      {"token Telegram refuses", "123:not-the-right-one\n", "Paste the BotFather token: \n", invalid},
  };
  for (const auto& row : rows) {
    Installation app;
    auto r = app.run({"auth", "set-token"}, row.input);
    EXPECT_EQ(r.status.code, 1) << row.name;
    EXPECT_EQ(r.out, row.out) << row.name;
    EXPECT_EQ(r.err, row.err) << row.name;
    EXPECT_TRUE(app.creates().empty()) << row.name;
    EXPECT_FALSE(profiles::get_profile("default").credential.has_value()) << row.name;
  }
}

TEST(AuthSetToken, LockedVaultFailsBeforeThePrompt) {
  Installation app;
  app.vault.answer_ok("status",
                      json{{"protocol_version", 1}, {"state", "locked"}, {"context", "user-501"},
                           {"capabilities", json::array({"status", "lookup", "create", "discard"})}});
  auto r = app.run({"auth", "set-token"}, app.server.token() + "\n");
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out, "") << "no prompt";
  EXPECT_EQ(r.err, "error: Tarnix Secrets is locked. Run tarnix secrets unlock in a local terminal.\n");
  EXPECT_TRUE(app.creates().empty());
  EXPECT_EQ(app.server.count("getMe"), 0u);
}

TEST(AuthSetOwner, StoresTheOwnerAndRegistersItOnTheDefaultBot) {
  Installation app;
  auto r = app.run({"auth", "set-owner", "123456789"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "owner set to chat id 123456789.\n" + std::string(kFileWarning));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(platform::files::read_file(app.secrets / "owner-chat-id"), "123456789");

  nlohmann::ordered_json access = access::_load();
  const auto& user = access["users"]["123456789"];
  EXPECT_EQ(user["label"], "Owner") << access.dump();
  EXPECT_EQ(user["profiles"]["default"]["role"], "owner") << access.dump();
  EXPECT_TRUE(app.vault.calls().empty()) << "the vault is not asked";
  EXPECT_EQ(app.server.count(), 0u) << "no Telegram call";

  // A second owner replaces the stored id and leaves the first one's entry.
  auto again = app.run({"auth", "set-owner", "42"});
  ASSERT_EQ(again.status.code, 0) << again.err;
  EXPECT_EQ(platform::files::read_file(app.secrets / "owner-chat-id"), "42");
  access = access::_load();
  EXPECT_TRUE(access["users"].contains("123456789"));
  EXPECT_TRUE(access["users"].contains("42"));
}

TEST(AuthSetOwner, GroupAndChannelIdsAreRefusedAndNothingIsStored) {
  const std::string refusal =
      "error: that looks like a group/channel id (negative or zero). The owner must be a PRIVATE chat \xe2\x80\x94 "
      "DM the bot and use your own positive user id.\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"auth", "set-owner", "0"}, {"auth", "set-owner", "--", "-100123"}}) {
    Installation app;
    auto r = app.run(args);
    EXPECT_EQ(r.status.code, 1) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal);
    EXPECT_FALSE(std::filesystem::exists(app.secrets / "owner-chat-id"));
    EXPECT_FALSE(std::filesystem::exists(access::access_file()));
  }
}

}  // namespace
}  // namespace vardeko::cli_auth
