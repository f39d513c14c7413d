#pragma once
// Text helpers shared by the formatting topics: the white-space set, trimming,
// the two HTML escapings and tag removal. Every position is a byte offset on a
// code-point boundary; every length that a rule counts is in code points.
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace vardeko::format {

// One table row: its cells in order.
using Row = std::vector<std::string>;

// The white-space set of the formatting rules, 29 code points: U+0009 to
// U+000D, U+001C to U+001F, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white(char32_t c);

// The same set as the body of a regular-expression character class, for
// "[" WHITE "]" and "[^" WHITE "]" (PCRE2's own "\s" lacks U+001C to U+001F).
inline constexpr std::string_view WHITE =
    "\\t-\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}"
    "\\x{205f}\\x{3000}";

// A word character: a letter or digit of any script, or the underscore.
bool is_word(char32_t c);

// `text` without white space at both ends, or at its end only.
std::string_view strip(std::string_view text);
std::string_view rstrip(std::string_view text);
bool is_blank(std::string_view text);

// The code point that starts at `pos` / ends right before `pos`; none at the
// edges of the text (an ill-formed byte reads as U+FFFD).
std::optional<char32_t> code_point_at(std::string_view text, std::size_t pos);
std::optional<char32_t> code_point_before(std::string_view text, std::size_t pos);

// Text escaping ("&", "<", ">") and attribute escaping (also '"' and "'").
std::string escape_text(std::string_view text);
std::string escape_attr(std::string_view text);

// `text` with every match of "<[^>]+>" removed.
std::string strip_tags(std::string_view text);

// Every occurrence of `from` replaced by `to`, left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The first offset at or after a position where a test holds (tried at every
// code-point boundary).
// Asking with positions that never go down costs one pass over the text in
// all: the last answer is kept and reused while it still holds. Hand-written
// scanners use it where a regular expression would search the same stretch
// again from every start and grow quadratic on unbalanced markup.
class ForwardFinder {
 public:
  ForwardFinder(std::string_view text, std::function<bool(std::size_t)> test)
      : text_(text), test_(std::move(test)) {}
  // std::string_view::npos when no such code point follows.
  std::size_t next(std::size_t pos);
  // A finder of the first code point that satisfies `test`.
  static ForwardFinder of(std::string_view text, std::function<bool(char32_t)> test);

 private:
  std::string_view text_;
  std::function<bool(std::size_t)> test_;
  std::size_t searched_from_ = std::string_view::npos;
  std::size_t found_ = std::string_view::npos;
};

}  // namespace vardeko::format
