#include "vardeko/apierrors/excerpt.hpp"

#include <nlohmann/json.hpp>

#include "platform/json_reader.hpp"
#include "platform/regex.hpp"
#include "platform/utf8.hpp"
#include "vardeko/apierrors/text.hpp"

namespace vardeko::apierrors {

namespace {

using platform::regex::Regex;

const Regex& PATH_RE() {
  static const Regex re(R"((/[U]sers/[^\s:"']+|/(?:tmp|var|opt|home|etc|private)/[^\s:"']+))");
  return re;
}

const Regex& TOKEN_RE() {
  static const Regex re(R"([A-Za-z0-9_\-]{24,})");
  return re;
}

// A repeated member keeps its first place and takes its last value, as a
// dictionary built from the members in order would.
nlohmann::ordered_json build_object(platform::json::Members&& members) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (auto& [key, value] : members) object[key] = std::move(value);
  return object;
}

}  // namespace

std::string _pick_error_line(std::optional<std::string_view> text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : _splitlines(text.value_or(""))) {
    std::string_view stripped = _strip(line);
    if (!stripped.empty()) lines.push_back(stripped);
  }
  if (lines.empty()) return {};
  std::vector<std::string> lowered;
  lowered.reserve(lines.size());
  for (std::string_view line : lines) lowered.push_back(_lower(line));
  for (std::string_view keyword : ERROR_KEYWORDS) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lowered[i].find(keyword) != std::string::npos) return std::string(lines[i]);
    }
  }
  return std::string(lines.back());
}

std::optional<std::string> _find_message(const nlohmann::ordered_json& node, int depth) {
  if (depth > JSON_MESSAGE_DEPTH || !node.is_object()) return std::nullopt;
  for (std::string_view key : JSON_MESSAGE_KEYS) {
    auto it = node.find(key);
    if (it == node.end() || !it->is_string()) continue;
    std::string_view message = _strip(it->get_ref<const std::string&>());
    if (!message.empty()) return std::string(message);
  }
  for (const auto& member : node.items()) {
    if (auto found = _find_message(member.value(), depth + 1)) return found;
  }
  return std::nullopt;
}

std::optional<std::string> _json_error_message(std::string_view line) {
  std::size_t brace = line.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  nlohmann::ordered_json value;
  try {
    value = platform::json::loads(line.substr(brace), {.object_builder = build_object});
  } catch (const platform::json::JsonReadError&) {
    // Not one JSON value (or not one this reader takes): the line stands.
    return std::nullopt;
  }
  return _find_message(value, 0);
}

std::string sanitize_excerpt(std::optional<std::string_view> text, std::size_t limit) {
  std::string valid = platform::utf8::to_valid(text.value_or(""));
  std::string line = _pick_error_line(valid);
  if (line.empty()) return {};
  if (auto message = _json_error_message(line)) line = std::move(*message);
  line = PATH_RE().replace(line, [](const auto&) { return std::string(PATH_MARKER); });
  line = TOKEN_RE().replace(line, [](const auto&) { return std::string(TOKEN_MARKER); });
  return platform::utf8::prefix(_collapse_line(line), limit);
}

}  // namespace vardeko::apierrors
