#include "vardeko/channels/telegram/ingress.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "testing/fake_clock.hpp"
#include "testing/state_folder.hpp"
#include "testing/telegram_server.hpp"
#include "vardeko/bot_api_server.hpp"
#include "vardeko/credential_upgrade_service.hpp"
#include "vardeko/photo_batches/errors.hpp"
#include "vardeko/poll_conflict.hpp"
#include "vardeko/pollstats.hpp"
#include "vardeko/state/core.hpp"
#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/errors.hpp"
#include "vardeko/telegram/updates.hpp"

namespace vardeko::channels::telegram {
namespace {

using Json = nlohmann::ordered_json;
using Lines = std::vector<std::string>;
using testing_support::FakeClock;
using testing_support::TelegramReply;
using testing_support::TelegramServer;
using vardeko::telegram::Update;

Update text_update(long long id, std::string text = "hi", long long chat = 42) {
  return *vardeko::telegram::_parse_update(Json{
      {"update_id", id},
      {"message", {{"message_id", id * 10}, {"chat", {{"id", chat}, {"type", "private"}}},
                   {"from", {{"id", chat}, {"is_bot", false}}}, {"text", text}}}});
}

// A bot polling the loopback server as its local Bot API server, in a
// private state folder, with every wait on a fake clock.
class Ingress : public ::testing::Test {
 public:
  Ingress() {
    poll_conflict::reset_all_streaks();
    pollstats::reset();
    save_profile([](profiles::Profile&) {});
  }
  ~Ingress() override {
    poll_conflict::reset_all_streaks();
    pollstats::reset();
  }

  testing_support::StateFolder folder{"ingress", {{"VARDEKO_POLL_TIMEOUT", "1"}}};
  TelegramServer server;
  FakeClock clock;
  std::shared_ptr<vardeko::telegram::TelegramClient> client = std::make_shared<vardeko::telegram::TelegramClient>(
      server.token(), vardeko::telegram::TelegramClientOptions{.api_base = server.base_url(), .clock = &clock});
  Lines lines;
  std::vector<std::string> events;  // callbacks and dispatches in order
  std::vector<std::pair<double, double>> jitter_bounds;

  void save_profile(const std::function<void(profiles::Profile&)>& change) {
    profiles::Profile p = profiles::_default_profile();
    p.api_base = server.base_url();
    change(p);
    profiles::write_registry({{"default", p}});
  }

  IngressOptions options() {
    return IngressOptions{
        .log = [this](const std::string& line) { lines.push_back(line); },
        .begin_batch = [this] { events.push_back("begin"); },
        .end_batch = [this] { events.push_back("end"); },
        .on_start = [this] { events.push_back("start"); },
        .on_interrupt = [this] { events.push_back("interrupt"); },
        .monotonic = [this] { return clock.monotonic(); },
        .sleep = [this](double s) { clock.sleep(s); },
        .uniform =
            [this](double low, double high) {
              jitter_bounds.emplace_back(low, high);
              return (low + high) / 2;
            },
    };
  }

  // Records each message; answers "answered" and moves the clock on 0.25 s.
  base::Dispatch recorder(std::vector<std::string>* seen) {
    return [this, seen](const base::InboundMessage& m) {
      seen->push_back(m.delivery_id + ":" + m.text.value_or(""));
      events.push_back("dispatch " + m.delivery_id + " stored " +
                       std::to_string(state::read_offset("default").value_or(-1)));
      clock.advance(0.25);
      return std::string("answered");
    };
  }

  std::optional<long long> stored() const { return state::read_offset("default"); }
};

// --- One batch ------------------------------------------------------------------

TEST_F(Ingress, BatchWritesEachOffsetRightAfterItsDispatch) {
  TelegramPollingIngress ingress(client, options());
  state::write_offset(41, "default");
  std::vector<std::string> seen;
  const double poll_start = clock.monotonic() - 1.5;
  EXPECT_EQ(ingress._run_received_batch(recorder(&seen), 41, {text_update(42, "a"), text_update(43, "b")},
                                        poll_start),
            2);
  EXPECT_EQ(seen, (std::vector<std::string>{"42:a", "43:b"}));
  EXPECT_EQ(events, (std::vector<std::string>{"begin", "dispatch 42 stored 41", "dispatch 43 stored 42", "end"}));
  EXPECT_EQ(stored(), 43);
  EXPECT_EQ(lines, (Lines{"default poll returned 2 update(s) in 1.50s", "default update 42: answered (0.25s)",
                          "default update 43: answered (0.25s)"}));
}

TEST_F(Ingress, EmptyBatchStillBracketsAndClearsTheConflictRecord) {
  TelegramPollingIngress ingress(client, options());
  poll_conflict::record("default");
  poll_conflict::record("default");
  ASSERT_EQ(poll_conflict::_load(), std::set<std::string>{"default"});
  std::vector<std::string> seen;
  EXPECT_EQ(ingress._run_received_batch(recorder(&seen), std::nullopt, {}, clock.monotonic()), 0);
  EXPECT_EQ(events, (std::vector<std::string>{"begin", "end"}));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(poll_conflict::_load(), std::set<std::string>{});
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(Ingress, AFailingUpdateIsLoggedAndStillAcknowledged) {
  TelegramPollingIngress ingress(client, options());
  auto dispatch = [&](const base::InboundMessage& m) -> std::string {
    if (m.delivery_id == "7") throw base::ChannelPolicyError("Invalid Telegram address");
    if (m.delivery_id == "8") return "dropped:non-text";
    return "answered";
  };
  Update sticker = *vardeko::telegram::_parse_update(
      Json{{"update_id", 8},
           {"message", {{"chat", {{"id", 42}, {"type", "private"}}}, {"sticker", {{"file_id", "s"}}}}}});
  EXPECT_EQ(ingress._run_received_batch(dispatch, std::nullopt, {text_update(7), sticker, text_update(9)},
                                        clock.monotonic()),
            3);
  EXPECT_EQ(lines, (Lines{"default poll returned 3 update(s) in 0.00s",
                          "default handle_update failed for 7: Invalid Telegram address",
                          "default update 7: error:ChannelPolicyError (0.00s)",
                          "default update 8: dropped:non-text (0.00s)",
                          "default unsupported message payload fields: sticker",
                          "default update 9: answered (0.00s)"}));
  EXPECT_EQ(stored(), 9);
}

TEST_F(Ingress, DurableAdmissionFailureEndsTheBatchBeforeItsOffset) {
  TelegramPollingIngress ingress(client, options());
  std::vector<std::string> seen;
  auto dispatch = [&](const base::InboundMessage& m) -> std::string {
    seen.push_back(m.delivery_id);
    if (m.delivery_id == "12") throw photo_batches::DurableAdmissionError("album metadata not saved");
    return "answered";
  };
  EXPECT_THROW(ingress._run_received_batch(dispatch, 10, {text_update(11), text_update(12), text_update(13)},
                                           clock.monotonic()),
               photo_batches::DurableAdmissionError);
  EXPECT_EQ(seen, (std::vector<std::string>{"11", "12"}));
  EXPECT_EQ(stored(), 11);
  EXPECT_EQ(events, (std::vector<std::string>{"begin", "end"}));
  EXPECT_EQ(lines.back(), "default update 11: answered (0.00s)");
}

TEST_F(Ingress, AfterOffsetCanEndTheBatchAndInterruptsPassThrough) {
  auto o = options();
  int asked = 0;
  o.after_offset = [&] { return ++asked == 1; };
  TelegramPollingIngress ingress(client, o);
  std::vector<std::string> seen;
  EXPECT_EQ(ingress._run_received_batch(recorder(&seen), std::nullopt,
                                        {text_update(1), text_update(2), text_update(3)}, clock.monotonic()),
            1);
  EXPECT_EQ(seen, (std::vector<std::string>{"1:hi"}));
  EXPECT_EQ(stored(), 1);
  EXPECT_EQ(lines.size(), 2u);  // the poll line and update 1 only

  events.clear();
  auto interrupt = [](const base::InboundMessage&) -> std::string { throw Interrupted(); };
  EXPECT_THROW(ingress._run_received_batch(interrupt, 1, {text_update(2)}, clock.monotonic()), Interrupted);
  EXPECT_EQ(stored(), 1);
  EXPECT_EQ(events, (std::vector<std::string>{"begin", "end"}));
}

// --- Poll cycles against the loopback server -------------------------------------

TEST_F(Ingress, CyclePollsFromTheStoredOffset) {
  TelegramPollingIngress ingress(client, options());
  server.push_text(42, "first");
  server.push_text(42, "second");
  std::vector<std::string> seen;
  EXPECT_EQ(ingress.run_once(recorder(&seen)), 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"1:first", "2:second"}));
  EXPECT_EQ(stored(), 2);
  server.push_text(42, "third");
  EXPECT_EQ(ingress.run_once(recorder(&seen)), 1);
  auto polls = server.calls("getUpdates");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].field("offset"), std::nullopt);
  EXPECT_EQ(polls[1].field("offset"), "3");
  EXPECT_EQ(polls[1].field("timeout"), "1");
  // Registration with discovery fails here (the profile keeps no saved
  // token) and is tried at every cycle.
  EXPECT_EQ(lines, (Lines{"default user discovery unavailable", "default poll returned 2 update(s) in 0.00s",
                          "default update 1: answered (0.25s)", "default update 2: answered (0.25s)",
                          "default user discovery unavailable", "default poll returned 1 update(s) in 0.00s",
                          "default update 3: answered (0.25s)"}));
  EXPECT_FALSE(ingress.discovery_registered());
  ASSERT_TRUE(ingress.credential_binding());
}

TEST_F(Ingress, CredentialGateEndsTheLoopNamingTheCause) {
  struct Row {
    const char* name;
    std::function<void(Ingress&)> change;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"disabled", [](Ingress& t) { t.save_profile([](profiles::Profile& p) { p.enabled = false; }); },
       "Bot profile 'default' was disabled; its polling stops."},
      {"new generation",
       [](Ingress& t) {
         t.save_profile([](profiles::Profile& p) { p.generation = std::string(32, 'a'); });
       },
       "The bot credential of profile 'default' changed since polling started; its polling stops."},
      {"removed",
       [](Ingress&) {
         profiles::Profile other = profiles::_default_profile();
         other.slug = "work";
         other.label = "Work";
         other.token_account = profiles::token_account("work");
         profiles::write_registry({{"work", other}});
       },
       "Bot profile 'default' was removed; its polling stops."},
  };
  for (const auto& row : rows) {
    save_profile([](profiles::Profile&) {});
    TelegramPollingIngress ingress(client, options());
    server.push_text(42, "x");
    std::vector<std::string> seen;
    ingress.run_once(recorder(&seen));
    const auto polls = server.count("getUpdates");
    row.change(*this);
    try {
      ingress.run_forever(recorder(&seen));
      ADD_FAILURE() << row.name << ": the loop did not end";
    } catch (const bot_credentials::CredentialError& e) {
      EXPECT_EQ(e.code(), "unavailable") << row.name;
      EXPECT_EQ(std::string(e.what()), row.message) << row.name;
    }
    EXPECT_EQ(server.count("getUpdates"), polls) << row.name << ": polled after the change";
  }
}

TEST_F(Ingress, OtherFailuresBackOffDoublingToTheCeiling) {
  auto o = options();
  int cycles = 0;
  o.cycle = [&]() -> long long {
    ++cycles;
    if (cycles <= 7 || cycles == 9) throw ValueError("registry hiccup");
    if (cycles == 10) throw Interrupted();
    return 5;  // a good cycle
  };
  TelegramPollingIngress ingress(client, o);
  ingress.run_forever([](const base::InboundMessage&) { return std::string(); });
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{2, 4, 8, 16, 32, 60, 60, 2}));
  EXPECT_EQ(lines.front(), "default bridge starting (poll_timeout=1s, socket_timeout=4s)");
  EXPECT_EQ(lines[1], "default cycle error: ValueError: registry hiccup; backing off 2s");
  EXPECT_EQ(lines[6], "default cycle error: ValueError: registry hiccup; backing off 60s");
  EXPECT_EQ(lines[8], "default cycle error: ValueError: registry hiccup; backing off 2s");
  EXPECT_EQ(lines.back(), "default bridge stopping (interrupt)");
  EXPECT_EQ(lines.size(), 10u);
  EXPECT_EQ(events, (std::vector<std::string>{"start", "interrupt"}));
  EXPECT_EQ(server.count("getUpdates"), 0u);  // the cycle callback replaced run_once
}

TEST_F(Ingress, TransientFailuresBlipOncePerStreakWithJitter) {
  auto o = options();
  int cycles = 0;
  o.cycle = [&]() -> long long {
    ++cycles;
    clock.advance(0.5);
    if (cycles <= 3 || cycles == 5 || cycles == 7)
      throw vardeko::telegram::TransientTelegramError("getUpdates transport error: timed out");
    if (cycles == 6) throw ValueError("boom");
    if (cycles == 8) throw Interrupted();
    return 0;
  };
  o.stagger_s = 1.5;
  TelegramPollingIngress ingress(client, o);
  ingress.run_forever([](const base::InboundMessage&) { return std::string(); });
  const std::string blip = "default poll blip after 0.50s: getUpdates transport error: timed out (transient; "
                           "retrying quietly)";
  EXPECT_EQ(lines, (Lines{"default bridge starting (poll_timeout=1s, socket_timeout=4s)", blip, blip,
                          "default cycle error: ValueError: boom; backing off 2s", blip,
                          "default bridge stopping (interrupt)"}));
  // The stagger first, then a nap of 1 s plus half the jitter per blip; the
  // blip between left the back-off where it was.
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.5, 1.75, 1.75, 1.75, 1.75, 2, 1.75}));
  EXPECT_EQ(jitter_bounds.front(), (std::pair<double, double>{0.0, 1.5}));
}

TEST_F(Ingress, ANegativeStaggerWaitsNothing) {
  auto o = options();
  o.stagger_s = -5;
  o.cycle = []() -> long long { throw Interrupted(); };
  TelegramPollingIngress ingress(client, o);
  EXPECT_EQ(ingress.stagger_s(), 0.0);
  ingress.run_forever([](const base::InboundMessage&) { return std::string(); });
  EXPECT_EQ(clock.sleeps(), std::vector<double>{});
  EXPECT_EQ(lines.front(), "default bridge starting (poll_timeout=1s, socket_timeout=4s)");
}

TEST_F(Ingress, ServerFailuresThroughTheRealClient) {
  // A 502 and a closed connection are blips; a conflict is a cycle error,
  // announced once from the second in a row; a good poll clears it.
  server.script("getUpdates", TelegramReply::http(502, "Bad Gateway"));
  server.script("getUpdates", TelegramReply::closed());
  for (int i = 0; i < 3; ++i)
    server.script("getUpdates", TelegramReply::error(409, "Conflict: terminated by other getUpdates request; make "
                                                          "sure that only one bot instance is running"));
  server.push_text(42, "after all");
  std::vector<std::string> seen;
  auto dispatch = [&](const base::InboundMessage& m) -> std::string {
    seen.push_back(m.text.value_or(""));
    throw Interrupted();
  };
  TelegramPollingIngress ingress(client, options());
  ingress.run_forever(dispatch);
  EXPECT_EQ(seen, (std::vector<std::string>{"after all"}));
  EXPECT_EQ(events, (std::vector<std::string>{"start", "begin", "end", "interrupt"}));
  EXPECT_EQ(server.count("getUpdates"), 6u);
  Lines blips, conflicts, errors;
  for (const auto& line : lines) {
    if (line.find(" poll blip after ") != std::string::npos) blips.push_back(line);
    if (line.find(" getUpdates conflict: ") != std::string::npos) conflicts.push_back(line);
    if (line.find(" cycle error: ") != std::string::npos) errors.push_back(line);
  }
  EXPECT_EQ(blips.size(), 1u);  // two transient failures in a row, one line
  EXPECT_EQ(conflicts, (Lines{"default getUpdates conflict: this bot is already in use by another consumer. Create a "
                              "new bot with @BotFather for this Mac user."}));
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "default cycle error: TelegramError: getUpdates failed: Conflict: terminated by other "
                       "getUpdates request; make sure that only one bot instance is running; backing off 2s");
  EXPECT_TRUE(errors[2].ends_with("; backing off 8s")) << errors[2];
  // Interrupted during the batch: the update's offset was not written, and
  // the good poll cleared the conflict record.
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(poll_conflict::_load(), std::set<std::string>{});
  EXPECT_EQ(lines.back(), "default bridge stopping (interrupt)");
}

TEST_F(Ingress, HoldsWithoutPollingWhilePaused) {
  std::filesystem::create_directories(bot_api_server::control_dir());
  testing_support::write_file(bot_api_server::control_dir() / "default.pause", "pause\n");
  auto o = options();
  int naps = 0;
  o.sleep = [&](double s) {
    clock.sleep(s);
    EXPECT_TRUE(std::filesystem::exists(bot_api_server::control_dir() / "default.acked"));
    if (++naps == 3) std::filesystem::remove(bot_api_server::control_dir() / "default.pause");
  };
  o.cycle = [&]() -> long long {
    EXPECT_FALSE(std::filesystem::exists(bot_api_server::control_dir() / "default.acked"));
    throw Interrupted();
  };
  TelegramPollingIngress ingress(client, o);
  ingress.run_forever([](const base::InboundMessage&) { return std::string(); });
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.2, 0.2, 0.2}));
}

TEST_F(Ingress, AnIdleBotAcknowledgesTheUpgradeDrainWhileHeld) {
  std::filesystem::create_directories(bot_api_server::control_dir());
  testing_support::write_file(bot_api_server::control_dir() / "default.pause", "credential-upgrade:n1\n");
  const auto receipt = credential_upgrade_service::_drain_receipt_path("default");
  credential_upgrade_service::_private_write(
      credential_upgrade_service::_path(),
      Json{{"version", 1}, {"uid", static_cast<long long>(::getuid())},
           {"state_dir", std::filesystem::canonical(folder.state).string()}, {"phase", "draining"},
           {"candidate_path", "/opt/candidate"}, {"candidate_digest", std::string(64, 'b')},
           {"drain_nonce", "n1"}, {"paused_profiles", Json::array({"default"})}}
          .dump());
  bool idle = false;
  auto o = options();
  o.drain_idle = [&] { return idle; };
  TelegramPollingIngress ingress(client, o);
  EXPECT_TRUE(ingress._hold_for_local_switch());
  EXPECT_FALSE(std::filesystem::exists(receipt)) << "work still in flight";
  idle = true;
  EXPECT_TRUE(ingress._hold_for_local_switch());
  EXPECT_NE(folder.read(receipt).find("\"nonce\": \"n1\""), std::string::npos);
  EXPECT_EQ(server.count("getUpdates"), 0u);
}

TEST_F(Ingress, APauseAskedDuringABatchIsAcknowledgedWhileItRuns) {
  TelegramPollingIngress ingress(client, options());
  const auto pause = bot_api_server::control_dir() / "default.pause";
  const auto acked = bot_api_server::control_dir() / "default.acked";
  server.push_text(42, "long job");
  bool acknowledged = false;
  auto dispatch = [&](const base::InboundMessage&) {
    testing_support::write_file(pause, "pause\n");
    acknowledged = testing_support::wait_until([&] { return std::filesystem::exists(acked); });
    return std::string("answered");
  };
  EXPECT_EQ(ingress.run_once(dispatch), 1);
  EXPECT_TRUE(acknowledged);
  // The next cycle holds instead of polling.
  EXPECT_TRUE(ingress._hold_for_local_switch());
  std::filesystem::remove(pause);
  EXPECT_FALSE(ingress._hold_for_local_switch());
  EXPECT_FALSE(std::filesystem::exists(acked));
}

TEST_F(Ingress, EachPollingCycleRepointsTheClientAtTheProfilesBase) {
  TelegramPollingIngress ingress(client, options());
  EXPECT_EQ(client->get_me()["id"], server.bot_id());
  const long long connects = client->connect_count();
  EXPECT_FALSE(ingress._hold_for_local_switch());
  client->get_me();
  EXPECT_EQ(client->connect_count(), connects) << "an unchanged base keeps the connection";

  TelegramServer moved;
  save_profile([&](profiles::Profile& p) { p.api_base = moved.base_url(); });
  EXPECT_FALSE(ingress._hold_for_local_switch());
  EXPECT_EQ(client->api_base(), moved.base_url());
  client->get_me();
  EXPECT_EQ(moved.count("getMe"), 1u);

  profiles::write_registry({});  // the profile is gone: the client stays where it is
  EXPECT_FALSE(ingress._hold_for_local_switch());
  EXPECT_EQ(client->api_base(), moved.base_url());
}

TEST_F(Ingress, ConstructionDefaults) {
  EXPECT_THROW(TelegramPollingIngress(client, IngressOptions{}), ValueError);
  TelegramPollingIngress ingress(client, {.log = [](const std::string&) {}, .stagger_s = 1.5});
  EXPECT_EQ(ingress.profile(), "default");
  EXPECT_EQ(ingress.stagger_s(), 1.5);
  EXPECT_FALSE(ingress.discovery_registered());
  EXPECT_EQ(ingress.discovery_generation(), std::nullopt);
  EXPECT_EQ(ingress.credential_binding(), std::nullopt);
  EXPECT_EQ(_error_type_name(vardeko::telegram::TransientTelegramError("x")), "TransientTelegramError");
  EXPECT_EQ(_error_type_name(profiles::ProfileError("x")), "ProfileError");
  try {
    vardeko::telegram::_throw_with_cause<vardeko::telegram::TransientTelegramError>("x");
  } catch (const std::exception& e) {
    EXPECT_EQ(_error_type_name(e), "TransientTelegramError");
  }
}

}  // namespace
}  // namespace vardeko::channels::telegram
