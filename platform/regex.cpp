#include "platform/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>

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

// PCRE2 checks a UTF subject from the start offset to its end on every call,
// which makes a scan of many matches quadratic. So a pattern is compiled
// strict (well-formed subjects only) and each operation lets PCRE2 check the
// subject once, with later calls of that operation skipping the check. A
// subject with ill-formed bytes goes to a second compilation, made on first
// need, that accepts them (and checks on every call).
struct Regex::Code {
  std::string pattern;
  std::uint32_t options = 0;
  pcre2_code* strict = nullptr;
  mutable std::once_flag lenient_once;
  mutable pcre2_code* lenient = nullptr;

  ~Code() {
    pcre2_code_free(strict);
    pcre2_code_free(lenient);
  }

  static pcre2_code* compile(const std::string& pattern, std::uint32_t options) {
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    if (!context) throw RegexError("regex: out of memory");
    // Only the line feed ends a line, whatever PCRE2 was built with.
    pcre2_set_newline(context, PCRE2_NEWLINE_LF);
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                     &error, &offset, context);
    pcre2_compile_context_free(context);
    if (!code) {
      throw RegexError("regex: " + pcre2_message(error) + " at offset " + std::to_string(offset) +
                       " in pattern: " + pattern);
    }
    return code;
  }

  pcre2_code* tolerant() const {
    std::call_once(lenient_once, [this] { lenient = compile(pattern, options | PCRE2_MATCH_INVALID_UTF); });
    return lenient;
  }
};

// The state of one operation over one subject: match data, budget, and
// whether the subject has been checked already.
class Regex::Scan {
 public:
  Scan(const Code& code, std::string_view subject)
      : code_(code),
        subject_(subject),
        data_(pcre2_match_data_create_from_pattern(code.strict, nullptr)),
        budget_(budget_for(subject.size())) {
    if (!data_) throw RegexError("regex: out of memory");
  }

  std::optional<Match> run(std::size_t pos, std::uint32_t options) {
    if (pos > subject_.size()) return std::nullopt;
    int rc = 0;
    if (!lenient_) {
      rc = match(code_.strict, pos, options | (checked_ ? PCRE2_NO_UTF_CHECK : 0));
      if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) {
        lenient_ = true;
        data_.reset(pcre2_match_data_create_from_pattern(code_.tolerant(), nullptr));
        if (!data_) throw RegexError("regex: out of memory");
      } else {
        // A check from offset 0 covered the whole subject.
        if (pos == 0) checked_ = true;
      }
    }
    if (lenient_) rc = match(code_.tolerant(), pos, options);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) throw RegexError("regex: " + pcre2_message(rc));
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_.get());
    // With ill-formed bytes in the subject PCRE2 may move an anchored match on
    // to the next well-formed stretch; anchored means here or nowhere.
    if ((options & PCRE2_ANCHORED) && ovector[0] != pos) return std::nullopt;
    if ((options & PCRE2_ENDANCHORED) && ovector[1] != subject_.size()) return std::nullopt;
    Match result;
    result.subject_ = subject_;
    std::uint32_t pairs = pcre2_get_ovector_count(data_.get());
    result.spans_.reserve(pairs);
    for (std::uint32_t i = 0; i < pairs; ++i) {
      bool set = i < static_cast<std::uint32_t>(rc) && ovector[2 * i] != PCRE2_UNSET;
      result.spans_.emplace_back(set ? ovector[2 * i] : Match::npos, set ? ovector[2 * i + 1] : Match::npos);
    }
    return result;
  }

 private:
  int match(const pcre2_code* code, std::size_t pos, std::uint32_t options) {
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject_.data()), subject_.size(), pos, options,
                       data_.get(), budget_.get());
  }

  const Code& code_;
  std::string_view subject_;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data_;
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> budget_;
  bool checked_ = false;
  bool lenient_ = false;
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
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (flags & MULTILINE) options |= PCRE2_MULTILINE;
  if (flags & DOTALL) options |= PCRE2_DOTALL;
  if (flags & CASELESS) options |= PCRE2_CASELESS;
  code_->pattern = std::string(pattern);
  code_->options = options;
  code_->strict = Code::compile(code_->pattern, options);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::size_t Regex::group_count() const {
  std::uint32_t count = 0;
  pcre2_pattern_info(code_->strict, PCRE2_INFO_CAPTURECOUNT, &count);
  return count;
}

std::optional<Match> Regex::search(std::string_view subject, std::size_t pos) const {
  return Scan(*code_, subject).run(pos, 0);
}

std::optional<Match> Regex::match_at(std::string_view subject, std::size_t pos) const {
  return Scan(*code_, subject).run(pos, PCRE2_ANCHORED);
}

std::optional<Match> Regex::full_match(std::string_view subject) const {
  return Scan(*code_, subject).run(0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

void Regex::for_each(std::string_view subject, const std::function<void(const Match&)>& visit) const {
  Scan scan(*code_, subject);
  std::size_t pos = 0;
  bool after_empty = false;
  while (pos <= subject.size()) {
    std::optional<Match> match;
    if (after_empty) {
      // Same place again, but only a non-empty match will do; failing that,
      // step one code point on and search normally.
      match = scan.run(pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED);
      if (!match) {
        if (pos >= subject.size()) return;
        utf8::next(subject, pos);
        after_empty = false;
        continue;
      }
    } else {
      match = scan.run(pos, 0);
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
