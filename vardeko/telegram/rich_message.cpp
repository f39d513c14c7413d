#include "vardeko/telegram/rich_message.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace vardeko::telegram {

namespace {

using Json = nlohmann::ordered_json;

// A missing member reads as null, which is none of the kinds read here.
const Json& member(const Json& object, std::string_view key) {
  static const Json absent;
  auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

bool is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = platform::utf8::next(text, pos);
    if (!c || !platform::unicode::is_space(*c)) return false;
  }
  return true;
}

bool is_literal_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string quote_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : split_lines(text)) lines.push_back("> " + std::string(line));
  return join(lines, "\n");
}

bool has_text_member(std::string_view kind) {
  return std::find(RICH_INLINE_WITH_TEXT.begin(), RICH_INLINE_WITH_TEXT.end(), kind) != RICH_INLINE_WITH_TEXT.end();
}

// One flattening call: the two budgets it shares between its inner steps.
class Flattener {
 public:
  std::string blocks(const Json& value, long long depth, std::string_view separator = "\n\n") {
    if (!value.is_array() || depth > RICH_TEXT_MAX_DEPTH) return {};
    std::vector<std::string> parts;
    for (const Json& element : value) {
      if (spent()) break;
      std::string text = block(element, depth);
      if (!is_blank(text)) parts.push_back(std::move(text));
    }
    return join(parts, separator);
  }

 private:
  bool spent() const { return nodes_ == 0 || chars_ == 0; }

  bool enter(long long depth) {
    if (depth > RICH_TEXT_MAX_DEPTH || spent()) return false;
    --nodes_;
    return true;
  }

  std::string leaf(const Json& value) {
    if (!value.is_string() || chars_ == 0) return {};
    std::string taken = platform::utf8::prefix(value.get_ref<const std::string&>(), static_cast<std::size_t>(chars_));
    chars_ -= static_cast<long long>(platform::utf8::length(taken));
    return taken;
  }

  std::string inline_content(const Json& value, long long depth) {
    if (!enter(depth)) return {};
    if (value.is_string()) return leaf(value);
    if (value.is_array()) {
      std::string out;
      for (const Json& element : value) {
        if (spent()) break;
        out += inline_content(element, depth + 1);
      }
      return out;
    }
    if (!value.is_object()) return {};
    const Json& type = member(value, "type");
    if (!type.is_string()) return {};
    const std::string& kind = type.get_ref<const std::string&>();
    if (has_text_member(kind)) return inline_content(member(value, "text"), depth + 1);
    if (kind == "custom_emoji") return leaf(member(value, "alternative_text"));
    if (kind == "mathematical_expression") return leaf(member(value, "expression"));
    return {};
  }

  std::string block(const Json& value, long long depth) {
    if (!enter(depth) || !value.is_object()) return {};
    const Json& type = member(value, "type");
    if (!type.is_string()) return {};
    const std::string& kind = type.get_ref<const std::string&>();
    if (kind == "paragraph" || kind == "heading" || kind == "pre" || kind == "footer") {
      return inline_content(member(value, "text"), depth + 1);
    }
    if (kind == "mathematical_expression") return leaf(member(value, "expression"));
    if (kind == "pullquote" || kind == "expandable_blockquote") {
      std::string text = inline_content(member(value, "text"), depth + 1);
      return text.empty() ? std::string() : quote_lines(text);
    }
    if (kind == "blockquote") {
      std::string text = blocks(member(value, "blocks"), depth + 1);
      return text.empty() ? std::string() : quote_lines(text);
    }
    if (kind == "details") {
      std::string summary = inline_content(member(value, "summary"), depth + 1);
      std::string body = blocks(member(value, "blocks"), depth + 1);
      std::vector<std::string> parts;
      if (!summary.empty()) parts.push_back(std::move(summary));
      if (!body.empty()) parts.push_back(std::move(body));
      return join(parts, "\n");
    }
    if (kind == "list") return list(value, depth);
    return {};
  }

  // "label" when it is non-blank text, else "value" when an integer, else "-".
  static std::string plain_label(const Json& item) {
    const Json& label = member(item, "label");
    if (label.is_string() && !is_blank(label.get_ref<const std::string&>())) return label.get<std::string>();
    if (const Json& number = member(item, "value"); number.is_number_integer()) {
      std::string text = number.dump();
      text.push_back('.');
      return text;
    }
    return std::string(1, '-');
  }

  static std::string label_of(const Json& item) {
    std::string text = platform::utf8::prefix(plain_label(item), 32);
    if (is_literal_true(member(item, "has_checkbox"))) {
      text.append(is_literal_true(member(item, "is_checked")) ? " [x]" : " [ ]");
    }
    return text;
  }

  std::string list(const Json& value, long long depth) {
    const Json& items = member(value, "items");
    if (!items.is_array()) return {};
    std::vector<std::string> entries;
    for (const Json& item : items) {
      if (!enter(depth + 1)) break;
      if (!item.is_object()) continue;
      std::string body = blocks(member(item, "blocks"), depth + 2, "\n");
      if (is_blank(body)) continue;
      std::vector<std::string_view> lines = split_lines(body);
      std::string entry = label_of(item) + " " + std::string(lines.front());
      for (std::size_t i = 1; i < lines.size(); ++i) entry += "\n  " + std::string(lines[i]);
      entries.push_back(std::move(entry));
    }
    return join(entries, "\n");
  }

  long long nodes_ = RICH_TEXT_MAX_NODES;
  long long chars_ = RICH_TEXT_MAX_CHARS;
};

}  // namespace

std::optional<std::string> _render_rich_message(const nlohmann::ordered_json& rich_message) {
  if (!rich_message.is_object()) return std::nullopt;
  Flattener flattener;
  std::string text = flattener.blocks(member(rich_message, "blocks"), 0);
  text = platform::utf8::prefix(text, static_cast<std::size_t>(RICH_TEXT_MAX_CHARS));
  std::size_t first = text.find_first_not_of('\n');
  if (first == std::string::npos) return std::nullopt;
  std::size_t last = text.find_last_not_of('\n');
  text = text.substr(first, last - first + 1);
  if (is_blank(text)) return std::nullopt;
  return text;
}

}  // namespace vardeko::telegram
