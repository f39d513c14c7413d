#include "vardeko/heartbeat.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "platform/clock.hpp"

namespace vardeko::heartbeat {

inline constexpr const char* TICK_FAILED_PREFIX = "[vardeko] typing heartbeat tick failed: ";

// What the scope and its thread share; the thread keeps it alive when the
// scope stops waiting for it.
struct TypingHeartbeat::Shared {
  std::function<void()> send;
  platform::Event stop;
  platform::Event done;

  void tick() {
    try {
      send();
    } catch (const std::exception& error) {
      std::string line = std::string(TICK_FAILED_PREFIX) + error.what() + "\n";
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
    } catch (...) {
      std::string line = std::string(TICK_FAILED_PREFIX) + "unknown error\n";
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
    }
  }
};

TypingHeartbeat::TypingHeartbeat(std::function<void()> send, double interval)
    : _shared(std::make_shared<Shared>()), _interval(interval) {
  _shared->send = std::move(send);
  _shared->tick();
  std::thread([shared = _shared, interval] {
    pthread_setname_np(pthread_self(), "vardeko-typing");
    while (!shared->stop.wait(interval)) shared->tick();
    shared->done.set();
  }).detach();
}

TypingHeartbeat::~TypingHeartbeat() {
  _shared->stop.set();
  _shared->done.wait(_interval + 1.0);
}

}  // namespace vardeko::heartbeat
