// Which node a person works in while none is recorded for them, and which
// node is the apex (the desktop home's top-level project) and the default.
#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/access/records.hpp"
#include "vardeko/access/rules.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/bot_settings/mutate.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/nodes/text.hpp"
#include "vardeko/state/store.hpp"
#include "vardeko/state/threads.hpp"

namespace vardeko::nodes {

namespace {

constexpr std::string_view START_NODE_KEY = "start.node";

// Numeric user ids are ASCII digits only: a text id written in other
// scripts' digits must never turn into another person's numeric id.
bool all_decimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number a text of ASCII digits spells; none when it does not fit.
std::optional<long long> decimal_value(std::string_view text) {
  long long value = 0;
  for (char c : text) {
    int digit = c - '0';
    if (value > (std::numeric_limits<long long>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::string> apex(const Registry& registry) {
  std::vector<std::string> ids;
  for (const auto& [id, node] : registry.nodes) {
    if ((!node.parent || node.parent->empty()) && !node.shared && !node.remote()) ids.push_back(id);
  }
  if (ids.empty()) return std::nullopt;
  return *std::min_element(ids.begin(), ids.end());
}

std::string default_node(const Registry* registry) {
  std::optional<Registry> read;
  if (registry == nullptr) registry = &read.emplace(read_registry());
  auto top = apex(*registry);
  if (top && !top->empty()) return *top;
  return std::string(config::STANDALONE_NODE_SLUG);
}

bool is_eligible_local(const Node* node) {
  return node != nullptr && !node->shared && (!node->row_uuid || node->row_uuid->empty()) && !node->remote() &&
         node->directory && node->directory->starts_with('/');
}

std::string active_node(const state::Principal* principal, const Registry* registry) {
  std::string active = state::read_active(principal);
  if (!active.empty()) return active;
  if (principal == nullptr) return default_node(registry);
  std::optional<Registry> read;
  if (registry == nullptr) registry = &read.emplace(read_registry());
  auto chosen = _select_start(*principal, *registry);
  if (chosen && !chosen->empty()) return *chosen;
  return default_node(registry);
}

bool no_permitted_node(const state::Principal* principal, const Registry* registry) {
  if (principal == nullptr) return false;
  if (!state::read_active(principal).empty()) return false;
  auto stored = _stored_start(*principal);
  if (!stored || stored->empty()) return false;
  std::optional<Registry> read;
  if (registry == nullptr) registry = &read.emplace(read_registry());
  return !_select_start(*principal, *registry).has_value();
}

std::optional<std::string> _stored_start(const state::Principal& principal) {
  if (!state::_store_serves(&principal)) return std::nullopt;
  if (!state::catalog_store_active(principal.profile)) return std::nullopt;
  std::optional<nlohmann::json> value;
  try {
    // The value the bot as a whole has: the start node is the bot's own
    // setting, never a person's.
    value = state::_catalog_value(nullptr, START_NODE_KEY, principal.profile);
  } catch (const bot_settings::SettingsError&) {
    return std::nullopt;
  }
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

access::AuthContext _actor_context(const state::Principal& principal) {
  state::UserId user_id = principal.user_id;
  if (const auto* text = std::get_if<std::string>(&principal.user_id); text && all_decimal(*text)) {
    if (auto number = decimal_value(*text)) user_id = *number;
  }
  return access::AuthContext{.user_id = std::move(user_id),
                             .profile = principal.profile,
                             .principal = principal,
                             .legacy = principal.root_files,
                             .channel = principal.channel};
}

bool _route_ok(const access::AuthContext& ctx, std::string_view node_id, const Registry& registry) {
  if (node_id.empty()) return false;
  if (!access::node_allowed(ctx, node_id, &registry)) return false;
  if (node_id == config::STANDALONE_NODE_SLUG) return true;
  const Node* node = node_entry(registry.nodes, node_id);
  if (node == nullptr || node->unmounted_share()) return false;
  return node->routable();
}

std::optional<std::string> _select_start(const state::Principal& principal, const Registry& registry) {
  auto stored = _stored_start(principal);
  if (!stored || stored->empty()) return std::nullopt;
  access::AuthContext ctx = _actor_context(principal);
  if (bot_settings::start_node_matches_home(principal.profile) && is_eligible_local(node_entry(registry.nodes, *stored)) &&
      _route_ok(ctx, *stored, registry)) {
    return stored;
  }
  std::string fallback = default_node(&registry);
  if (_route_ok(ctx, fallback, registry)) return fallback;

  NodeMap allowed = access::allowed_nodes(ctx, registry.nodes, &registry);
  std::vector<std::pair<std::string, std::string>> ordered;  // (folded id, id)
  for (const auto& [id, node] : allowed) ordered.emplace_back(platform::unicode::casefold(id), id);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [folded, id] : ordered) {
    if (id != fallback && _route_ok(ctx, id, registry)) return id;
  }
  return std::nullopt;
}

}  // namespace vardeko::nodes
