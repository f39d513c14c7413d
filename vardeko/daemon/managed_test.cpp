// The managed daemon loop against the vault stand-in and the loopback Bot API
// server: a fake clock that moves 5 seconds per pause, a recorded
// reconciliation, and stand-in bot runners installed in the channel registry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "testing/support.hpp"
#include "testing/telegram_server.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/bot_credentials/test_support.hpp"
#include "vardeko/channels/registry.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/credential_upgrade_service.hpp"
#include "vardeko/daemon/managed.hpp"
#include "vardeko/daemon/support.hpp"
#include "vardeko/keychain.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::daemon {
namespace {

using bot_credentials::testing_vault::json;
using bot_credentials::testing_vault::unlocked_status;
using bot_credentials::testing_vault::VaultHome;
using testing_support::TelegramReply;
using testing_support::TelegramServer;

// Not ordinary errors: they end the daemon loop and its supervisors the way
// only an interrupt does.
struct StopDaemon {};
struct StopSupervisor {};

// Supervisor threads are detached; each one marks itself on first use of a
// hook, and the mark ends with the thread, so a test can wait for them all.
std::atomic<int> supervisor_threads_ended{0};
struct SupervisorThreadMark {
  ~SupervisorThreadMark() { ++supervisor_threads_ended; }
};
void mark_supervisor_thread() {
  thread_local SupervisorThreadMark mark;
  (void)mark;
}

struct Reconciled {
  double at = 0;
  bool pollers_stopped = false;
  bool had_source = false;
};

struct ManagedBench;

// Ends with the credential check of the poll cycle, as a real runner whose
// credential went away; retiring the first "work" runner fails, which ends
// that profile's supervisor thread.
class StandInRunner : public channels::registry::DaemonRunner {
 public:
  StandInRunner(ManagedBench& bench, std::string profile, bool fail_retire)
      : bench_(bench), profile_(std::move(profile)), fail_retire_(fail_retire) {}
  long long run_once() override { return 0; }
  void run_forever() override;
  bool retire_credentials() override {
    if (fail_retire_) throw std::runtime_error("retire failed");
    return true;
  }
  std::optional<bool> commands_ready() const override { return true; }

 private:
  ManagedBench& bench_;
  std::string profile_;
  bool fail_retire_;
};

struct ManagedBench {
  ManagedBench() {
    vault.env.set("VARDEKO_SECRETS_BACKEND", "file").set("VARDEKO_SECRETS_DIR", (vault.tmp / "secrets").string());
    vault.answer_ok("status", unlocked_status("user-501"));
    vault.answer_ok("lookup", json{{"found", true}, {"value", server.token()}});
    profiles::Registry registry{{"default", profiles::_default_profile()}};
    // Two bots, each behind a loopback server of its own that accepts the
    // vault's one token and names its own bot.
    const std::pair<const char*, TelegramServer*> bots[] = {{"work", &server}, {"home", &home_server}};
    std::int64_t bot_id = server.bot_id();
    for (auto [slug, bot_server] : bots) {
      std::string id = bot_credentials::new_credential_id();
      profiles::Profile p = bot_credentials::testing_vault::managed(slug, slug, id, bot_credentials::new_reference(id),
                                                                    "user-501");
      p.bot_id = bot_id;
      p.api_base = bot_server->base_url();
      bot_server->set_default("getMe", TelegramReply::ok({{"id", bot_id}, {"is_bot", true}}));
      registry.emplace_back(slug, p);
      ++bot_id;
    }
    profiles::write_registry(registry);
    keychain::set_owner(42);
    previous_makers = channels::registry::install_telegram_makers(
        {.daemon = [this](const channels::registry::Client&, long long, std::string_view profile,
                          const channels::registry::DaemonOptions&) -> std::unique_ptr<channels::registry::DaemonRunner> {
          mark_supervisor_thread();
          std::lock_guard held(mutex);
          made.emplace_back(profile);
          bool fail = profile == "work" && !failed_once;
          failed_once = failed_once || fail;
          return std::make_unique<StandInRunner>(*this, std::string(profile), fail);
        }});
  }
  ~ManagedBench() {
    stopping = true;
    if (loop.joinable()) loop.join();
    // Every supervisor started (one per profile, one more per restart) has ended.
    const int started = 2 + static_cast<int>(count_line("work supervisor ended; starting it again")) +
                        static_cast<int>(count_line("home supervisor ended; starting it again"));
    EXPECT_TRUE(testing_support::wait_until([&] { return supervisor_threads_ended.load() >= ended_before + started; },
                                            std::chrono::seconds(20)));
    channels::registry::install_telegram_makers(previous_makers);
  }

  // The loop's own pause: checks the heartbeat of the cycle that just ran,
  // moves the clock and ends the loop once `done` holds.
  void loop_pause() {
    ++cycles;
    auto heartbeat = platform::files::read_file_if_exists(config::STATE_DIR() /
                                                          credential_upgrade_service::HEARTBEAT_FILE);
    if (heartbeat) {
      generations.insert(json::parse(*heartbeat).value("process_generation", std::string("<none>")));
      std::filesystem::remove(config::STATE_DIR() / credential_upgrade_service::HEARTBEAT_FILE);
    } else {
      ++missed_heartbeats;
    }
    clock = clock + MANAGED_PAUSE_SECONDS;
    if ((done && done()) || cycles > 3000) {
      stopping = true;
      throw StopDaemon{};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  void start(std::optional<platform::env::Environment> source = std::nullopt) {
    loop = std::thread([this, source] {
      loop_thread = std::this_thread::get_id();
      started = true;
      try {
        _managed_daemon_run(false, source);
      } catch (const StopDaemon&) {
      } catch (const std::exception& error) {
        ADD_FAILURE() << "the loop ended with " << error.what();
      }
    });
  }

  std::vector<std::string> lines() {
    std::lock_guard held(mutex);
    return log;
  }
  std::size_t count_line(const std::string& line) {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l == line;
    return n;
  }
  std::size_t made_for(const std::string& profile) {
    std::lock_guard held(mutex);
    return std::count(made.begin(), made.end(), profile);
  }

  VaultHome vault;
  TelegramServer server;
  TelegramServer home_server;
  channels::registry::TelegramMakers previous_makers;
  const int ended_before = supervisor_threads_ended.load();
  std::mutex mutex;
  std::vector<std::string> log;
  std::vector<std::string> made;
  bool failed_once = false;
  std::vector<Reconciled> reconciled;
  std::set<std::string> generations;
  int missed_heartbeats = 0;
  std::atomic<int> cycles{0};
  std::atomic<double> clock{1000.0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> started{false};
  std::thread::id loop_thread;
  std::function<bool()> done;
  std::thread loop;
  ScopedHooks hooks{{.log =
                         [this](const std::string& line) {
                           std::lock_guard held(mutex);
                           log.push_back(line);
                         },
                     .sleep =
                         [this](double seconds) {
                           if (std::this_thread::get_id() == loop_thread) {
                             EXPECT_EQ(seconds, MANAGED_PAUSE_SECONDS);
                             loop_pause();
                             return;
                           }
                           mark_supervisor_thread();
                           if (stopping) throw StopSupervisor{};
                           std::this_thread::sleep_for(std::chrono::milliseconds(20));
                         },
                     .monotonic = [this] { return clock.load(); },
                     .reconcile =
                         [this](const std::optional<platform::env::Environment>& source, bool pollers_stopped) {
                           std::lock_guard held(mutex);
                           reconciled.push_back({clock.load(), pollers_stopped, source.has_value()});
                           return nlohmann::ordered_json{{"state", "complete"}};
                         }}};
};

void StandInRunner::run_forever() {
  if (bench_.stopping) throw StopSupervisor{};
  throw bot_credentials::CredentialError("unavailable");
}

TEST(ManagedDaemon, KeepsOneSupervisorPerManagedProfileAndStartsADeadOneAgain) {
  ManagedBench bench;
  bench.done = [&] {
    return bench.cycles >= 14 && bench.count_line("work supervisor ended; starting it again") >= 1 &&
           bench.made_for("work") >= 2 && bench.made_for("home") >= 2;
  };
  bench.start(platform::env::Environment{{"VARDEKO_BOT_TOKEN", "x"}});
  ASSERT_TRUE(testing_support::wait_until([&] { return bench.stopping.load(); }, std::chrono::seconds(60)));
  bench.loop.join();
  ASSERT_LE(bench.cycles, 3000) << testing::PrintToString(bench.lines());

  // The supervisor that the failed retirement ended was started again, once;
  // the other profile's supervisor kept running, and the unmanaged default
  // profile has none.
  EXPECT_EQ(bench.count_line("work supervisor ended; starting it again"), 1u) << testing::PrintToString(bench.lines());
  EXPECT_EQ(bench.count_line("home supervisor ended; starting it again"), 0u);
  EXPECT_EQ(bench.made_for("default"), 0u);
  EXPECT_GE(bench.count_line("work waiting for saved credential: unavailable"), 2u);

  // A heartbeat every cycle, all naming one process generation.
  EXPECT_EQ(bench.missed_heartbeats, 0);
  ASSERT_EQ(bench.generations.size(), 1u);
  const std::string generation = *bench.generations.begin();
  EXPECT_EQ(generation.size(), 32u) << generation;
  EXPECT_EQ(generation.find_first_not_of("0123456789abcdef"), std::string::npos) << generation;

  // Reconciled at the start and then every 30 seconds of the clock, not every
  // cycle; the pollers count as stopped only before any supervisor started;
  // the upgrade source is dropped once an upgrade is complete.
  std::lock_guard held(bench.mutex);
  ASSERT_GE(bench.reconciled.size(), 3u);
  EXPECT_EQ(bench.reconciled.size(), static_cast<std::size_t>((bench.cycles - 1) / 6 + 1));
  for (std::size_t i = 0; i < bench.reconciled.size(); ++i) {
    EXPECT_EQ(bench.reconciled[i].at, 1000.0 + 30.0 * static_cast<double>(i)) << i;
    EXPECT_EQ(bench.reconciled[i].pollers_stopped, i == 0) << i;
    EXPECT_EQ(bench.reconciled[i].had_source, i == 0) << i;
  }
}

}  // namespace
}  // namespace vardeko::daemon
