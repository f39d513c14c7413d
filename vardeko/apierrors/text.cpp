#include "vardeko/apierrors/text.hpp"

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace vardeko::apierrors {

namespace {

constexpr char32_t CAPITAL_I_WITH_DOT = 0x0130;

bool is_line_break(char32_t c) {
  switch (c) {
    case U'\n': case U'\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

bool is_space_at(std::string_view text, std::size_t& pos) {
  auto c = platform::utf8::next(text, pos);
  return c && platform::unicode::is_space(*c);
}

}  // namespace

std::string _lower(std::string_view text) {
  // The per-character mapping sends U+0130 to a plain "i"; the full mapping
  // keeps its dot as U+0307, so "İ" never passes for an "i" in a needle.
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0, run = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto c = platform::utf8::next(text, pos);
    if (c && *c == CAPITAL_I_WITH_DOT) {
      out += platform::unicode::lower(text.substr(run, start - run));
      out += "i\xCC\x87";
      run = pos;
    }
  }
  out += platform::unicode::lower(text.substr(run));
  return out;
}

bool _contains_any(std::string_view haystack, std::span<const std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (haystack.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

std::string_view _strip(std::string_view text) {
  std::size_t pos = 0, begin = text.size(), end = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    if (!is_space_at(text, pos)) {
      if (begin == text.size()) begin = start;
      end = pos;
    }
  }
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> _splitlines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0, line_start = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto c = platform::utf8::next(text, pos);
    if (!c || !is_line_break(*c)) continue;
    lines.push_back(text.substr(line_start, start - line_start));
    if (*c == U'\r' && pos < text.size() && text[pos] == '\n') ++pos;
    line_start = pos;
  }
  if (line_start < text.size()) lines.push_back(text.substr(line_start));
  return lines;
}

std::string _join_lines(std::span<const std::string_view> lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string _collapse_line(std::string_view text) {
  std::string out;
  std::size_t pos = 0, word_start = 0;
  bool in_word = false;
  auto flush = [&](std::size_t word_end) {
    if (!out.empty()) out += ' ';
    out.append(text.substr(word_start, word_end - word_start));
  };
  while (pos < text.size()) {
    std::size_t start = pos;
    bool space = is_space_at(text, pos);
    if (space && in_word) {
      flush(start);
      in_word = false;
    } else if (!space && !in_word) {
      word_start = start;
      in_word = true;
    }
  }
  if (in_word) flush(text.size());
  return out;
}

}  // namespace vardeko::apierrors
