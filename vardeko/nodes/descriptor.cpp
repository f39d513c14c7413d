// A node's short descriptor: the description and heartbeat lines of its
// node.yml, read by a line scan (no YAML parser: only top-level keys written
// at the very start of a line count, with the text on the key's own line).
#include <array>

#include "platform/files.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/nodes/text.hpp"

namespace vardeko::nodes {

namespace {

constexpr std::string_view ELLIPSIS = "\u2026";

bool is_line_break(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
    case U'\v':
    case U'\f':
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto c = platform::utf8::next(text, pos);
    if (c && is_line_break(*c)) {
      if (*c == U'\r' && pos < text.size() && text[pos] == '\n') ++pos;
      lines.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(start, pos - start));
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

std::string key_value(std::string_view line) {
  return _strip_quotes(_strip(line.substr(line.find(':') + 1)));
}

bool is_false_value(std::string_view value) {
  static constexpr std::array<std::string_view, 6> words{"false", "null", "~", "[]", "{}", ""};
  std::string folded = platform::unicode::casefold(value);
  for (auto word : words) {
    if (folded == word) return true;
  }
  return false;
}

// Whether the first non-blank line after `index` is indented: the key then
// holds a nested block.
bool nested_after(const std::vector<std::string>& lines, std::size_t index) {
  for (std::size_t i = index + 1; i < lines.size(); ++i) {
    if (_is_blank(lines[i])) continue;
    return lines[i][0] == ' ' || lines[i][0] == '\t';
  }
  return false;
}

}  // namespace

Descriptor node_descriptor(std::optional<std::string_view> directory) {
  if (!directory || directory->empty()) return {"", std::nullopt};
  auto path = _descriptor_path(*directory);
  if (!path) return {"", std::nullopt};
  std::string text;
  try {
    text = platform::files::read_text(*path);
  } catch (const platform::files::FileError&) {
    return {"", std::nullopt};
  }
  auto [description, heartbeat] = _scan_descriptor(_decode_output(text));
  return {truncate_description(description), heartbeat};
}

std::optional<std::string> _descriptor_path(std::string_view directory) {
  for (const char* marker : {".tarnix/node.yml", ".wrengal/node.yml"}) {
    std::string candidate = _join(directory, marker);
    if (_is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Descriptor _scan_descriptor(std::string_view text) {
  std::string description;
  std::optional<bool> heartbeat;
  std::vector<std::string> lines = split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with("description:")) {
      description = key_value(line);
    } else if (line.starts_with("heartbeat:")) {
      std::string value = key_value(line);
      if (!is_false_value(value)) {
        heartbeat = true;
      } else {
        heartbeat = value.empty() && nested_after(lines, i);
      }
    }
  }
  return {description, heartbeat};
}

std::string truncate_description(std::string_view text, long long limit) {
  std::string collapsed = _collapse_spaces(text);
  if (collapsed.empty()) return collapsed;
  long long length = static_cast<long long>(platform::utf8::length(collapsed));
  if (length <= limit) return collapsed;
  if (limit <= 1) return std::string(ELLIPSIS);
  std::string cut = platform::utf8::prefix(collapsed, static_cast<std::size_t>(limit - 1));
  // Only trailing white space can remain: the text was already collapsed.
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  return cut + std::string(ELLIPSIS);
}

}  // namespace vardeko::nodes
