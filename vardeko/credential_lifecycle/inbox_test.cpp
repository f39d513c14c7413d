// The inbox probe both ways: straight from the Bot API (a loopback server)
// when no daemon runs, from the running daemon's kept updates when one does.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/json_writer.hpp"
#include "testing/telegram_server.hpp"
#include "vardeko/bot_discovery/pending.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/credential_lifecycle/inbox.hpp"
#include "vardeko/credential_lifecycle/test_support.hpp"
#include "vardeko/lock.hpp"

namespace vardeko::credential_lifecycle {
namespace {

using namespace testing_lifecycle;
using bot_credentials::testing_vault::code_of;

struct Bench {
  Bench() {
    reference = bot_credentials::new_reference(credential_id);
    profiles::Profile p = managed("work", server.bot_id(), credential_id, reference);
    p.api_base = server.base_url();
    put_profile(p);
    vault.put(reference, server.token());
  }
  testing_support::StateFolder state{"credlife"};
  testing_support::TelegramServer server;
  MemoryVault vault;
  std::string credential_id = bot_credentials::new_credential_id();
  json reference;

  void runtime_record(pid_t pid, const json& kept) {
    const auto p = *profile("work");
    json identity{{"bot_id", *p.bot_id}, {"credential", p.credential->get()}, {"credential_id", *p.credential_id},
                  {"generation", *p.generation}, {"enabled", true}};
    json runtime{{"contract_version", 1}, {"generation", "g1"}, {"pid", pid}, {"status", "healthy"},
                 {"heartbeat", std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()},
                 {"identity", identity}, {"pending_updates", kept}};
    std::filesystem::create_directories(config::STATE_DIR() / "bot-discovery");
    platform::files::atomic_write(config::STATE_DIR() / "bot-discovery" / "work-runtime.json", platform::json::dumps(runtime));
  }
};

TEST(Inbox, WithoutADaemonReadsTheBotApiWithoutConsuming) {
  Bench b;
  b.server.push_text(55, "hello");
  b.server.push_text(56, "there");
  json first = inbox("work", {.provider = &b.vault});
  ASSERT_EQ(first["updates"].size(), 2u);
  EXPECT_EQ(first["updates"][0]["message"]["text"], "hello");
  EXPECT_EQ(first["updates"][1]["message"]["chat"]["id"], 56);
  EXPECT_EQ(inbox("work", {.provider = &b.vault}), first) << "the same updates stay pending";
  auto calls = b.server.calls("getUpdates");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].field("offset")) << "no offset: nothing is confirmed";
  EXPECT_EQ(calls[0].field("timeout"), "1");
  EXPECT_EQ(b.server.pending_updates(), 2u);
  // The probe leaves daemon.lock free for a daemon starting right after.
  lock::single_instance daemon;
}

TEST(Inbox, NothingPendingIsAnEmptyList) {
  Bench b;
  EXPECT_EQ(inbox("work", {.provider = &b.vault}), (json{{"updates", json::array()}}));
}

TEST(Inbox, WithADaemonRunningAnswersItsKeptUpdates) {
  Bench b;
  testing_support::LockHolder daemon(config::state_paths().LOCK_FILE);
  ASSERT_TRUE(daemon.locked());
  const json kept = json::array({json{{"update_id", 9},
                                      {"message", {{"from", {{"id", 55}, {"is_bot", false}, {"first_name", "Ann"}}},
                                                   {"chat", {{"id", 55}, {"type", "private"}}}}}}});
  b.runtime_record(daemon.pid(), kept);
  b.server.push_text(55, "hello");
  EXPECT_EQ(inbox("work", {.provider = &b.vault}), (json{{"updates", kept}}));
  EXPECT_EQ(b.server.count("getUpdates"), 0u) << "the daemon's bot is never polled by the probe";
  EXPECT_TRUE(b.vault.calls().empty());
}

TEST(Inbox, ADaemonThatDoesNotServeTheProfile) {
  Bench b;
  testing_support::LockHolder daemon(config::state_paths().LOCK_FILE);
  try {
    inbox("work", {.provider = &b.vault});
    ADD_FAILURE();
  } catch (const bot_discovery::DiscoveryError& e) {
    EXPECT_EQ(e.code(), "unavailable");
    EXPECT_STREQ(e.what(), "Start this saved bot profile to pair it.");
  }
}

TEST(Inbox, AnUnfinishedOperationStopsTheProbeFirst) {
  Bench b;
  json data = journal();
  const std::string id = new_id();
  data["operations"][id] = json{{"operation_id", id}, {"kind", "remove"}, {"phase", "stop_required"}, {"profile", "work"}};
  _write(data);
  testing_support::LockHolder daemon(config::state_paths().LOCK_FILE);
  EXPECT_EQ(code_of([&] { inbox("work", {.provider = &b.vault}); }), "unavailable");
  daemon.release();
  EXPECT_EQ(code_of([&] { inbox("work", {.provider = &b.vault}); }), "unavailable");
  EXPECT_EQ(b.server.count("getUpdates"), 0u);
}

}  // namespace
}  // namespace vardeko::credential_lifecycle
