#pragma once
// Regular expressions with the syntax the bridge's patterns are written in
// (named groups "(?P<name>...)", inline flags such as "(?i)", look-behind and
// look-ahead), PCRE2 underneath. Texts are UTF-8; "\w", "\d", "\s" and "\b"
// follow Unicode character properties, and "$" matches only at the very end.
// A compiled pattern is immutable and may be shared by any number of threads.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::regex {

// The pattern does not compile; the message says where and why.
class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One match: the span of the whole match and of every capture group.
class Match {
 public:
  std::size_t start() const { return spans_[0]->first; }
  std::size_t end() const { return spans_[0]->second; }
  // The text of group `index` (0 = the whole match); none when the group
  // took no part in the match.
  std::optional<std::string> group(std::size_t index = 0) const;
  std::optional<std::string> group(std::string_view name) const;
  // The span of group `index`, none when it took no part.
  std::optional<std::pair<std::size_t, std::size_t>> span(std::size_t index) const;

 private:
  friend class Regex;
  std::string_view subject_{};
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> spans_{};
  std::vector<std::pair<std::string, std::size_t>> names_{};
};

class Regex {
 public:
  // Compiles `pattern` once; throws RegexError.
  explicit Regex(std::string_view pattern);

  const std::string& pattern() const { return pattern_; }
  // The first match starting at or after byte `offset`.
  std::optional<Match> search(std::string_view text, std::size_t offset = 0) const;
  // A match that starts at byte 0 and covers the whole text.
  std::optional<Match> full_match(std::string_view text) const;
  // A match that starts exactly at byte `offset` (it may end anywhere).
  std::optional<Match> match_at(std::string_view text, std::size_t offset) const;
  // Every match, left to right, none overlapping (an empty match moves on by
  // one character).
  std::vector<Match> find_all(std::string_view text) const;
  // Each match replaced by what `replacement` makes of it.
  std::string replace_all(std::string_view text, const std::function<std::string(const Match&)>& replacement) const;
  std::string replace_all(std::string_view text, std::string_view replacement) const;

 private:
  enum class Anchor { none, start, whole };
  std::optional<Match> run(std::string_view text, std::size_t offset, Anchor anchor) const;
  std::string pattern_;
  std::shared_ptr<void> code_;
  std::vector<std::pair<std::string, std::size_t>> names_;
};

}  // namespace platform::regex
