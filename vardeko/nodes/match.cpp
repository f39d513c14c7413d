// Turning a typed node name into one node of a registry, or into the reply
// that says why no single node was meant.
#include <algorithm>

#include "platform/unicode.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/nodes/text.hpp"

namespace vardeko::nodes {

namespace {

constexpr std::string_view USAGE = "Usage: /node <name> \u2014 `/node list` lists the names.";
constexpr std::string_view WARNING = "\u26A0\uFE0F ";
constexpr std::string_view NOTICE = "\u2139\uFE0F ";

std::string no_such_node(std::string_view name) {
  return std::string(WARNING) + "No node '" + std::string(name) + "'. `/node list` lists the names you can use.";
}

Match found(const Node& node) { return Match{.node = node, .message = "", .note = ""}; }

}  // namespace

Match find(std::string_view text, const Registry& registry, const FindOptions& options) {
  std::string wanted = _collapse_spaces(_strip_quotes(_strip(text)));
  if (wanted.empty()) return Match{.node = std::nullopt, .message = std::string(USAGE)};
  std::string key = platform::unicode::casefold(wanted);
  if (options.apex_id && key == APEX_HANDLE) return _match_apex(registry, *options.apex_id);

  std::vector<std::pair<std::string, const Node*>> candidates;
  for (const auto& [id, node] : registry.nodes) {
    std::string folded = platform::unicode::casefold(node.id);
    if (folded == key) return found(node);
    if (folded.starts_with(key)) candidates.emplace_back(std::move(folded), &node);
  }
  // UTF-8 byte order is code point order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (candidates.size() == 1) return found(*candidates.front().second);
  if (candidates.empty()) return Match{.node = std::nullopt, .message = no_such_node(wanted)};
  std::string ids;
  for (const auto& [folded, node] : candidates) {
    if (!ids.empty()) ids += ", ";
    ids += node->id;
  }
  return Match{.node = std::nullopt,
               .message = std::string(WARNING) + "'" + wanted + "' matches several nodes: " + ids +
                          ". Type one of them in full."};
}

Match _match_apex(const Registry& registry, std::string_view apex_id) {
  const Node* apex = node_entry(registry.nodes, apex_id);
  if (apex == nullptr) return Match{.node = std::nullopt, .message = no_such_node(APEX_HANDLE)};
  for (const auto& [id, node] : registry.nodes) {
    if (node.id != apex_id && platform::unicode::casefold(node.id) == APEX_HANDLE) {
      std::string handle(APEX_HANDLE);
      std::string note = std::string(NOTICE) + "'" + handle +
                         "' is the reserved handle for the top-level project, so it resolved to '" +
                         std::string(apex_id) + "'. Your node named '" + node.id +
                         "' is shadowed by it \u2014 reach that one by a shorter unique prefix (/node " +
                         handle.substr(0, handle.size() - 1) + ") or rename it.";
      return Match{.node = *apex, .message = "", .note = std::move(note)};
    }
  }
  return found(*apex);
}

std::string standalone_text(const StandaloneOptions& options) {
  std::string text =
      "**Nodes**\n\nNo named project list on this Mac, so every message runs in the one working directory I "
      "was configured with";
  if (options.show_path) text += " (" + config::transport().WORKING_DIR.string() + ")";
  text +=
      ".\n\nSit in a folder with `/node ~/path/` \u2014 a trailing slash is added if you skip it. "
      "`/node home` returns to that working directory.";
  return text;
}

}  // namespace vardeko::nodes
