// Where a message's turn runs (the node registry, the node and the thread of
// its lane) and whether its sender may work there.
#include <string>

#include "vardeko/access/reach.hpp"
#include "vardeko/access/rules.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/state/threads.hpp"

namespace vardeko::processor {
namespace {

constexpr std::string_view NODE_FORBIDDEN_TEXT = "\u26A0\uFE0F You don't have access to the active node. Switch with /node.";
constexpr std::string_view THREAD_FORBIDDEN_HEAD = "\u26A0\uFE0F You don't have access to active thread '";
constexpr std::string_view THREAD_FORBIDDEN_TAIL = "'. Switch with /thread.";

}  // namespace

Routing MessageProcessor::_resolve_routing(const AuthContext& ctx) {
  // Read afresh every time: a node switch or a registry change applies to the
  // very next message.
  nodes::Registry registry = nodes::read_registry();
  if (ctx.group_node && !ctx.group_node->empty()) {
    // A group always works in its own node and the default thread.
    return Routing{.registry = std::move(registry), .active = *ctx.group_node,
                   .thread = std::string(access::DEFAULT_THREAD)};
  }
  const state::Principal* principal = ctx.principal ? &*ctx.principal : nullptr;
  std::string active = nodes::active_node(principal, &registry);
  std::optional<std::string> thread;
  if (principal) thread = state::current_thread(active, principal);
  return Routing{.registry = std::move(registry), .active = std::move(active), .thread = std::move(thread)};
}

std::optional<std::string> MessageProcessor::_check_lane_access(const AuthContext& ctx, std::string_view active,
                                                                const std::optional<std::string>& thread) {
  std::string checked_thread = thread && !thread->empty() ? *thread : std::string(access::DEFAULT_THREAD);
  if (!access::node_allowed(ctx, active)) {
    const state::Principal* principal = ctx.principal ? &*ctx.principal : nullptr;
    if (nodes::no_permitted_node(principal)) {
      _send(ctx, nodes::NO_NODE_AVAILABLE);
      return "answered:node-unavailable";
    }
    _send(ctx, NODE_FORBIDDEN_TEXT);
    return "answered:node-forbidden";
  }
  if (!access::thread_allowed(ctx, checked_thread)) {
    _send(ctx, std::string(THREAD_FORBIDDEN_HEAD) + checked_thread + std::string(THREAD_FORBIDDEN_TAIL));
    return "answered:thread-forbidden";
  }
  return std::nullopt;
}

}  // namespace vardeko::processor
