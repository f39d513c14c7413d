// Reading the node registry from the `tarnix` tool's lists: the account list
// first, else the older home list together with the hosted shares.
#include <nlohmann/json.hpp>

#include "vardeko/nodes/nodes.hpp"
#include "vardeko/nodes/text.hpp"

namespace vardeko::nodes {

namespace {

using nlohmann::json;

// False for false, null, zero, an empty text, array or object; true else.
bool truth(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return false;
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
      return value.get<long long>() != 0;
    case json::value_t::number_unsigned:
      return value.get<unsigned long long>() != 0;
    case json::value_t::number_float:
      return value.get<double>() != 0.0;
    case json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
    case json::value_t::binary:
      return !value.empty();
  }
  return false;
}

const json* member(const json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

bool truth_of(const json& row, const char* key) {
  const json* value = member(row, key);
  return value != nullptr && truth(*value);
}

std::optional<std::string> text_of(const json& row, const char* key) {
  const json* value = member(row, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A text that is not blank, else none.
std::optional<std::string> word_of(const json& row, const char* key) {
  auto text = text_of(row, key);
  if (!text || _is_blank(*text)) return std::nullopt;
  return text;
}

// The "nodes" array of a list, or nullptr when the payload is no usable list.
const json* list_rows(const json& parsed) {
  if (parsed.is_discarded() || !parsed.is_object()) return nullptr;
  const json* rows = member(parsed, "nodes");
  return rows != nullptr && rows->is_array() ? rows : nullptr;
}

Node* entry(NodeMap& nodes, std::string_view id) { return const_cast<Node*>(node_entry(nodes, id)); }

// Stores `node` under its id: in the place of an earlier entry, else at the end.
void put(NodeMap& nodes, Node node) {
  if (Node* held = entry(nodes, node.id)) {
    *held = std::move(node);
  } else {
    std::string id = node.id;
    nodes.emplace_back(std::move(id), std::move(node));
  }
}

}  // namespace

Registry read_registry() {
  auto home = tarnix_home();
  if (!home) return Registry{.nodes = {}, .configured = false, .home = std::nullopt};
  if (auto payload = _tarnix_list(*home, {.include_account = true})) {
    if (auto nodes = _parse_union(*payload, *home)) {
      return Registry{.nodes = std::move(*nodes), .configured = true, .home = home};
    }
  }
  return _legacy_registry(*home);
}

std::optional<NodeMap> _parse_union(std::string_view payload, std::string_view home) {
  json parsed = json::parse(payload, nullptr, false);
  const json* rows = list_rows(parsed);
  if (rows == nullptr) return std::nullopt;
  NodeMap nodes;
  std::optional<std::string> email;
  bool looked_up = false;
  for (const json& row : *rows) {
    if (!row.is_object()) continue;
    const json* visible = member(row, "agentVisible");
    if (visible != nullptr && visible->is_boolean() && !visible->get<bool>()) continue;
    auto node_id = word_of(row, "id");
    if (!node_id) continue;
    auto availability = text_of(row, "availability");
    if (availability == "shared" || availability == "cloud-only") {
      if (node_entry(nodes, *node_id) != nullptr) continue;
      if (availability == "shared") {
        if (auto node = _grant_node(row, *node_id)) put(nodes, std::move(*node));
        continue;
      }
      if (!looked_up) {
        email = _account_email(home);
        looked_up = true;
      }
      std::optional<std::string> remote_ref;
      if (email && !email->empty()) remote_ref = *email + "/" + *node_id;
      put(nodes, Node{.id = *node_id,
                      .directory = std::nullopt,
                      .parent = text_of(row, "parent"),
                      .shared = false,
                      .remote_ref = std::move(remote_ref)});
      continue;
    }
    Node node = _local_node(row, *node_id);
    const Node* held = node_entry(nodes, *node_id);
    // A row with a working folder on this Mac beats one without.
    if (held == nullptr || (node.directory && !held->directory)) put(nodes, std::move(node));
  }
  return nodes;
}

std::optional<Node> _grant_node(const json& row, std::string_view node_id) {
  auto ref = word_of(row, "ref");
  if (!ref) return std::nullopt;
  return Node{.id = std::string(node_id),
              .directory = std::nullopt,
              .parent = std::nullopt,
              .shared = true,
              .row_uuid = std::move(ref),
              .owner_email = text_of(row, "ownerEmail"),
              .role = text_of(row, "grantRole"),
              .grant_mode = text_of(row, "grantMode")};
}

Node _local_node(const json& row, std::string_view node_id) {
  std::vector<std::string> texts;
  const json* domains = member(row, "domains");
  // Only an array lists folders; any other value lists none.
  if (domains != nullptr && domains->is_array()) {
    for (const json& domain : *domains) {
      if (domain.is_string()) texts.push_back(domain.get<std::string>());
    }
  }
  std::vector<std::string> absolute;
  for (const auto& text : texts) {
    if (!text.empty() && text[0] == '/') absolute.push_back(text);
  }
  std::optional<std::string> parent = text_of(row, "parent");
  if (parent && parent->empty()) parent.reset();
  return Node{.id = std::string(node_id),
              .directory = _route_dir(texts),
              .parent = std::move(parent),
              .shared = truth_of(row, "shared"),
              .domains = std::move(absolute)};
}

std::optional<std::string> _route_dir(const std::vector<std::string>& domains) {
  std::vector<const std::string*> present;
  for (const auto& domain : domains) {
    if (!domain.empty() && domain[0] == '/' && _is_dir(domain)) present.push_back(&domain);
  }
  for (const std::string* folder : present) {
    for (const char* marker : {".tarnix/node.yml", ".wrengal/node.yml"}) {
      if (_is_regular_file(_join(*folder, marker))) return *folder;
    }
  }
  if (present.empty()) return std::nullopt;
  return *present.front();
}

// --- The older lists ---------------------------------------------------------------

Registry _legacy_registry(std::string_view home) {
  Registry unconfigured{.nodes = {}, .configured = false, .home = std::string(home)};
  auto payload = _tarnix_list(home, {.include_account = false});
  if (!payload) return unconfigured;
  auto parsed = _parse(*payload);
  if (!parsed) return unconfigured;
  NodeMap merged = _parse_shares(_shared_list(home).value_or(""));
  // A node of this home always wins over a share of the same name.
  for (auto& [id, node] : *parsed) put(merged, std::move(node));
  return Registry{.nodes = std::move(merged), .configured = true, .home = std::string(home)};
}

std::optional<NodeMap> _parse(std::string_view payload) {
  json parsed = json::parse(payload, nullptr, false);
  const json* rows = list_rows(parsed);
  if (rows == nullptr) return std::nullopt;
  NodeMap nodes;
  for (const json& row : *rows) {
    if (!row.is_object()) continue;
    auto node_id = word_of(row, "id");
    if (!node_id) continue;
    put(nodes, _local_node(row, *node_id));
  }
  return nodes;
}

std::optional<std::string> _shared_list(std::string_view home) {
  return _run_tarnix(home, {"shared", "list", "--json"});
}

NodeMap _parse_shares(std::string_view payload) {
  json parsed = json::parse(payload, nullptr, false);
  const json* rows = list_rows(parsed);
  NodeMap shares;
  if (rows == nullptr) return shares;
  for (const json& row : *rows) {
    if (!row.is_object() || text_of(row, "grantMode") != "hosted") continue;
    auto row_uuid = word_of(row, "id");
    auto title = truth_of(row, "title") ? word_of(row, "title") : word_of(row, "nodeId");
    if (!row_uuid || !title) continue;
    put(shares, Node{.id = *title,
                     .directory = std::nullopt,
                     .parent = std::nullopt,
                     .shared = true,
                     .domains = {},
                     .row_uuid = std::move(row_uuid),
                     .owner_email = text_of(row, "ownerEmail"),
                     .role = text_of(row, "grantRole"),
                     .grant_mode = "hosted",
                     .remote_ref = std::nullopt});
  }
  return shares;
}

}  // namespace vardeko::nodes
