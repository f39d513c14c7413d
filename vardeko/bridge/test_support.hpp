#pragma once
// Test support for the bot runner: one bot "default" on the loopback Bot API
// server with a real access file (user 42 the owner), the claude stand-in on
// PATH, recorded log lines, and a runner whose protected state is open.
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/agent_stand_ins.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "testing/telegram_server.hpp"
#include "vardeko/bridge/bridge.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/profiles/profiles.hpp"
#include "vardeko/resident.hpp"
#include "vardeko/telegram/client.hpp"

namespace vardeko::bridge::bridge_testing {

// The runner with its protected state open, the group and clean-up services
// it reads stood in for, and a cycle that ends the loop on request.
class TestBridge : public Bridge {
 public:
  using Bridge::Bridge;
  using Bridge::_async_harness;
  using Bridge::_harness_worker_alive;
  using Bridge::_pending;
  using Bridge::_photo_collector;
  using Bridge::_photo_lock;
  using Bridge::_photo_poll_active;
  using Bridge::_restart_after_offset;
  using Bridge::_running_turn;
  using Bridge::_turn_lock;

  bool _group_timers_armed() override { return group_armed.load(); }
  std::vector<CleanupWorker> _cleanup_workers() override {
    std::lock_guard hold(workers_lock);
    return workers;
  }
  long long run_once() override {
    if (interrupt.load()) throw Interrupted();
    return Bridge::run_once();
  }

  std::atomic<bool> group_armed{false};
  std::atomic<bool> interrupt{false};
  std::mutex workers_lock;
  std::vector<CleanupWorker> workers;
};

struct BridgeBench {
  explicit BridgeBench(platform::env::Environment extra = {})
      : folder("bridge", with_poll_timeout(std::move(extra))), agents(folder.tmp / "agents") {
    testing_support::write_file(folder / "access.json", R"({"telegram_access_version": 2, "users": {
      "42": {"profiles": {"default": {"role": "owner", "nodes": ["*"], "threads": ["*"]}}}}})");
    profiles::Profile p = profiles::_default_profile();
    p.api_base = server.base_url();
    profiles::write_registry({{"default", p}});
    client = std::make_shared<vardeko::telegram::TelegramClient>(
        server.token(), vardeko::telegram::TelegramClientOptions{.api_base = server.base_url()});
    agents.install(env);
  }
  ~BridgeBench() {
    // A claude lane keeps its harness resident; stop it so no later test finds it.
    resident::pool().evict_idle(0, std::numeric_limits<double>::max());
  }

  static platform::env::Environment with_poll_timeout(platform::env::Environment extra) {
    extra.emplace("VARDEKO_POLL_TIMEOUT", "1");
    return extra;
  }

  BridgeOptions options() {
    return BridgeOptions{.log = [this](const std::string& line) {
      std::lock_guard hold(mutex);
      log.push_back(line);
    }};
  }
  std::unique_ptr<TestBridge> make(BridgeOptions extra = {}) {
    BridgeOptions o = options();
    if (extra.vardeko_bin) o.vardeko_bin = extra.vardeko_bin;
    if (extra.customize) o.customize = extra.customize;
    o.stagger_s = extra.stagger_s;
    return std::make_unique<TestBridge>(client, 42LL, std::move(o));
  }

  // A private message of the owner (42).
  static InboundMessage text(std::string body, std::string delivery = "1") {
    return InboundMessage{.delivery_id = delivery,
                          .message_id = delivery,
                          .address = {.channel = "telegram", .profile = "default", .conversation_id = "42",
                                      .actor_id = "42", .conversation_kind = "private"},
                          .text = std::move(body)};
  }
  std::vector<std::string> log_lines() {
    std::lock_guard hold(mutex);
    return log;
  }
  bool logged(const std::string& part) {
    for (const auto& line : log_lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // The texts the bot sent, in order.
  std::vector<std::string> sent() const {
    std::vector<std::string> texts;
    for (const auto& call : server.calls("sendMessage")) texts.push_back(call.field("text").value_or(""));
    return texts;
  }

  testing_support::StateFolder folder;
  testing_support::TelegramServer server;
  std::shared_ptr<vardeko::telegram::TelegramClient> client;
  testing_support::ScopedEnv env;
  testing_support::AgentStandIns agents;
  std::mutex mutex;
  std::vector<std::string> log;
};

}  // namespace vardeko::bridge::bridge_testing
