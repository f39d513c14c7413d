#include "platform/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/utf8.hpp"

namespace platform::regex {
namespace {

// PCRE2's fixed budget (ten million steps) would fail a linear pattern on a
// large enough subject; a budget that grows with the subject lets every
// linear pattern finish while runaway backtracking still stops.
constexpr std::uint64_t BASE_MATCH_LIMIT = 10'000'000;
constexpr std::uint64_t STEPS_PER_BYTE = 64;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

struct MatchContextDeleter {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

std::unique_ptr<pcre2_match_context, MatchContextDeleter> budget_for(std::size_t subject_size) {
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> context(pcre2_match_context_create(nullptr));
  if (!context) throw RegexError("regex: out of memory");
  std::uint64_t limit = std::max<std::uint64_t>(BASE_MATCH_LIMIT, STEPS_PER_BYTE * subject_size);
  limit = std::min<std::uint64_t>(limit, std::numeric_limits<std::uint32_t>::max());
  pcre2_set_match_limit(context.get(), static_cast<std::uint32_t>(limit));
  pcre2_set_depth_limit(context.get(), static_cast<std::uint32_t>(limit));
  return context;
}

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

bool Match::matched(std::size_t group) const {
  return group < spans_.size() && spans_[group].first != npos;
}

std::size_t Match::start(std::size_t group) const { return matched(group) ? spans_[group].first : npos; }

std::size_t Match::end(std::size_t group) const { return matched(group) ? spans_[group].second : npos; }

std::string_view Match::str(std::size_t group) const {
  if (!matched(group)) return {};
  return subject_.substr(spans_[group].first, spans_[group].second - spans_[group].first);
}

std::optional<std::string_view> Match::group(std::size_t group) const {
  if (!matched(group)) return std::nullopt;
  return str(group);
}

Regex::Regex(std::string_view pattern, unsigned flags) : code_(std::make_unique<Code>()) {
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & MULTILINE) options |= PCRE2_MULTILINE;
  if (flags & DOTALL) options |= PCRE2_DOTALL;
  if (flags & CASELESS) options |= PCRE2_CASELESS;
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (!context) throw RegexError("regex: out of memory");
  // Only the line feed ends a line, whatever PCRE2 was built with.
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                              &error, &offset, context);
  pcre2_compile_context_free(context);
  if (!code_->code) {
    throw RegexError("regex: " + pcre2_message(error) + " at offset " + std::to_string(offset) +
                     " in pattern: " + std::string(pattern));
  }
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::size_t Regex::group_count() const {
  std::uint32_t count = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &count);
  return count;
}

std::optional<Match> Regex::run(std::string_view subject, std::size_t pos, unsigned options) const {
  if (pos > subject.size()) return std::nullopt;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr));
  if (!data) throw RegexError("regex: out of memory");
  auto budget = budget_for(subject.size());
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos,
                       options, data.get(), budget.get());
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) throw RegexError("regex: " + pcre2_message(rc));
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  // With ill-formed bytes in the subject PCRE2 may move an anchored match on
  // to the next well-formed stretch; anchored means here or nowhere.
  if ((options & PCRE2_ANCHORED) && ovector[0] != pos) return std::nullopt;
  if ((options & PCRE2_ENDANCHORED) && ovector[1] != subject.size()) return std::nullopt;
  Match match;
  match.subject_ = subject;
  std::size_t pairs = group_count() + 1;
  match.spans_.reserve(pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    bool set = i < static_cast<std::size_t>(rc) && ovector[2 * i] != PCRE2_UNSET;
    match.spans_.emplace_back(set ? ovector[2 * i] : Match::npos, set ? ovector[2 * i + 1] : Match::npos);
  }
  return match;
}

std::optional<Match> Regex::search(std::string_view subject, std::size_t pos) const {
  return run(subject, pos, 0);
}

std::optional<Match> Regex::match_at(std::string_view subject, std::size_t pos) const {
  return run(subject, pos, PCRE2_ANCHORED);
}

std::optional<Match> Regex::full_match(std::string_view subject) const {
  return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

void Regex::for_each(std::string_view subject, const std::function<void(const Match&)>& visit) const {
  std::size_t pos = 0;
  bool after_empty = false;
  while (pos <= subject.size()) {
    std::optional<Match> match;
    if (after_empty) {
      // Same place again, but only a non-empty match will do; failing that,
      // step one code point on and search normally.
      match = run(subject, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED);
      if (!match) {
        if (pos >= subject.size()) return;
        utf8::next(subject, pos);
        after_empty = false;
        continue;
      }
    } else {
      match = run(subject, pos, 0);
      if (!match) return;
    }
    visit(*match);
    pos = match->end();
    after_empty = match->start() == match->end();
  }
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> matches;
  for_each(subject, [&](const Match& m) { matches.push_back(m); });
  return matches;
}

std::string Regex::replace(std::string_view subject,
                           const std::function<std::string(const Match&)>& replacement) const {
  std::string out;
  out.reserve(subject.size());
  std::size_t last = 0;
  for_each(subject, [&](const Match& m) {
    out.append(subject.substr(last, m.start() - last));
    out.append(replacement(m));
    last = m.end();
  });
  out.append(subject.substr(last));
  return out;
}

std::vector<std::optional<std::string>> Regex::split(std::string_view subject) const {
  std::vector<std::optional<std::string>> pieces;
  std::size_t last = 0;
  for_each(subject, [&](const Match& m) {
    pieces.emplace_back(std::string(subject.substr(last, m.start() - last)));
    for (std::size_t g = 1; g <= m.groups(); ++g) {
      if (auto text = m.group(g)) {
        pieces.emplace_back(std::string(*text));
      } else {
        pieces.emplace_back(std::nullopt);
      }
    }
    last = m.end();
  });
  pieces.emplace_back(std::string(subject.substr(last)));
  return pieces;
}

}  // namespace platform::regex
