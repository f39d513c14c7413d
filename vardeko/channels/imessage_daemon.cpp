#include "vardeko/errors.hpp"
#include "vardeko/channels/imessage_daemon.hpp"

#include <pthread.h>


#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <utility>

#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/channels/base.hpp"
#include "vardeko/channels/imessage_allow.hpp"
#include "vardeko/channels/registry.hpp"

namespace vardeko::channels::imessage_daemon {
namespace {

std::mutex& loop_mutex() {
  static std::mutex m;
  return m;
}

Loop& installed() {
  static Loop loop;
  return loop;
}

std::string class_name(const std::exception& error) { return vardeko::error_class_name(error); }

}  // namespace

Loop install_loop(Loop loop) {
  std::lock_guard held(loop_mutex());
  return std::exchange(installed(), std::move(loop));
}

void run_imessage_loop(const LoopOptions& options) {
  Loop loop;
  {
    std::lock_guard held(loop_mutex());
    loop = installed();
  }
  if (!loop) throw base::ChannelUnavailable(std::string(registry::NOT_INSTALLED_MESSAGE));
  LoopOptions guarded = options;
  guarded.notify = [options](const std::string& text) {
    if (!options.notify) return;
    try {
      options.notify(text);
    } catch (const std::exception& error) {
      if (options.log) options.log("imessage notice failed: " + class_name(error));
    }
  };
  loop(guarded);
}

bool start_thread(const LoopOptions& options) {
  if (!imessage_allow::is_enabled()) return false;
  std::thread thread([options] {
    ::pthread_setname_np(::pthread_self(), std::string(THREAD_NAME).substr(0, 15).c_str());
    try {
      run_imessage_loop(options);
    } catch (const std::exception& error) {
      // An error ends this thread only; the daemon goes on without the channel.
      std::cerr << "Exception in thread " << THREAD_NAME << ": " << class_name(error) << ": " << bot_credentials::redact(error.what())
                << "\n"
                << std::flush;
    }
  });
  // A background thread: it never keeps the process alive.
  thread.detach();
  return true;
}

}  // namespace vardeko::channels::imessage_daemon
