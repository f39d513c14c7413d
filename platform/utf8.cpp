#include "platform/utf8.hpp"

#include <algorithm>

namespace platform::utf8 {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Valid range of the second byte for a lead byte (Unicode table 3-7); the
// narrower ranges exclude overlong forms, surrogates and values past U+10FFFF.
bool second_byte_ok(unsigned char lead, unsigned char second) {
  switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_continuation(second);
  }
}

// Byte range [begin, end) of each code point (or invalid sequence) in turn.
template <typename Visit>
void for_each_unit(std::string_view text, Visit visit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t begin = pos;
    auto cp = next(text, pos);
    visit(begin, pos, cp);
  }
}

}  // namespace

std::optional<char32_t> next(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t need;
  char32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
  } else {
    ++pos;
    return std::nullopt;
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    if (i >= text.size()) {
      pos = i;
      return std::nullopt;
    }
    unsigned char b = byte(i);
    bool ok = k == 0 ? second_byte_ok(lead, b) : is_continuation(b);
    if (!ok) {
      pos = i;  // the maximal subpart ends before the offending byte
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  return cp;
}

std::optional<std::size_t> first_invalid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t begin = pos;
    if (!next(text, pos)) return begin;
  }
  return std::nullopt;
}

bool is_valid(std::string_view text) { return !first_invalid(text).has_value(); }

std::size_t length(std::string_view text) {
  std::size_t count = 0;
  for_each_unit(text, [&](std::size_t, std::size_t, const std::optional<char32_t>&) { ++count; });
  return count;
}

void append(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = REPLACEMENT;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for_each_unit(text, [&](std::size_t, std::size_t, const std::optional<char32_t>& cp) {
    out.push_back(cp.value_or(REPLACEMENT));
  });
  return out;
}

std::string encode(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points) append(out, cp);
  return out;
}

std::string to_valid(std::string_view text) {
  if (is_valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for_each_unit(text, [&](std::size_t begin, std::size_t end, const std::optional<char32_t>& cp) {
    if (cp) {
      out.append(text.substr(begin, end - begin));
    } else {
      append(out, REPLACEMENT);
    }
  });
  return out;
}

std::string slice(std::string_view text, std::ptrdiff_t start, std::optional<std::ptrdiff_t> stop) {
  const auto n = static_cast<std::ptrdiff_t>(length(text));
  auto clamp_index = [n](std::ptrdiff_t i) {
    if (i < 0) i += n;
    return std::clamp<std::ptrdiff_t>(i, 0, n);
  };
  std::ptrdiff_t from = clamp_index(start);
  std::ptrdiff_t to = stop ? clamp_index(*stop) : n;
  if (from >= to) return {};
  std::string out;
  std::ptrdiff_t index = 0;
  for_each_unit(text, [&](std::size_t begin, std::size_t end, const std::optional<char32_t>& cp) {
    if (index >= from && index < to) {
      if (cp) {
        out.append(text.substr(begin, end - begin));
      } else {
        append(out, REPLACEMENT);
      }
    }
    ++index;
  });
  return out;
}

std::string prefix(std::string_view text, std::size_t max_code_points) {
  return slice(text, 0, static_cast<std::ptrdiff_t>(max_code_points));
}

}  // namespace platform::utf8
