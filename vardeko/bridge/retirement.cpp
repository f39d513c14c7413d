// A change of the bot's credential: whether the runner is idle while polling
// is held for the switch, and taking a runner whose credential was replaced
// out of service for good with bounded waits for its worker threads.
#include <chrono>
#include <thread>

#include "vardeko/bridge/bridge.hpp"
#include "vardeko/telegram/client.hpp"

namespace vardeko::bridge {
namespace {

constexpr double WORKER_WAIT_SECONDS = 5.0;

}  // namespace

bool Bridge::_upgrade_idle() {
  {
    std::lock_guard guard(_turn_lock);
    if (_running_turn || _voice_active) return false;
    for (const auto& [lane, count] : _pending) {
      if (count != 0) return false;
    }
    // A running job holds an unfinished task until the worker marks it done.
    if (harness_unfinished() > 0) return false;
  }
  for (const auto& worker : _cleanup_workers()) {
    if (worker.alive && worker.alive()) return false;
  }
  if (_group_timers_armed()) return false;
  std::shared_ptr<photo_batches::PhotoBatchCollector> collector;
  {
    std::lock_guard guard(_photo_lock);
    collector = _photo_collector;
  }
  return !collector || collector->idle();
}

bool Bridge::retire_credentials() {
  // Waiting jobs are dropped first, while their chats can still be told
  // that their messages were not started; nothing can be sent once the
  // runner counts as retired.
  _retire_harness_queue(0.0);

  _credential_retired = true;
  if (_client) _client->retire();
  std::shared_ptr<turnctl::TurnControl> control;
  std::shared_ptr<platform::Event> voice_cancel;
  {
    std::lock_guard guard(_turn_lock);
    control = _turn_control;
    if (_voice_active) voice_cancel = _voice_active->second;
  }
  if (control) control->cancel();
  if (voice_cancel) voice_cancel->set();
  shutdown_photos();
  // Jobs queued since the first drop never run; the stop marker ends the
  // worker once the running job (now cancelled) is over.
  _retire_harness_queue(0.0);

  bool all_ended = true;
  const auto me = std::this_thread::get_id();
  if (_harness_worker_alive.load()) {
    if (_harness_worker_id.load() == me) {
      all_ended = false;  // the worker cannot wait for itself
    } else {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(WORKER_WAIT_SECONDS);
      while (_harness_worker_alive.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (_harness_worker_alive.load()) all_ended = false;
    }
  }
  for (const auto& worker : _cleanup_workers()) {
    bool ended = worker.join_for ? worker.join_for(WORKER_WAIT_SECONDS) : !(worker.alive && worker.alive());
    if (!ended) all_ended = false;
  }
  return all_ended;
}

}  // namespace vardeko::bridge
