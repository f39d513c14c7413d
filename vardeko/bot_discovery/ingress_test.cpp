#include "vardeko/bot_discovery/ingress.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "vardeko/telegram/updates.hpp"

namespace vardeko::bot_discovery {
namespace {

std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const DiscoveryError& e) {
    return e.code() + ": " + e.what();
  }
  return "no refusal";
}

vardeko::telegram::Update update(long long id, const Json& message) {
  return *vardeko::telegram::_parse_update(Json{{"update_id", id}, {"message", message}});
}

Json private_message(long long sender, long long date, const Json& from_extra = Json::object()) {
  Json from{{"id", sender}, {"is_bot", false}, {"first_name", "Ann"}};
  from.update(from_extra);
  return Json{{"message_id", 1}, {"date", date}, {"from", from}, {"chat", {{"id", sender}, {"type", "private"}}},
              {"text", "hi"}};
}

class Discovery : public ::testing::Test {
 protected:
  Discovery() {
    profiles::Profile p = profiles::_default_profile();
    p.bot_id = 4242;
    profiles::write_registry({{"default", p}});
  }
  testing_support::StateFolder folder{"discovery"};
  std::filesystem::path runtime_file() const { return folder / "bot-discovery/default-runtime.json"; }
  std::filesystem::path session_file() const { return folder / "bot-discovery/default-session.json"; }
  Json runtime() const { return Json::parse(folder.read(runtime_file())); }
  Json session() const { return Json::parse(folder.read(session_file())); }
  void put_session(const Json& s) const { testing_support::write_file(session_file(), s.dump()); }
  long long now() const { return static_cast<long long>(_now()); }
};

TEST_F(Discovery, RegistrationWritesAFreshRuntimeRecord) {
  put_session({{"session_id", "s1"}, {"state", "waiting"}, {"expires_at", now() + 600}, {"generation", "old"}});
  std::string generation = register_ingress("default", {.bot_id = 4242});
  EXPECT_EQ(generation.size(), 32u);
  Json r = runtime();
  std::vector<std::string> keys;
  for (const auto& [key, value] : r.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"contract_version", "user_controls_version", "generation", "pid",
                                            "heartbeat", "status", "offset", "identity", "listen_seconds"}));
  EXPECT_EQ(r["generation"], generation);
  EXPECT_EQ(r["status"], "healthy");
  EXPECT_TRUE(r["offset"].is_null());
  EXPECT_EQ(r["identity"]["bot_id"], 4242);
  EXPECT_EQ(_healthy(r), "healthy");
  EXPECT_EQ(session()["state"], "invalidated");
  EXPECT_EQ(session()["candidates"], Json::array());
  struct stat st{};
  ASSERT_EQ(::stat(runtime_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(register_ingress("default"), generation);
}

TEST_F(Discovery, RegistrationRefusesAnotherBot) {
  const std::string changed = "unavailable: The bot changed. Update or restart its Telegram bridge.";
  EXPECT_EQ(refusal([] { register_ingress("default", {.bot_id = 4243}); }), changed);
  EXPECT_EQ(refusal([] { register_ingress("default", {.bot_id = 0}); }), changed);
  for (std::string token : {":abc", "x1:abc", "0:abc", "\xD9\xA1:abc"})
    EXPECT_EQ(refusal([&] { register_ingress("default", {.token = token}); }), changed) << token;
  EXPECT_EQ(refusal([] { register_ingress("default", {.bot_id = 4242, .token = "4243:abc"}); }), changed);
  // The saved token is read before the bot ids are compared: here it cannot
  // be read at all.
  for (std::string token : {"4242:abc", "4243:abc"})
    EXPECT_EQ(refusal([&] { register_ingress("default", {.token = token}); }),
              "missing: The saved bot token is missing. Repair this profile's credential.");
  EXPECT_EQ(refusal([] { register_ingress("nobody"); }), "invalid_profile: This bot profile is not available.");
  profiles::Profile p = profiles::get_profile("default");
  p.enabled = false;
  profiles::write_registry({{"default", p}});
  EXPECT_EQ(refusal([] { register_ingress("default"); }), changed);
  EXPECT_FALSE(std::filesystem::exists(runtime_file()));
}

TEST_F(Discovery, HeartbeatsOfTheCurrentGenerationOnly) {
  std::string generation = register_ingress("default");
  heartbeat("default", generation, {.offset = 5});
  heartbeat("default", generation, {.offset = 3, .status = "conflict"});
  EXPECT_EQ(runtime()["offset"], 5);
  EXPECT_EQ(runtime()["status"], "conflict");
  EXPECT_EQ(_healthy(runtime()), "conflict");
  heartbeat("default", generation, {.status = "offline"});
  EXPECT_EQ(runtime()["offset"], 5);
  std::string before = folder.read(runtime_file());
  heartbeat("default", "someone-else", {.offset = 99});
  EXPECT_EQ(folder.read(runtime_file()), before);
}

TEST_F(Discovery, HeartbeatActivatesExpiresAndInvalidatesSessions) {
  std::string generation = register_ingress("default");
  put_session({{"session_id", "s1"}, {"state", "waiting"}, {"expires_at", now() + 600},
               {"generation", generation}, {"activated_at", nullptr}, {"candidates", Json::array()}});
  heartbeat("default", generation, {.offset = 7, .status = "offline", .activate = true});
  EXPECT_TRUE(session()["activated_at"].is_null());
  heartbeat("default", generation, {.activate = true});
  EXPECT_TRUE(session()["activated_at"].is_number());
  EXPECT_EQ(session()["boundary"], 7);
  double activated = session()["activated_at"];
  heartbeat("default", generation, {.offset = 9, .activate = true});
  EXPECT_EQ(session()["activated_at"], activated);
  EXPECT_EQ(session()["boundary"], 7);

  put_session({{"session_id", "s2"}, {"state", "detected"}, {"expires_at", now() + 600}, {"generation", "other"}});
  heartbeat("default", generation);
  EXPECT_EQ(session(), (Json{{"session_id", "s2"}, {"state", "invalidated"}, {"expires_at", now() + 600},
                             {"candidates", Json::array()}, {"overflow", false}}));
  put_session({{"session_id", "s3"}, {"state", "waiting"}, {"expires_at", now() - 1}, {"generation", generation}});
  heartbeat("default", generation, {.activate = true});
  EXPECT_EQ(session()["state"], "expired");
}

TEST_F(Discovery, PendingUpdatesKeepTheLatestMessageOfTwentyPrivateChats) {
  std::string generation = register_ingress("default");
  record_pending_update("default", update(1, private_message(500, now())), std::string("stale"));
  EXPECT_FALSE(runtime().contains("pending_updates"));
  for (long long chat = 1; chat <= 21; ++chat)
    record_pending_update("default", update(100 + chat, private_message(chat, now())), generation);
  record_pending_update("default", update(200, private_message(5, now(), {{"username", "five"}})), generation);
  // Not a person in a private chat: nothing is kept.
  record_pending_update("default", update(201, private_message(6, now(), {{"is_bot", true}})), generation);
  Json group = private_message(7, now());
  group["chat"] = {{"id", -100}, {"type", "group"}};
  record_pending_update("default", update(202, group), generation);
  Json rows = runtime()["pending_updates"];
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows.front()["update_id"], 102);  // chat 1 fell out
  EXPECT_EQ(rows.back(), (Json{{"update_id", 200},
                               {"message", {{"from", {{"id", 5}, {"is_bot", false}, {"first_name", "Ann"},
                                                      {"username", "five"}}},
                                            {"chat", {{"id", 5}, {"type", "private"}}}}}}));
}

TEST_F(Discovery, ObservingTakesPeopleWithoutAccessAsCandidates) {
  std::string generation = register_ingress("default");
  auto open_window = [&](const Json& extra) {
    Json s{{"session_id", "s1"}, {"state", "waiting"}, {"expires_at", now() + 600}, {"generation", generation},
           {"activated_at", now() - 10.5}, {"boundary", 50}, {"candidates", Json::array()}};
    s.update(extra);
    put_session(s);
  };
  open_window({{"activated_at", nullptr}});
  EXPECT_FALSE(observe_update("default", update(60, private_message(77, now())), std::nullopt, generation));
  open_window(Json::object());
  EXPECT_FALSE(observe_update("default", update(50, private_message(77, now())), std::nullopt, generation));
  EXPECT_FALSE(observe_update("default", update(60, private_message(77, now() - 11)), std::nullopt, generation));
  EXPECT_FALSE(observe_update("default", update(60, private_message(77, now() + 60)), std::nullopt, generation));
  EXPECT_FALSE(observe_update("default", update(60, private_message(77, now())), std::nullopt, std::string("x")));
  EXPECT_EQ(session()["candidates"], Json::array());

  EXPECT_TRUE(observe_update("default", update(60, private_message(77, now(), {{"last_name", "Lee"}})), std::nullopt,
                             generation));
  EXPECT_TRUE(observe_update("default", update(61, private_message(77, now())), std::nullopt, generation));
  Json s = session();
  EXPECT_EQ(s["state"], "detected");
  ASSERT_EQ(s["candidates"].size(), 1u);
  EXPECT_EQ(s["candidates"][0], (Json{{"user_id", "77"}, {"name", "Ann Lee"}, {"username", nullptr},
                                      {"event_at", s["candidates"][0]["event_at"]}}));
  open_window({{"blocked_users", Json::array({"78"})}});
  EXPECT_TRUE(observe_update("default", update(62, private_message(78, now())), std::nullopt, generation));
  EXPECT_EQ(session()["candidates"], Json::array());
}

}  // namespace
}  // namespace vardeko::bot_discovery
