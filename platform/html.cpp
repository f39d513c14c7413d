#include "platform/html.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

#include "platform/utf8.hpp"

namespace platform::html {
namespace {

struct Entity {
  std::string_view name;   // without the leading "&"
  std::string_view value;  // UTF-8
};

constexpr Entity ENTITIES[] = {
#include "platform/html_entities.inc"
};

// The longest entity name, "CounterClockwiseContourIntegral;".
constexpr std::size_t LONGEST_NAME = 32;

std::optional<std::string_view> lookup(std::string_view name) {
  auto it = std::lower_bound(std::begin(ENTITIES), std::end(ENTITIES), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it == std::end(ENTITIES) || it->name != name) return std::nullopt;
  return it->value;
}

// Characters that the windows-1252 encoding puts at 0x80 to 0x9F, which the
// standard substitutes for numeric references to those C1 controls; 0 marks
// the five positions that stay as they are.
constexpr char32_t WINDOWS_1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

constexpr std::uint32_t TOO_LARGE = 0x110000;

char32_t numeric_reference(std::uint32_t value) {
  if (value == 0 || value >= TOO_LARGE || (value >= 0xD800 && value <= 0xDFFF)) return utf8::REPLACEMENT;
  if (value >= 0x80 && value <= 0x9F && WINDOWS_1252[value - 0x80] != 0) return WINDOWS_1252[value - 0x80];
  return value;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int digit_value(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A numeric reference at `amp` ("&#..."): appends its character and returns
// the offset after it, or none when no digit follows.
std::optional<std::size_t> decode_numeric(std::string_view text, std::size_t amp, std::string& out) {
  std::size_t i = amp + 2;
  bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  std::size_t digits_start = i;
  std::uint32_t value = 0;
  for (; i < text.size(); ++i) {
    int d = digit_value(text[i], hex);
    if (d < 0) break;
    // Saturate: every value from 0x110000 on decodes alike.
    value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d), TOO_LARGE);
  }
  if (i == digits_start) return std::nullopt;
  if (i < text.size() && text[i] == ';') ++i;
  utf8::append(out, numeric_reference(value));
  return i;
}

// A named reference at `amp`: appends its value and returns the offset after
// the longest name that the text there starts with, or none.
std::optional<std::size_t> decode_named(std::string_view text, std::size_t amp, std::string& out) {
  std::size_t start = amp + 1;
  std::size_t run = 0;
  while (start + run < text.size() && run <= LONGEST_NAME && is_ascii_alnum(text[start + run])) ++run;
  if (run < LONGEST_NAME && start + run < text.size() && text[start + run] == ';') {
    if (auto value = lookup(text.substr(start, run + 1))) {
      out.append(*value);
      return start + run + 1;
    }
  }
  // Only the legacy names stand without ";", and none is shorter than two.
  for (std::size_t len = std::min(run, LONGEST_NAME); len >= 2; --len) {
    if (auto value = lookup(text.substr(start, len))) {
      out.append(*value);
      return start + len;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string escape(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (quote) out += "&quot;"; else out += c;
        break;
      case '\'':
        if (quote) out += "&#x27;"; else out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, amp - pos));
    std::optional<std::size_t> after;
    if (amp + 1 < text.size() && text[amp + 1] == '#') {
      after = decode_numeric(text, amp, out);
    } else {
      after = decode_named(text, amp, out);
    }
    if (after) {
      pos = *after;
    } else {
      out += '&';
      pos = amp + 1;
    }
  }
  return out;
}

}  // namespace platform::html
