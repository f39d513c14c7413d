#include "vardeko/orv_toolset.hpp"

#include <iostream>
#include <mutex>

#include "vardeko/decision_copy.hpp"

namespace vardeko::orv_toolset {

namespace {

std::mutex& decider_lock() {
  static std::mutex lock;
  return lock;
}

Decider& installed() {
  static Decider decider;
  return decider;
}

}  // namespace

std::string pick(std::string_view text, const std::vector<qim_effort::Row>& recent, const PickOptions& options) {
  if (options.harness != "orv" || options.group) return "coding";
  try {
    if (!decision_copy::assignment_for("orv.toolset", nullptr).assigned) return "coding";
    Decider decider;
    {
      std::lock_guard guard(decider_lock());
      decider = installed();
    }
    if (!decider) throw std::runtime_error("no decision runtime");
    const std::string label = decider(text, recent);
    return label == "chat" || label == "web" || label == "ops" || label == "coding" ? label : "coding";
  } catch (const std::exception& error) {
    std::cerr << "[vardeko] orv toolset decision failed: " << error.what() << "\n";
    return "coding";
  }
}

Decider install_decider(Decider decider) {
  std::lock_guard guard(decider_lock());
  std::swap(installed(), decider);
  return decider;
}

}  // namespace vardeko::orv_toolset
