#include "vardeko/format/text.hpp"

#include "platform/html.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace vardeko::format {

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_word(char32_t c) { return c == U'_' || platform::unicode::is_alnum(c); }

namespace {

char32_t decode_at(std::string_view text, std::size_t& pos) {
  auto cp = platform::utf8::next(text, pos);
  return cp ? *cp : platform::utf8::REPLACEMENT;
}

}  // namespace

std::string_view rstrip(std::string_view text) {
  std::size_t pos = 0;
  std::size_t keep = 0;
  while (pos < text.size()) {
    char32_t c = decode_at(text, pos);
    if (!is_white(c)) keep = pos;
  }
  return text.substr(0, keep);
}

std::string_view strip(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    if (!is_white(decode_at(text, pos))) {
      pos = at;
      break;
    }
  }
  return rstrip(text.substr(pos));
}

bool is_blank(std::string_view text) { return strip(text).empty(); }

std::optional<char32_t> code_point_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  return decode_at(text, pos);
}

std::optional<char32_t> code_point_before(std::string_view text, std::size_t pos) {
  if (pos == 0 || pos > text.size()) return std::nullopt;
  std::size_t start = pos - 1;
  // Back over at most three continuation bytes to the lead byte.
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t at = start;
  char32_t c = decode_at(text, at);
  return at == pos ? c : platform::utf8::REPLACEMENT;
}

std::string escape_text(std::string_view text) { return platform::html::escape(text, false); }

std::string escape_attr(std::string_view text) { return platform::html::escape(text, true); }

std::string strip_tags(std::string_view text) {
  // "<[^>]+>": a "<", at least one character that is not ">", then the first
  // ">". When no ">" follows a "<", none follows any later "<" either, so the
  // rest of the text stays as it is.
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find('<', pos);
    if (open == std::string_view::npos || open + 1 >= text.size()) break;
    if (text[open + 1] == '>') {  // "<>" is no tag
      out.append(text.substr(pos, open + 2 - pos));
      pos = open + 2;
      continue;
    }
    std::size_t close = text.find('>', open + 2);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    pos = close + 1;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t at = text.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

ForwardFinder ForwardFinder::of(std::string_view text, std::function<bool(char32_t)> test) {
  return ForwardFinder(text, [text, test = std::move(test)](std::size_t pos) {
    std::size_t at = pos;
    return test(decode_at(text, at));
  });
}

std::size_t ForwardFinder::next(std::size_t pos) {
  // The kept answer holds for any position between where that search began
  // and what it found (or the end, when it found nothing).
  if (searched_from_ != std::string_view::npos && pos >= searched_from_ && pos <= found_) return found_;
  searched_from_ = pos;
  found_ = std::string_view::npos;
  std::size_t at = pos;
  while (at < text_.size()) {
    if (test_(at)) {
      found_ = at;
      break;
    }
    platform::utf8::next(text_, at);
  }
  return found_;
}

}  // namespace vardeko::format
