#include "vardeko/apierrors/provider.hpp"

#include <algorithm>

#include "platform/regex.hpp"
#include "platform/utf8.hpp"
#include "vardeko/apierrors/text.hpp"

namespace vardeko::apierrors {

namespace {

using platform::regex::Regex;

// No boundary on either side: "preset at" counts, and the time ends after
// the minutes or seconds whatever follows.
const Regex& RESET_AT_RE() {
  static const Regex re(R"(reset(?:s)? at (\d{4}-\d{2}-\d{2} \d{2}:\d{2}(?::\d{2})?))", platform::regex::CASELESS);
  return re;
}

std::string fill_reset(std::string_view reply, std::string_view text) {
  std::string suffix;
  std::string valid = platform::utf8::to_valid(text);
  if (auto match = RESET_AT_RE().search(valid)) suffix = std::string(PROVIDER_RESET_PREFIX) + std::string(match->str(1));
  std::string filled(reply);
  filled.replace(filled.find(RESET_PLACEHOLDER), RESET_PLACEHOLDER.size(), suffix);
  return filled;
}

}  // namespace

std::optional<std::string> classify_provider_error(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::string lowered = _lower(*text);
  for (const ProviderSignature& row : PROVIDER_SIGNATURES) {
    if (!_contains_any(lowered, row.needles)) continue;
    if (row.reply.find(RESET_PLACEHOLDER) != std::string_view::npos) return fill_reset(row.reply, *text);
    return std::string(row.reply);
  }
  return std::nullopt;
}

bool _has_provider_error_marker(std::string_view text) {
  return _contains_any(_lower(text), PROVIDER_ERROR_MARKERS);
}

StderrMonitor::StderrMonitor(long long strikes_threshold)
    : threshold_(static_cast<std::size_t>(std::max<long long>(strikes_threshold, 1))) {}

void StderrMonitor::record(std::string_view line) {
  std::string valid = platform::utf8::to_valid(line);
  std::string_view trimmed = _strip(valid);
  // The test runs before the lock: the lock guards only the shared state.
  bool strike = !trimmed.empty() && _has_provider_error_marker(trimmed);
  std::lock_guard guard(lock_);
  seen_ = true;
  if (strike) matched_.emplace_back(trimmed);
}

bool StderrMonitor::stderr_seen() const {
  std::lock_guard guard(lock_);
  return seen_;
}

std::size_t StderrMonitor::strikes() const {
  std::lock_guard guard(lock_);
  return matched_.size();
}

bool StderrMonitor::tripped() const { return strikes() >= threshold_; }

std::string StderrMonitor::matched_text() const {
  std::lock_guard guard(lock_);
  std::string text;
  for (std::size_t i = 0; i < matched_.size(); ++i) {
    if (i > 0) text += '\n';
    text += matched_[i];
  }
  return text;
}

}  // namespace vardeko::apierrors
