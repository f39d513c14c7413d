#pragma once
// Regular expressions over UTF-8 text (PCRE2 underneath). Patterns are
// Unicode-aware: "\w", "\d" and "\b" know every script, "." steps over whole
// code points, and only the line feed ends a line. Subjects that are not
// valid UTF-8 never fail: ill-formed bytes just match nothing.
//
// A compiled Regex is immutable and may be shared by any number of threads;
// keep fixed patterns in a function-local static so each is compiled once.
// Offsets are byte offsets into the subject and must lie on code-point
// boundaries.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::regex {

// A pattern that does not compile, or a match that ran out of its budget.
class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Compile flags, combined with "|".
enum Flags : unsigned {
  NONE = 0,
  MULTILINE = 1u << 0,  // "^" and "$" at every line start and end
  DOTALL = 1u << 1,     // "." also matches the line feed
  CASELESS = 1u << 2,   // Unicode case-insensitive
};

// One match: the spans of the whole match (group 0) and of each capture
// group, viewing the subject it was found in (keep that alive).
class Match {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Number of capture groups of the pattern, group 0 not counted.
  std::size_t groups() const { return spans_.size() - 1; }
  // Whether `group` took part in the match.
  bool matched(std::size_t group) const;
  // Byte offsets of `group`; npos when it did not take part.
  std::size_t start(std::size_t group = 0) const;
  std::size_t end(std::size_t group = 0) const;
  // The text of `group`; empty when it did not take part.
  std::string_view str(std::size_t group = 0) const;
  // The text of `group`, or none when it did not take part.
  std::optional<std::string_view> group(std::size_t group) const;

 private:
  friend class Regex;
  std::string_view subject_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

class Regex {
 public:
  // Throws RegexError with PCRE2's message and the offset of the fault.
  explicit Regex(std::string_view pattern, unsigned flags = NONE);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  std::size_t group_count() const;

  // The first match that starts at or after `pos`.
  std::optional<Match> search(std::string_view subject, std::size_t pos = 0) const;
  // A match that starts exactly at `pos`. Look-behind may still look at the
  // text before `pos`; "^" without MULTILINE matches only at offset 0.
  std::optional<Match> match_at(std::string_view subject, std::size_t pos = 0) const;
  // A match of the whole subject.
  std::optional<Match> full_match(std::string_view subject) const;

  // Every non-overlapping match, left to right. An empty match is allowed
  // right after a non-empty one, never twice at the same place.
  void for_each(std::string_view subject, const std::function<void(const Match&)>& visit) const;
  std::vector<Match> find_all(std::string_view subject) const;

  // The subject with every match (as for_each finds them) replaced by what
  // `replacement` returns for it. Replaced text is never searched again.
  std::string replace(std::string_view subject,
                      const std::function<std::string(const Match&)>& replacement) const;

  // The subject split at every match, each match's capture groups kept
  // between the pieces (none for a group that did not take part):
  // text, groups of match 1, text, groups of match 2, ..., text.
  std::vector<std::optional<std::string>> split(std::string_view subject) const;

 private:
  struct Code;
  class Scan;
  std::unique_ptr<Code> code_;
};

}  // namespace platform::regex
