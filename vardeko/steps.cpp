#include "vardeko/steps.hpp"

#include <exception>
#include <vector>

#include "platform/regex.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace vardeko::steps {

namespace {

const platform::regex::Regex& SENTENCE_END() {
  static const platform::regex::Regex re("(?<=[.!?\u2026])\\s");
  return re;
}

const platform::regex::Regex& MARKUP_LEAD() {
  static const platform::regex::Regex re("^(?:#+\\s*|[-*\u2022]\\s+|\\d+[.)]\\s+|>\\s*)");
  return re;
}

const platform::regex::Regex& PATHISH() {
  static const platform::regex::Regex re("(?:~(?=/)|(?<![A-Za-z0-9_])/|\\\\)[\\w.@+-]");
  return re;
}

bool is_line_break(char32_t c) {
  return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || (c >= 0x1C && c <= 0x1E) || c == 0x85 ||
         c == 0x2028 || c == 0x2029;
}

std::u32string strip(std::u32string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && platform::unicode::is_space(text[begin])) ++begin;
  while (end > begin && platform::unicode::is_space(text[end - 1])) --end;
  return std::u32string(text.substr(begin, end - begin));
}

std::string strip(std::string_view text) {
  return platform::utf8::encode(strip(std::u32string_view(platform::utf8::decode(text))));
}

// The first line with visible content, itself stripped; "" when none.
std::string first_line(std::string_view text) {
  std::u32string all = strip(std::u32string_view(platform::utf8::decode(text)));
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = start;
    while (end < all.size() && !is_line_break(all[end])) ++end;
    std::u32string line = strip(std::u32string_view(all).substr(start, end - start));
    if (!line.empty()) return platform::utf8::encode(line);
    if (end >= all.size()) break;
    // "\r\n" is one boundary; an empty piece between them is skipped anyway.
    start = end + 1;
  }
  return "";
}

}  // namespace

std::string _trim(std::string_view text, long long maxlen) {
  std::u32string chars = platform::utf8::decode(text);
  if (maxlen < 0) maxlen = 0;
  std::size_t limit = static_cast<std::size_t>(maxlen);
  if (chars.size() <= limit) return std::string(text);
  std::u32string window = chars.substr(0, limit);
  std::size_t space = window.rfind(U' ');
  long long position = space == std::u32string::npos ? -1 : static_cast<long long>(space);
  if (position > maxlen / 3) window = window.substr(0, static_cast<std::size_t>(position));
  while (!window.empty() && (window.back() == U' ' || window.back() == U',' || window.back() == U';' ||
                             window.back() == U':')) {
    window.pop_back();
  }
  return platform::utf8::encode(window) + "\u2026";
}

std::string step_text(std::optional<std::string_view> text, long long maxlen) {
  std::string_view source = text.value_or("");
  std::size_t fence = source.find("```");
  if (fence != std::string_view::npos) source = source.substr(0, fence);
  std::string line = first_line(source);
  if (line.empty()) return "";
  if (auto lead = MARKUP_LEAD().search(line)) line.erase(0, lead->end());
  if (auto end = SENTENCE_END().search(line)) line.erase(end->start());
  std::string sentence = strip(line);
  if (platform::utf8::length(sentence) < _MIN_STEP_CHARS || PATHISH().search(sentence)) return "";
  return _trim(sentence, maxlen);
}

StepRelay::StepRelay(Emit emit, StepRelayOptions options)
    : emit_(std::move(emit)),
      start_(options.start),
      first_delay_(options.first_delay),
      gap_(options.gap),
      max_(options.max_count),
      maxlen_(options.maxlen),
      on_error_(std::move(options.on_error)) {}

bool StepRelay::_active() const { return static_cast<bool>(emit_) && sent() < max_; }

void StepRelay::narration(std::optional<std::string_view> text, double now) {
  if (!_active()) return;
  std::string line = step_text(text, maxlen_);
  if (!line.empty() && !sent_texts_.count(line)) pending_ = std::move(line);
  maybe_emit(now);
}

void StepRelay::maybe_emit(double now) {
  if (!_active()) return;
  if (now - start_ < first_delay_) return;
  if (last_emit_ && now - *last_emit_ < gap_) return;
  if (!pending_) return;
  std::string line = *pending_;
  _fire(line, now);
}

void StepRelay::_fire(const std::string& line, double now) {
  pending_.reset();
  sent_texts_.insert(line);
  last_emit_ = now;
  try {
    emit_(std::string(STEP_PREFIX) + line);
  } catch (const std::exception& error) {
    if (on_error_) on_error_(std::string("step relay emit failed: ") + error.what());
  }
}

}  // namespace vardeko::steps
