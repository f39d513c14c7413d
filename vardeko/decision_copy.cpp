#include "vardeko/decision_copy.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "vardeko/decision_paths.hpp"

namespace vardeko::decision_copy {

namespace {

std::mutex& lookup_lock() {
  static std::mutex lock;
  return lock;
}

AssignmentLookup& installed() {
  static AssignmentLookup lookup;
  return lookup;
}

}  // namespace

Assignment assignment_for(std::string_view function_id, const access::AuthContext* ctx) {
  AssignmentLookup lookup;
  {
    std::lock_guard guard(lookup_lock());
    lookup = installed();
  }
  if (!lookup) return Assignment{};
  std::string node;
  nlohmann::ordered_json partition = nlohmann::ordered_json::object();
  if (ctx) {
    node = decision_paths::decision_node(*ctx);
    partition = decision_paths::partition(*ctx, node);
  }
  return lookup(function_id, node, partition);
}

AssignmentLookup install_assignment_lookup(AssignmentLookup lookup) {
  std::lock_guard guard(lookup_lock());
  std::swap(installed(), lookup);
  return lookup;
}

}  // namespace vardeko::decision_copy
