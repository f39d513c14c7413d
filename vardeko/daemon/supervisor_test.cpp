// The managed profile supervisor against the vault stand-in and the loopback
// Bot API server, with a stand-in bot runner installed in the channel
// registry that records how it was made and ends when the test says so.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/support.hpp"
#include "testing/telegram_server.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/bot_credentials/test_support.hpp"
#include "vardeko/channels/registry.hpp"
#include "vardeko/daemon/support.hpp"
#include "vardeko/daemon/supervisor.hpp"
#include "vardeko/keychain.hpp"
#include "vardeko/profiles/profiles.hpp"
#include "vardeko/telegram/client.hpp"

namespace vardeko::daemon {
namespace {

using bot_credentials::testing_vault::json;
using bot_credentials::testing_vault::unlocked_status;
using bot_credentials::testing_vault::VaultHome;
using testing_support::TelegramReply;
using testing_support::TelegramServer;

// Not an ordinary error: it ends the supervisor the way only such errors do.
struct StopSupervisor {};

struct Made {
  std::string profile;
  long long owner = 0;
  double stagger = -1;
};

// What the stand-in runners do, set by the test.
struct RunnerScript {
  std::mutex mutex;
  std::vector<Made> made;
  std::vector<std::string> events;  // "run", "retire"
  std::optional<bool> commands_ready{true};
  bool poll_once = true;  // one getUpdates through the client before ending
  int workers_busy_for = 0;  // retire_credentials answers false this many times
  void note(const std::string& e) {
    std::lock_guard held(mutex);
    events.push_back(e);
  }
};

class StandInRunner : public channels::registry::DaemonRunner {
 public:
  StandInRunner(RunnerScript& script, channels::registry::Client client) : script_(script), client_(std::move(client)) {}
  long long run_once() override { return 0; }
  void run_forever() override {
    script_.note("run");
    if (script_.poll_once) client_->get_updates(std::nullopt, 0);
    // The credential check of the poll cycle ends the runner.
    throw bot_credentials::CredentialError("unavailable");
  }
  bool retire_credentials() override {
    script_.note("retire");
    std::lock_guard held(script_.mutex);
    if (script_.workers_busy_for > 0) {
      --script_.workers_busy_for;
      return false;
    }
    return true;
  }
  std::optional<bool> commands_ready() const override {
    std::lock_guard held(script_.mutex);
    return script_.commands_ready;
  }

 private:
  RunnerScript& script_;
  channels::registry::Client client_;
};

struct Supervised {
  Supervised() {
    vault.env.set("VARDEKO_SECRETS_BACKEND", "file").set("VARDEKO_SECRETS_DIR", (vault.tmp / "secrets").string());
    vault.answer_ok("status", unlocked_status("user-501"));
    vault.answer_ok("lookup", json{{"found", true}, {"value", server.token()}});
    profiles::Profile work = bot_credentials::testing_vault::managed("work", "Work", id, reference, "user-501");
    work.bot_id = server.bot_id();
    work.api_base = server.base_url();
    record = work;
    profiles::write_registry({{"default", profiles::_default_profile()}, {"work", work}});
    keychain::set_owner(42);
    server.set_default("getMe", TelegramReply::ok({{"id", server.bot_id()}, {"is_bot", true}, {"username", "work_bot"}}));
    previous_makers = channels::registry::install_telegram_makers(
        {.daemon = [this](const channels::registry::Client& client, long long owner, std::string_view profile,
                          const channels::registry::DaemonOptions& options) -> std::unique_ptr<channels::registry::DaemonRunner> {
          {
            std::lock_guard held(runners.mutex);
            runners.made.push_back({std::string(profile), owner, options.stagger_s});
          }
          return std::make_unique<StandInRunner>(runners, client);
        }});
  }
  ~Supervised() {
    stop();
    channels::registry::install_telegram_makers(previous_makers);
  }

  void start() {
    thread = std::thread([this] {
      try {
        _supervise_managed_profile("work", "0123456789abcdef0123456789abcdef");
      } catch (const StopSupervisor&) {
      }
    });
  }
  void stop() {
    stopping = true;
    if (thread.joinable()) thread.join();
  }
  // Waits until `pred` holds for the log or the script.
  bool wait_for(const std::function<bool()>& pred) {
    return testing_support::wait_until(pred, std::chrono::seconds(20));
  }
  std::vector<std::string> lines() {
    std::lock_guard held(log_mutex);
    return log;
  }
  std::size_t count_line(const std::string& line) {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l == line;
    return n;
  }
  std::size_t made() {
    std::lock_guard held(runners.mutex);
    return runners.made.size();
  }

  VaultHome vault;
  TelegramServer server;
  std::string id = bot_credentials::new_credential_id();
  json reference = bot_credentials::new_reference(id);
  profiles::Profile record;
  RunnerScript runners;
  channels::registry::TelegramMakers previous_makers;
  std::mutex log_mutex;
  std::vector<std::string> log;
  std::atomic<bool> stopping{false};
  std::atomic<int> pauses{0};
  ScopedHooks hooks{{.log =
                         [this](const std::string& line) {
                           std::lock_guard held(log_mutex);
                           log.push_back(line);
                         },
                     .sleep =
                         [this](double seconds) {
                           EXPECT_EQ(seconds, SUPERVISOR_PAUSE_SECONDS);
                           ++pauses;
                           if (stopping) throw StopSupervisor{};
                           std::this_thread::sleep_for(std::chrono::milliseconds(5));
                         }}};
  std::thread thread;
};

TEST(ManagedSupervisor, RunsTheRunnerAndStartsANewOneAfterItEnds) {
  Supervised s;
  s.start();
  ASSERT_TRUE(s.wait_for([&] { return s.made() >= 2; }));
  s.stop();
  {
    std::lock_guard held(s.runners.mutex);
    EXPECT_EQ(s.runners.made[0].profile, "work");
    EXPECT_EQ(s.runners.made[0].owner, 42);
    EXPECT_EQ(s.runners.made[0].stagger, 0.0);
    // Every runner is retired after it ran, before the next one starts.
    ASSERT_GE(s.runners.events.size(), 3u);
    EXPECT_EQ(s.runners.events[0], "run");
    EXPECT_EQ(s.runners.events[1], "retire");
    EXPECT_EQ(s.runners.events[2], "run");
  }
  EXPECT_GE(s.count_line("work waiting for saved credential: unavailable"), 1u);
  // getMe went out with the vault's token, through the profile's API base.
  EXPECT_GE(s.server.count("getMe"), 2u);
  // The first getUpdates answer ran the activation: a ready menu disarms it.
  EXPECT_GE(s.server.count("getUpdates"), 1u);
  for (const auto& line : s.lines()) EXPECT_EQ(line.find(s.server.token()), std::string::npos);
}

TEST(ManagedSupervisor, ABotOfAnotherIdIsAConflictAndNoRunnerIsMade) {
  for (const json& id : {json(true), json("123"), json(999), json(nullptr)}) {
    Supervised s;
    s.server.set_default("getMe", TelegramReply::ok({{"id", id}, {"is_bot", true}}));
    s.start();
    ASSERT_TRUE(s.wait_for([&] { return s.count_line("work waiting for saved credential: conflict") >= 2; })) << id;
    s.stop();
    EXPECT_EQ(s.made(), 0u) << id;
  }
}

TEST(ManagedSupervisor, WithoutAnOwnerItWaitsAndAsksTelegramNothing) {
  Supervised s;
  ASSERT_TRUE(keychain::delete_secret("owner-chat-id"));
  s.start();
  ASSERT_TRUE(s.wait_for([&] { return s.count_line("work waiting for saved credential: unavailable") >= 2; }));
  s.stop();
  EXPECT_EQ(s.made(), 0u);
  EXPECT_EQ(s.server.count("getMe"), 0u);
}

TEST(ManagedSupervisor, ADisabledProfileIsOnlyConfirmedStoppedUntilEnabled) {
  Supervised s;
  profiles::Profile off = s.record;
  off.enabled = false;
  profiles::write_registry({{"default", profiles::_default_profile()}, {"work", off}});
  s.start();
  ASSERT_TRUE(s.wait_for([&] { return s.pauses >= 3; }));
  EXPECT_EQ(s.made(), 0u);
  EXPECT_TRUE(s.lines().empty());
  EXPECT_EQ(s.server.count("getMe"), 0u);
  profiles::write_registry({{"default", profiles::_default_profile()}, {"work", s.record}});
  ASSERT_TRUE(s.wait_for([&] { return s.made() >= 1; }));
  s.stop();
}

TEST(ManagedSupervisor, OldWorkersAreWaitedForBeforeTheNextRunner) {
  Supervised s;
  s.runners.workers_busy_for = 2;
  s.start();
  ASSERT_TRUE(s.wait_for([&] { return s.made() >= 2; }));
  s.stop();
  EXPECT_EQ(s.count_line("work waiting for old credential workers to stop"), 2u);
  std::lock_guard held(s.runners.mutex);
  ASSERT_GE(s.runners.events.size(), 5u);
  EXPECT_EQ(s.runners.events[0], "run");
  EXPECT_EQ(s.runners.events[1], "retire");
  EXPECT_EQ(s.runners.events[2], "retire");
  EXPECT_EQ(s.runners.events[3], "retire");
  EXPECT_EQ(s.runners.events[4], "run");
}

TEST(ManagedSupervisor, AnUnpublishedCommandMenuIsLoggedAsSuch) {
  Supervised s;
  s.runners.commands_ready = std::nullopt;
  s.start();
  ASSERT_TRUE(s.wait_for([&] { return s.count_line("work command menu not published; starting the bot again") >= 1; }));
  s.stop();
  EXPECT_EQ(s.count_line("work waiting for saved credential: unavailable"), 0u);
}

}  // namespace
}  // namespace vardeko::daemon
