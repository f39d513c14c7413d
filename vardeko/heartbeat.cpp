#include "vardeko/heartbeat.hpp"

#include <exception>
#include <iostream>
#include <utility>

#include "platform/threads.hpp"

namespace vardeko::heartbeat {

struct TypingHeartbeat::Shared {
  std::function<void()> send;
  double interval = DEFAULT_INTERVAL;
  const platform::Clock* clock = nullptr;
  platform::Event stop;
  platform::Event done;

  void tick() {
    try {
      send();
    } catch (const std::exception& e) {
      std::cerr << "[vardeko] typing heartbeat tick failed: " << e.what() << "\n" << std::flush;
    }
  }
};

TypingHeartbeat::TypingHeartbeat(std::function<void()> send, HeartbeatOptions options)
    : shared_(std::make_shared<Shared>()) {
  shared_->send = std::move(send);
  shared_->interval = options.interval;
  shared_->clock = options.clock != nullptr ? options.clock : &platform::real_clock();
}

TypingHeartbeat::~TypingHeartbeat() { close(); }

void TypingHeartbeat::_tick() { shared_->tick(); }

void TypingHeartbeat::_loop(const std::shared_ptr<Shared>& shared) {
  platform::threads::set_current_thread_name("vardeko-typing");
  while (!shared->clock->wait(shared->stop, shared->interval)) shared->tick();
  shared->done.set();
}

void TypingHeartbeat::open() {
  _tick();
  // The thread owns a share of the state, so a send still under way when the
  // scope gives up waiting finishes safely after the guard is gone.
  thread_ = std::thread([shared = shared_] { _loop(shared); });
}

void TypingHeartbeat::close() {
  shared_->stop.set();
  if (!thread_.joinable()) return;
  if (shared_->clock->wait(shared_->done, shared_->interval + 1.0)) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

}  // namespace vardeko::heartbeat
