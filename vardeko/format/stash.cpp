#include "vardeko/format/stash.hpp"

#include <limits>

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace vardeko::format {
namespace {

// Unicode encodes the decimal digits of every script as runs of ten code
// points from zero to nine, some runs back to back (the mathematical digits),
// so a digit's value is its distance from the start of its run, modulo ten.
int digit_value(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  char32_t first = c;
  while (first > 0 && c - first < 100 && platform::unicode::is_decimal_digit(first - 1)) --first;
  return static_cast<int>((c - first) % 10);
}

// The digits as ASCII without leading zeros ("0" for zero).
std::string canonical_digits(std::string_view digits) {
  std::string out;
  std::size_t pos = 0;
  while (pos < digits.size()) {
    auto c = platform::utf8::next(digits, pos);
    char d = static_cast<char>('0' + (c ? digit_value(*c) : 0));
    if (out == "0") out.clear();
    out += d;
  }
  return out;
}

// Built by appending: GCC 12 warns falsely (-Wrestrict) on "+" chains here.
std::string enclosed(std::string_view head, std::string_view middle, std::string_view tail) {
  std::string out;
  out.reserve(head.size() + middle.size() + tail.size());
  out.append(head).append(middle).append(tail);
  return out;
}

std::string token_of(std::string_view digits) {
  return enclosed(std::string_view("\0", 1), canonical_digits(digits), "\x01");
}

// The index of a placeholder written exactly as `placeholder` writes it
// (ASCII digits, no leading zero) starting at `pos`, and its length.
std::optional<std::pair<std::size_t, std::size_t>> plain_placeholder_at(std::string_view text,
                                                                         std::size_t pos) {
  if (text[pos] != '\0') return std::nullopt;
  std::size_t i = pos + 1;
  std::size_t value = 0;
  bool overflow = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    std::size_t d = static_cast<std::size_t>(text[i] - '0');
    if (value > (std::numeric_limits<std::size_t>::max() - d) / 10) overflow = true;
    value = value * 10 + d;
    ++i;
  }
  std::size_t digits = i - pos - 1;
  if (digits == 0 || overflow || (digits > 1 && text[pos + 1] == '0')) return std::nullopt;
  if (i >= text.size() || text[i] != '\x01') return std::nullopt;
  return std::make_pair(value, i + 1 - pos);
}

// `text` with the placeholders of entries below `limit` replaced by their
// expansions.
std::string expand(std::string_view text, const std::vector<std::string>& expanded, std::size_t limit) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nul = text.find('\0', pos);
    if (nul == std::string_view::npos) break;
    out.append(text.substr(pos, nul - pos));
    auto found = plain_placeholder_at(text, nul);
    if (found && found->first < limit) {
      out.append(expanded[found->first]);
      pos = nul + found->second;
    } else {
      out += '\0';
      pos = nul + 1;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace

const platform::regex::Regex& PLACEHOLDER_RE() {
  static const platform::regex::Regex re("\\x00(\\d+)\\x01");
  return re;
}

std::string placeholder(std::size_t index) {
  return enclosed(std::string_view("\0", 1), std::to_string(index), "\x01");
}

std::optional<std::size_t> placeholder_index(std::string_view digits) {
  std::string ascii = canonical_digits(digits);
  if (ascii.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : ascii) {
    std::size_t d = static_cast<std::size_t>(c - '0');
    if (value > (std::numeric_limits<std::size_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::string _stash(Stash& stash, std::string fragment) {
  stash.push_back(std::move(fragment));
  return placeholder(stash.size() - 1);
}

bool _is_code_placeholder(const Stash& stash, std::string_view token) {
  auto m = PLACEHOLDER_RE().full_match(token);
  if (!m) return false;
  auto index = placeholder_index(m->str(1));
  if (!index || *index >= stash.size()) return false;
  const std::string& entry = stash[*index];
  return entry.find("<code>") != std::string::npos || entry.find("<pre>") != std::string::npos;
}

std::string _wrap(const Stash& stash, std::string_view tag, std::string_view inner) {
  const std::string open = enclosed("<", tag, ">");
  const std::string close = enclosed("</", tag, ">");
  auto pieces = PLACEHOLDER_RE().split(inner);
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = *pieces[i];  // the one group always takes part
    if (i % 2 == 1) {
      std::string token = token_of(piece);
      if (_is_code_placeholder(stash, token)) {
        out += token;
      } else {
        out.append(open).append(token).append(close);
      }
    } else if (!piece.empty()) {
      out.append(open).append(piece).append(close);
    }
  }
  return out;
}

std::string restore_placeholders(const Stash& stash, std::string_view text) {
  // Putting entries back from the highest index down, each occurrence at a
  // time, comes to the same: an entry only ever holds placeholders of earlier
  // entries, so expanding entries in stash order, each from the expansions
  // before it, gives every entry in full. A placeholder of a later entry inside
  // an earlier one would stay as it is in both ways.
  std::vector<std::string> expanded;
  expanded.reserve(stash.size());
  for (std::size_t i = 0; i < stash.size(); ++i) expanded.push_back(expand(stash[i], expanded, i));
  return expand(text, expanded, stash.size());
}

}  // namespace vardeko::format
