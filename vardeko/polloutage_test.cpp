#include "vardeko/polloutage.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "testing/telegram_server.hpp"
#include "vardeko/access/store.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/bot_credentials/test_support.hpp"
#include "vardeko/keychain.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::polloutage {
namespace {

using Lines = std::vector<std::string>;
using Json = nlohmann::ordered_json;

// The watch and its alert gate, with a deliverer that only counts.
class PollOutage : public ::testing::Test {
 protected:
  explicit PollOutage(platform::env::Environment env = {}) : folder("outage", std::move(env)) {
    reset();
    configure({"a", "b"});
  }
  ~PollOutage() override { reset(); }
  testing_support::StateFolder folder;
  int delivered = 0;
  std::string outcome = "sent";
  Lines logged;
  FailOptions options(bool with_log = false) {
    FailOptions o{.deliver = [this] {
      ++delivered;
      if (outcome == "unrecorded") {
        _note_not_remembered();
        return std::string("sent");
      }
      return outcome;
    }};
    if (with_log) o.log = [this](const std::string& line) { logged.push_back(line); };
    return o;
  }
};

TEST_F(PollOutage, AlertsOnceEveryBotHasFailedLongEnough) {
  EXPECT_EQ(mark_fail("a", 10, options()), Lines{});
  EXPECT_EQ(mark_fail("b", 50, options()), Lines{});
  EXPECT_EQ(mark_fail("a", 349, options()), Lines{});  // all failing only since 50
  EXPECT_EQ(delivered, 0);
  EXPECT_EQ(mark_fail("a", 350, options()), Lines{"poll: all bots failing"});  // exactly 300 s
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(mark_fail("b", 400, options()), Lines{});
  // A recovery does not reopen the gate before the repeat interval.
  mark_ok("b", 500);
  EXPECT_EQ(mark_fail("b", 510, options()), Lines{});
  EXPECT_EQ(mark_fail("a", 900, options()), Lines{});
  EXPECT_EQ(mark_fail("a", 3949, options()), Lines{});
  EXPECT_EQ(mark_fail("a", 3950, options(true)), Lines{});  // exactly 3600 s after the alert
  EXPECT_EQ(logged, Lines{"poll: all bots failing"});
  EXPECT_EQ(delivered, 2);
}

TEST_F(PollOutage, TheOutcomeOfTheDeliveryAddsItsLine) {
  configure({"a"});
  mark_fail("a", 0, options());
  outcome = "failed";
  EXPECT_EQ(mark_fail("a", 300, options()), (Lines{"poll: all bots failing", "poll: outage alert failed"}));
  outcome = "unrecorded";
  EXPECT_EQ(mark_fail("a", 3900, options(true)), Lines{"poll: outage alert was not remembered"});
  EXPECT_EQ(logged, Lines{"poll: all bots failing"});
  outcome = "skipped";
  EXPECT_EQ(mark_fail("a", 7500, options()), Lines{"poll: all bots failing"});
  EXPECT_EQ(delivered, 3);
}

TEST_F(PollOutage, WatchedBotsThatNeverFailHoldTheAlertOff) {
  mark_fail("a", 0, options());
  EXPECT_EQ(mark_fail("a", 10000, options()), Lines{}) << "b never failed";
  EXPECT_EQ(mark_fail("x", 10000, options()), Lines{}) << "not watched";
  mark_ok("x", 10000);
  // Adding a bot holds the alert off until it fails too.
  mark_fail("b", 100, options());
  configure({"a", "b", "c"});
  EXPECT_EQ(mark_fail("a", 10000, options()), Lines{});
  // Dropping the bot that failed last makes the outage count from earlier.
  mark_fail("c", 9900, options());
  EXPECT_EQ(mark_fail("a", 10000, options()), Lines{});
  configure({"a", "b"});
  EXPECT_EQ(mark_fail("a", 10000, options()), Lines{"poll: all bots failing"});
  configure({});
  EXPECT_EQ(mark_fail("a", 20000, options()), Lines{});
  EXPECT_EQ(delivered, 1);
}

TEST_F(PollOutage, ALogThatFailsStillCountsTheAlertAsRaised) {
  configure({"a"});
  mark_fail("a", 0, options());
  FailOptions failing = options();
  failing.log = [](const std::string&) { throw std::runtime_error("log down"); };
  EXPECT_THROW(mark_fail("a", 300, failing), std::runtime_error);
  EXPECT_EQ(delivered, 0);
  EXPECT_EQ(mark_fail("a", 301, options()), Lines{});
}

class PollOutageSettings : public PollOutage {
 protected:
  PollOutageSettings()
      : PollOutage({{"VARDEKO_OUTAGE_SECONDS", "60"}, {"VARDEKO_OUTAGE_REPEAT_SECONDS", "120"}}) {}
};

TEST_F(PollOutageSettings, TheThresholdsComeFromTheEnvironment) {
  configure({"a"});
  mark_fail("a", 0, options());
  EXPECT_EQ(mark_fail("a", 59, options()), Lines{});
  EXPECT_EQ(mark_fail("a", 60, options()), Lines{"poll: all bots failing"});
  EXPECT_EQ(mark_fail("a", 179, options()), Lines{});
  EXPECT_EQ(mark_fail("a", 180, options()), Lines{"poll: all bots failing"});
}

TEST_F(PollOutage, TheAlertsProfileComesFromTheSendProfileFileAlone) {
  EXPECT_EQ(configured_alerts_profile(), std::nullopt);
  EXPECT_EQ(deliver(), "skipped");
  for (const char* text : {"", "  \n", "Not A Slug", "9lives", "a b"}) {
    testing_support::write_file(folder / "send-profile", text);
    EXPECT_EQ(configured_alerts_profile(), std::nullopt) << text;
    EXPECT_EQ(deliver(), "skipped") << text;
  }
  testing_support::write_file(folder / "send-profile", "  alerts\n");
  EXPECT_EQ(configured_alerts_profile(), "alerts");
  testing_support::write_file(folder / "send-profile", "\xC2\xA0work-2\t");
  EXPECT_EQ(configured_alerts_profile(), "work-2");
  testing_support::write_file(folder / "send-profile", "al\xFFrts");
  EXPECT_THROW(configured_alerts_profile(), DecodeError);
  EXPECT_THROW(deliver(), DecodeError);
}

// --- the delivery, to a loopback Bot API server ------------------------------------

using bot_credentials::testing_vault::json;
using bot_credentials::testing_vault::VaultHome;

// A vault holding the token of the loopback server for the profiles "alerts"
// (on the server as its local Bot API base) and "default"; secrets such as
// the stored owner in private files.
class OutageDelivery : public ::testing::Test {
 protected:
  OutageDelivery() {
    reset();
    vault.env.set("VARDEKO_SECRETS_BACKEND", "file")
        .set("VARDEKO_SECRETS_DIR", (vault.tmp / "secrets").string())
        .unset("VARDEKO_OWNER_CHAT_ID")
        .unset("TELEGRAM_ALLOW_CHAT_IDS");
    vault.answer_ok("status", bot_credentials::testing_vault::unlocked_status("user-501"));
    vault.answer_ok("lookup", json{{"found", true}, {"value", server.token()}});
    alerts = profile("alerts", 4242);
    profiles::Profile fallback = profile("default", 4343);
    profiles::write_registry({{"default", fallback}, {"alerts", alerts}});
    send_profile("alerts");
    owners({{"77", "alerts"}});
  }
  ~OutageDelivery() override { reset(); }

  VaultHome vault;
  testing_support::TelegramServer server;
  profiles::Profile alerts;

  profiles::Profile profile(const std::string& slug, std::optional<long long> bot_id) {
    const std::string id = bot_credentials::new_credential_id();
    profiles::Profile p =
        bot_credentials::testing_vault::managed(slug, slug, id, bot_credentials::new_reference(id), "user-501");
    p.bot_id = bot_id;
    p.api_base = server.base_url();
    return p;
  }
  std::filesystem::path state() const { return vault.home / ".vardeko"; }
  void send_profile(const std::string& text) const { testing_support::write_file(state() / "send-profile", text); }
  // Owners of the access registry: user id -> profile.
  void owners(const std::vector<std::pair<std::string, std::string>>& entries) const {
    Json users = Json::object();
    for (const auto& [user, slug] : entries) users[user]["profiles"][slug] = {{"role", "owner"}, {"nodes", {"*"}}};
    access::_write(Json{{"telegram_access_version", 2}, {"users", users}});
  }
  std::vector<testing_support::TelegramCall> sends() const { return server.calls("sendMessage"); }
};

TEST_F(OutageDelivery, TheOwnerGetsThePlainAlertThroughTheAlertsBot) {
  reset();
  configure({"alerts", "work"});
  EXPECT_EQ(mark_fail("alerts", 0, {.deliver = deliver}), Lines{});
  EXPECT_EQ(mark_fail("work", 0, {.deliver = deliver}), Lines{});
  EXPECT_EQ(mark_fail("work", 300, {.deliver = deliver}), Lines{"poll: all bots failing"});
  const auto calls = sends();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].token, server.token());
  EXPECT_EQ(calls[0].field("chat_id"), "77");
  EXPECT_EQ(calls[0].field("text"), "Telegram connect is failing for every bot.");
  EXPECT_EQ(calls[0].field("parse_mode"), std::nullopt);
  // Repeated only after the repeat interval.
  EXPECT_EQ(mark_fail("work", 3899, {.deliver = deliver}), Lines{});
  EXPECT_EQ(mark_fail("work", 3900, {.deliver = deliver}), Lines{"poll: all bots failing"});
  EXPECT_EQ(sends().size(), 2u);
}

TEST_F(OutageDelivery, FailuresOfTheSendAreFailedAlerts) {
  server.script("sendMessage", testing_support::TelegramReply::ok(true));  // confirms no message
  EXPECT_EQ(deliver(), "failed");
  server.script("sendMessage", testing_support::TelegramReply::error(403, "Forbidden: bot was blocked by the user"));
  EXPECT_EQ(deliver(), "failed");
  server.script("sendMessage", testing_support::TelegramReply::error(502, "Bad Gateway"));
  EXPECT_EQ(deliver(), "failed");
  EXPECT_EQ(sends().size(), 3u) << "one request each, no retry";
  server.script("sendMessage", testing_support::TelegramReply::ok(Json::object()));  // not a message
  EXPECT_EQ(deliver(), "failed");

  configure({"alerts"});
  mark_fail("alerts", 0, {.deliver = deliver});
  server.script("sendMessage", testing_support::TelegramReply::ok(true));
  EXPECT_EQ(mark_fail("alerts", 300, {.deliver = deliver}),
            (Lines{"poll: all bots failing", "poll: outage alert failed"}));
}

TEST_F(OutageDelivery, TheChatMustBeOneKnownOwner) {
  owners({{"77", "alerts"}, {"78", "alerts"}});
  EXPECT_EQ(_alert_chat("alerts"), std::nullopt);
  EXPECT_EQ(deliver(), "failed");
  owners({{"79", "default"}});
  EXPECT_EQ(_alert_chat("alerts"), std::nullopt);
  EXPECT_EQ(deliver(), "failed");
  EXPECT_TRUE(sends().empty());

  // The default profile: the stored owner first, else its one registry owner.
  send_profile("default\n");
  EXPECT_EQ(_alert_chat("default"), 79);
  keychain::set_owner(555);
  EXPECT_EQ(_alert_chat("default"), 555);
  EXPECT_EQ(deliver(), "sent");
  ASSERT_EQ(sends().size(), 1u);
  EXPECT_EQ(sends()[0].field("chat_id"), "555");
  keychain::set_owner(-5);
  EXPECT_EQ(_alert_chat("default"), 79);
  keychain::set_owner(0);
  EXPECT_EQ(_alert_chat("default"), 79);
  EXPECT_EQ(_alert_chat("alerts"), std::nullopt) << "the stored owner is the default profile's alone";
}

TEST_F(OutageDelivery, LookupFailuresAreFailedAlerts) {
  send_profile("missing");
  EXPECT_EQ(deliver(), "failed") << "no such profile";
  send_profile("alerts");
  vault.answer_ok("status", json{{"protocol_version", 1},
                                 {"state", "locked"},
                                 {"context", "user-501"},
                                 {"capabilities", json::array()}});
  EXPECT_EQ(deliver(), "failed");
  EXPECT_TRUE(sends().empty());
}

TEST_F(OutageDelivery, AnAlertThatCannotBeRememberedIsStillSent) {
  alerts.bot_id = std::nullopt;
  profiles::write_registry({{"default", profiles::_default_profile()}, {"alerts", alerts}});
  configure({"alerts"});
  mark_fail("alerts", 0, {.deliver = deliver});
  Lines logged;
  EXPECT_EQ(mark_fail("alerts", 300,
                      {.deliver = deliver, .log = [&](const std::string& line) { logged.push_back(line); }}),
            Lines{"poll: outage alert was not remembered"});
  EXPECT_EQ(logged, Lines{"poll: all bots failing"});
  EXPECT_EQ(sends().size(), 1u);
}

}  // namespace
}  // namespace vardeko::polloutage
