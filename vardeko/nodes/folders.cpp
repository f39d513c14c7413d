// Seating a lane in a plain folder, and the folder each node id runs in.
#include "vardeko/config/transport.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/nodes/text.hpp"

namespace vardeko::nodes {

bool is_folder_arg(std::string_view text) {
  std::string rest = _lstrip(text);
  return !rest.empty() && rest[0] == '~';
}

bool is_folder_slug(std::string_view slug) { return !slug.empty() && slug.front() == '/' && slug.back() == '/'; }

std::string with_trailing_slash(std::string_view path) {
  if (path.empty() || path.back() == '/') return std::string(path);
  return std::string(path) + "/";
}

std::pair<std::optional<std::string>, std::optional<std::string>> parse_folder_arg(std::string_view text) {
  std::string raw = _strip_quotes(_strip(text));
  if (!is_folder_arg(raw)) return {std::nullopt, std::string(FOLDER_ARG_HELP)};
  std::string absolute = _abspath(_expand_user(raw));
  std::string slug = with_trailing_slash(absolute);
  if (_is_dir(absolute)) return {slug, std::nullopt};
  return {std::nullopt, std::string(FOLDER_MISSING) + slug};
}

std::optional<std::string> resolve(std::string_view slug, const Registry* registry) {
  std::optional<Registry> read;
  if (registry == nullptr) {
    read = read_registry();
    registry = &*read;
  }
  if (const Node* node = node_entry(registry->nodes, slug)) return node->directory;
  if (slug == config::STANDALONE_NODE_SLUG) return config::transport().WORKING_DIR.string();
  if (is_folder_slug(slug)) return std::string(slug);
  return std::nullopt;
}

}  // namespace vardeko::nodes
