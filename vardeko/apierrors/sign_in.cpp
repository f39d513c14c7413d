#include "vardeko/apierrors/sign_in.hpp"

#include "platform/regex.hpp"
#include "platform/utf8.hpp"
#include "vardeko/apierrors/excerpt.hpp"
#include "vardeko/apierrors/text.hpp"

namespace vardeko::apierrors {

namespace {

using platform::regex::Regex;

// The desktop tool (or its sibling), a command word and a colon in front of
// the refusal sentence. Case-sensitive: only the tools' own lower-case names.
const Regex& SEAT_PREFIX_RE() {
  static const Regex re(R"(^(?:wrengal|tarnix)\s+\w[\w-]*:\s*(.+)$)");
  return re;
}

// Run only on lower-cased lines, which makes it blind to case.
const Regex& OAUTH_FAILURE_RE() {
  static const Regex re(
      R"(\b(?:invalid(?:ated)?|expired|revoked)\s+oauth(?:\s+(?:access|refresh))?\s+token\b)"
      R"(|\boauth(?:\s+(?:access|refresh))?\s+token\s+(?:(?:is|has|was|has been)\s+)?(?:invalid(?:ated)?|expired|revoked)\b)"
      R"(|\boauth\s+(?:sign[- ]in|login|refresh)\s+(?:has\s+)?failed\b)"
      R"(|\bfailed\s+to\s+(?:refresh\s+(?:the\s+)?oauth(?:\s+(?:access|refresh))?\s+token|sign\s+in\s+(?:with|using)\s+oauth)\b)");
  return re;
}

std::optional<std::string_view> display_name(std::string_view harness) {
  if (harness == "codex") return "Codex";
  if (harness == "claude") return "Claude";
  if (harness == "grok") return "Grok";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> classify_seat_refusal(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  if (_contains_any(_lower(*text), MACHINE_TOKEN_NEEDLES)) return std::string(MACHINE_TOKEN_MESSAGE);
  // Whole characters only, so a stray byte cannot keep the tool prefix on.
  std::string valid = platform::utf8::to_valid(*text);
  for (std::string_view raw_line : _splitlines(valid)) {
    std::string_view line = _strip(raw_line);
    if (!_contains_any(_lower(line), SEAT_NEEDLES)) continue;
    std::string_view sentence = line;
    if (auto match = SEAT_PREFIX_RE().match_at(line)) sentence = match->str(1);
    return std::string(SEAT_REPLY_PREFIX) + sanitize_excerpt(sentence);
  }
  return std::nullopt;
}

bool is_codex_image_history_error(std::optional<std::string_view> text) {
  std::string lowered = _lower(text.value_or(""));
  for (std::string_view phrase : IMAGE_HISTORY_PHRASES) {
    if (lowered.find(phrase) == std::string::npos) return false;
  }
  return true;
}

std::optional<std::string> classify_sign_in(std::optional<std::string_view> text, std::string_view harness) {
  if (!text || text->empty() || harness == "opencode") return std::nullopt;
  std::string lowered = _lower(*text);
  if (_contains_any(lowered, API_KEY_MARKERS)) return std::nullopt;
  bool oauth_failure = false;
  for (std::string_view line : _splitlines(lowered)) {
    if (OAUTH_FAILURE_RE().search(line)) {
      oauth_failure = true;
      break;
    }
  }
  if (!oauth_failure && !_contains_any(lowered, SIGN_IN_PHRASES)) return std::nullopt;
  if (auto name = display_name(harness)) {
    return std::string(NAMED_SIGN_IN_PREFIX) + std::string(*name) + std::string(NAMED_SIGN_IN_SUFFIX);
  }
  return std::string(GENERIC_SIGN_IN_MESSAGE);
}

}  // namespace vardeko::apierrors
