#include "vardeko/harness_auth.hpp"

#include <signal.h>

#include <map>
#include <mutex>
#include <utility>

namespace vardeko::harness_auth {
namespace {

struct Registry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<procs::Process>> flows;
};

Registry& registry() {
  static Registry r;
  return r;
}

void kill_flow(const std::shared_ptr<procs::Process>& process) {
  if (!process) return;
  // The sign-in program may have started helpers of its own: end its group.
  procs::_signal_group(*process, SIGKILL);
}

}  // namespace

void _register_pending(const std::string& key, std::shared_ptr<procs::Process> process) {
  std::shared_ptr<procs::Process> replaced;
  {
    Registry& r = registry();
    std::lock_guard held(r.lock);
    auto& slot = r.flows[key];
    replaced = std::exchange(slot, std::move(process));
  }
  kill_flow(replaced);
}

std::vector<std::string> pending_keys() {
  Registry& r = registry();
  std::lock_guard held(r.lock);
  std::vector<std::string> keys;
  for (const auto& [key, process] : r.flows) keys.push_back(key);
  return keys;
}

void shutdown() {
  std::map<std::string, std::shared_ptr<procs::Process>> taken;
  {
    Registry& r = registry();
    std::lock_guard held(r.lock);
    taken.swap(r.flows);
  }
  // Killed outside the lock: a flow that ends meanwhile may take it.
  for (const auto& [key, process] : taken) kill_flow(process);
}

}  // namespace vardeko::harness_auth
