#include "vardeko/decision_paths.hpp"

#include <nlohmann/json.hpp>

#include "vardeko/nodes/nodes.hpp"

namespace vardeko::decision_paths {

std::string decision_node(const access::AuthContext& ctx) {
  if (ctx.group_chat_id) return ctx.group_node.value_or("");
  return nodes::active_node(ctx.principal ? &*ctx.principal : nullptr);
}

nlohmann::ordered_json partition(const access::AuthContext& ctx, std::string_view node) {
  std::string user;
  if (ctx.principal && !ctx.principal->actor_id().empty()) {
    user = ctx.principal->actor_id();
  } else if (const auto* number = std::get_if<long long>(&ctx.user_id)) {
    user = std::to_string(*number);
  } else {
    user = std::get<std::string>(ctx.user_id);
  }
  return {{"account", ""}, {"channel", ctx.channel}, {"bot", ctx.profile}, {"principal", user},
          {"node", std::string(node)}};
}

}  // namespace vardeko::decision_paths
