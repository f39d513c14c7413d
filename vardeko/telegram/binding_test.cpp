// The credential binding of a client: checked afresh before every request,
// failing before anything is sent or any connection is made.
#include <gtest/gtest.h>

#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/profiles/test_support.hpp"
#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/errors.hpp"
#include "vardeko/telegram/test_support.hpp"

namespace vardeko::telegram {
namespace {

using namespace testing_telegram;
using profiles::testing_profiles::Credential;
using profiles::testing_profiles::managed_entry;
using profiles::testing_profiles::registry2;
using Json = nlohmann::ordered_json;

class BindingTest : public profiles::testing_profiles::ProfilesFixture, public ::testing::Test {
 protected:
  LocalBot bot;

  // getMe's outcome: "ok", or the error's code (for a credential error) and
  // text.
  std::string get_me() {
    try {
      bot.client.get_me();
      return "ok";
    } catch (const bot_credentials::CredentialError& e) {
      return std::string(e.code()) + ": " + e.what();
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

TEST_F(BindingTest, AnUnboundClientReadsNoProfileFile) {
  put("{ this is no registry");
  EXPECT_EQ(get_me(), "ok");
  EXPECT_EQ(bot.server.count("getMe"), 1u);
}

TEST_F(BindingTest, DisablingOrReEnablingAProfileStopsItsClient) {
  profiles::Profile profile = profiles::upsert_profile("ops", {.bot_id = bot.server.bot_id()});
  bot.client.bind_profile(profile);
  EXPECT_EQ(get_me(), "ok");

  profiles::set_enabled("ops", false);
  EXPECT_EQ(get_me(), "unavailable: Bot profile 'ops' is disabled.");
  // Enabled again it has a new generation: the bound credential is gone.
  profiles::set_enabled("ops", true);
  EXPECT_EQ(get_me(), "unavailable: Bot profile 'ops' has another credential now. Restart its bridge.");
  EXPECT_EQ(bot.server.count("getMe"), 1u);
  EXPECT_EQ(bot.client.connect_count(), 1);

  // A client bound to the current record works again.
  bot.client.bind_profile(profiles::get_profile("ops"));
  EXPECT_EQ(get_me(), "ok");
}

TEST_F(BindingTest, AChangedCredentialFailsUntilTheBoundOneIsBack) {
  Credential first;
  Credential second;
  put_json(registry2(Json{{"ops", managed_entry(first, bot.server.bot_id())}}));
  bot.client.bind_profile(profiles::get_profile("ops"));
  EXPECT_EQ(get_me(), "ok");

  put_json(registry2(Json{{"ops", managed_entry(second, bot.server.bot_id())}}));
  EXPECT_EQ(get_me(), "unavailable: Bot profile 'ops' has another credential now. Restart its bridge.");
  // The poll fails the same way, before anything is sent.
  EXPECT_EQ(error_of<bot_credentials::CredentialError>([&] { bot.client.get_updates(); }),
            "Bot profile 'ops' has another credential now. Restart its bridge.");
  EXPECT_EQ(bot.server.count("getUpdates"), 0u);

  // The stored reference with its members in another order is the same one.
  Json entry = managed_entry(first, bot.server.bot_id());
  Json reordered = Json::object();
  for (auto it = first.reference.rbegin(); it != first.reference.rend(); ++it) reordered[it.key()] = it.value();
  entry["credential"] = reordered;
  put_json(registry2(Json{{"ops", entry}}));
  EXPECT_EQ(get_me(), "ok");
  EXPECT_EQ(bot.server.count("getMe"), 2u);
}

TEST_F(BindingTest, ARemovedProfileFailsWithTheRegistrysError) {
  bot.client.bind_profile(profiles::upsert_profile("ops", {.bot_id = bot.server.bot_id()}));
  profiles::remove_profile("ops");
  EXPECT_EQ(error_of<profiles::ProfileError>([&] { bot.client.get_me(); }), "no profile 'ops'.");
  EXPECT_EQ(bot.server.count(), 0u);
  EXPECT_EQ(bot.client.connect_count(), 0);
}

TEST_F(BindingTest, ARetiredClientAndItsWorkersSendNothingAgain) {
  auto worker = bot.client.download_worker();
  EXPECT_EQ(get_me(), "ok");
  EXPECT_EQ(worker->get_me().value("id", 0LL), bot.server.bot_id());
  EXPECT_EQ(bot.client.connect_count(), 1);

  bot.client.retire();
  bot.client.retire();  // changes nothing
  EXPECT_EQ(get_me(), "unavailable: This Telegram client was retired.");
  EXPECT_EQ(error_of<bot_credentials::CredentialError>([&] { worker->get_me(); }),
            "This Telegram client was retired.");
  EXPECT_EQ(bot.server.count("getMe"), 2u);
  EXPECT_EQ(bot.client.connect_count(), 1);
  // A credential error is no Bot API failure.
  try {
    bot.client.get_me();
  } catch (const TelegramError&) {
    ADD_FAILURE() << "a retired client failed as a Bot API failure";
  } catch (const bot_credentials::CredentialError& e) {
    EXPECT_EQ(e.code(), "unavailable");
  }
  // Accessors keep working.
  EXPECT_EQ(bot.client.bot_id(), bot.server.bot_id());
  EXPECT_TRUE(bot.client.is_local());
  EXPECT_EQ(bot.client._method_url("getMe"), bot.server.method_url("getMe"));
}

TEST_F(BindingTest, AWorkerFollowsItsParentsBinding) {
  bot.client.bind_profile(profiles::upsert_profile("ops", {.bot_id = bot.server.bot_id()}));
  auto worker = bot.client.download_worker();
  EXPECT_EQ(worker->token(), bot.client.token());
  EXPECT_EQ(worker->timeout(), bot.client.timeout());
  EXPECT_EQ(worker->api_base(), bot.client.api_base());
  EXPECT_EQ(worker->connect_count(), 0);
  EXPECT_NO_THROW(worker->get_me());
  profiles::set_enabled("ops", false);
  EXPECT_EQ(error_of<bot_credentials::CredentialError>([&] { worker->get_me(); }),
            "Bot profile 'ops' is disabled.");
}

}  // namespace
}  // namespace vardeko::telegram
