#include <algorithm>
#include <filesystem>

#include "vardeko/nodes/nodes.hpp"

namespace vardeko::nodes {

bool Node::hosted_share() const { return row_uuid.has_value() && grant_mode != "local"; }

bool Node::unmounted_share() const { return row_uuid.has_value() && grant_mode == "local" && !directory; }

bool Node::remote() const { return remote_ref.has_value(); }

std::optional<std::string> Node::seat_ref() const { return hosted_share() ? row_uuid : remote_ref; }

bool Node::routable() const { return directory.has_value() || seat_ref().has_value(); }

std::vector<std::string> Node::folder_paths() const {
  std::vector<std::string> entries = domains;
  entries.push_back(directory.value_or(""));
  std::vector<std::string> result;
  for (const auto& entry : entries) {
    if (entry.empty() || entry[0] != '/' || entry.find('\0') != std::string::npos) continue;
    std::error_code ec;
    // Folders that do not exist (yet) still count: they resolve as far as
    // they can, the way the turn gate records a turn's folder.
    std::string resolved = std::filesystem::weakly_canonical(entry, ec).string();
    if (ec) continue;
    while (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
    if (std::find(result.begin(), result.end(), resolved) == result.end()) result.push_back(resolved);
  }
  return result;
}

const Node* node_entry(const NodeMap& nodes, std::string_view id) {
  for (const auto& [key, node] : nodes) {
    if (key == id) return &node;
  }
  return nullptr;
}

Registry Registry::scoped(NodeMap visible) const {
  return Registry{.nodes = std::move(visible), .configured = configured, .home = home};
}

}  // namespace vardeko::nodes

namespace {

template <typename T>
void mix(std::size_t& seed, const T& value) {
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

std::size_t std::hash<vardeko::nodes::Node>::operator()(const vardeko::nodes::Node& node) const noexcept {
  std::size_t seed = 0;
  mix(seed, node.id);
  mix(seed, node.directory);
  mix(seed, node.parent);
  mix(seed, node.shared);
  mix(seed, node.domains.size());
  for (const auto& domain : node.domains) mix(seed, domain);
  mix(seed, node.row_uuid);
  mix(seed, node.owner_email);
  mix(seed, node.role);
  mix(seed, node.grant_mode);
  mix(seed, node.remote_ref);
  return seed;
}
