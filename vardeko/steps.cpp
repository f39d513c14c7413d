#include "vardeko/steps.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace vardeko::steps {
namespace {

using platform::unicode::is_space;

constexpr char32_t ELLIPSIS = U'\u2026';
constexpr char32_t BULLET = U'\u2022';

std::u32string strip(std::u32string_view text) {
  std::size_t first = 0, last = text.size();
  while (first < last && is_space(text[first])) ++first;
  while (last > first && is_space(text[last - 1])) --last;
  return std::u32string(text.substr(first, last - first));
}

// The line boundaries of Python's str.splitlines: LF, CR, CR LF, VT, FF,
// U+001C..U+001E, U+0085, U+2028 and U+2029.
bool is_line_break(char32_t c) {
  return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

std::vector<std::u32string> split_lines(std::u32string_view text) {
  std::vector<std::u32string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_line_break(text[i])) continue;
    lines.emplace_back(text.substr(start, i - start));
    if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::size_t skip_spaces(std::u32string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// Length of the leading Markdown marker: "#" runs with any white space after
// them; "-", "*" or "•" followed by white space; a number closed by "." or
// ")" and white space; ">" with any white space after it. 0 for none.
std::size_t markup_lead(std::u32string_view text) {
  if (text.empty()) return 0;
  char32_t first = text[0];
  if (first == U'#') {
    std::size_t at = 0;
    while (at < text.size() && text[at] == U'#') ++at;
    return skip_spaces(text, at);
  }
  if (first == U'-' || first == U'*' || first == BULLET) {
    std::size_t end = skip_spaces(text, 1);
    return end > 1 ? end : 0;
  }
  if (platform::unicode::is_decimal_digit(first)) {
    std::size_t at = 0;
    while (at < text.size() && platform::unicode::is_decimal_digit(text[at])) ++at;
    if (at < text.size() && (text[at] == U'.' || text[at] == U')')) {
      std::size_t end = skip_spaces(text, at + 1);
      if (end > at + 1) return end;
    }
    return 0;
  }
  if (first == U'>') return skip_spaces(text, 1);
  return 0;
}

// The first sentence: everything before the first white space that follows
// ".", "!", "?" or "…".
std::u32string_view first_sentence(std::u32string_view text) {
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (!is_space(text[i])) continue;
    char32_t before = text[i - 1];
    if (before == U'.' || before == U'!' || before == U'?' || before == ELLIPSIS) return text.substr(0, i);
  }
  return text;
}

bool ascii_word(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
}

bool path_char(char32_t c) {
  return platform::unicode::is_alnum(c) || c == U'_' || c == U'.' || c == U'@' || c == U'+' || c == U'-';
}

// A "/" at the start or after a character that is not an ASCII letter, digit
// or underscore, or any "\", followed by a word character, ".", "@", "+" or
// "-": /etc, ./run, ~/notes, C:\temp. (A "~" only ever counts through the "/"
// after it.)
bool pathish(std::u32string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    bool lead = text[i] == U'\\' || (text[i] == U'/' && (i == 0 || !ascii_word(text[i - 1])));
    if (lead && path_char(text[i + 1])) return true;
  }
  return false;
}

long long floor_div(long long a, long long b) {
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string _trim(std::string_view text, long long maxlen) {
  std::u32string points = platform::utf8::decode(text);
  if (static_cast<long long>(points.size()) <= maxlen) return std::string(text);
  std::u32string window = platform::utf8::decode(platform::utf8::slice(text, 0, maxlen));
  auto space = window.rfind(U' ');
  long long cut = space == std::u32string::npos ? -1 : static_cast<long long>(space);
  if (cut > floor_div(maxlen, 3)) window.resize(static_cast<std::size_t>(cut));
  while (!window.empty() &&
         (window.back() == U' ' || window.back() == U',' || window.back() == U';' || window.back() == U':')) {
    window.pop_back();
  }
  window.push_back(ELLIPSIS);
  return platform::utf8::encode(window);
}

std::string step_text(std::optional<std::string_view> text, long long maxlen) {
  std::string_view raw = text.value_or("");
  // Only what comes before a code fence is narration.
  if (auto fence = raw.find("```"); fence != std::string_view::npos) raw = raw.substr(0, fence);
  std::u32string body = strip(platform::utf8::decode(raw));
  std::u32string first_line;
  for (const auto& line : split_lines(body)) {
    std::u32string stripped = strip(line);
    if (!stripped.empty()) {
      first_line = std::move(stripped);
      break;
    }
  }
  if (first_line.empty()) return "";
  std::u32string_view rest = first_line;
  rest.remove_prefix(markup_lead(rest));
  std::u32string sentence = strip(first_sentence(rest));
  if (static_cast<long long>(sentence.size()) < MIN_STEP_CHARS || pathish(sentence)) return "";
  return _trim(platform::utf8::encode(sentence), maxlen);
}

StepRelay::StepRelay(Emit emit, double start, double first_delay, double gap, long long max_count, long long maxlen,
                     OnError on_error)
    : _emit(std::move(emit)),
      _start(start),
      _first_delay(first_delay),
      _gap(gap),
      _max(max_count),
      _maxlen(maxlen),
      _on_error(std::move(on_error)) {}

bool StepRelay::_active() const { return static_cast<bool>(_emit) && sent() < _max; }

void StepRelay::narration(std::optional<std::string_view> text, double now) {
  if (!_active()) return;
  std::string line = step_text(text, _maxlen);
  if (!line.empty() && _sent_texts.count(line) == 0) _pending = std::move(line);
  maybe_emit(now);
}

void StepRelay::maybe_emit(double now) {
  if (!_active()) return;
  if (now - _start < _first_delay) return;
  if (_last_emit && now - *_last_emit < _gap) return;
  if (!_pending) return;
  std::string line = *_pending;
  _fire(line, now);
}

void StepRelay::_fire(const std::string& line, double now) {
  // Counted before sending: a failed line is never retried.
  _pending.reset();
  _sent_texts.insert(line);
  _last_emit = now;
  try {
    _emit(std::string(STEP_PREFIX) + line);
  } catch (const std::exception& error) {
    if (_on_error) _on_error(std::string("step relay emit failed: ") + error.what());
  }
}

}  // namespace vardeko::steps
