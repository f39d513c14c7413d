#include "vardeko/apierrors/opencode.hpp"

#include <vector>

#include "platform/regex.hpp"
#include "platform/utf8.hpp"
#include "vardeko/apierrors/provider.hpp"
#include "vardeko/apierrors/signatures.hpp"
#include "vardeko/apierrors/text.hpp"

namespace vardeko::apierrors {

namespace {

using platform::regex::Regex;

// No boundary before the key: error.message and data.message count too.
const Regex& LOG_FIELD_RE() {
  static const Regex re(R"re((?:error\.error|cause|message)="([^"]*)")re");
  return re;
}

const Regex& LOG_LEVEL_RE() {
  static const Regex re(R"(\blevel=(DEBUG|INFO|WARN|ERROR)\b)");
  return re;
}

bool is_log_record(std::string_view line) {
  return line.find("timestamp=") != std::string_view::npos && LOG_LEVEL_RE().search(line).has_value();
}

// A reply that names Claude's provider or subscription does not fit opencode.
bool names_claude_side(std::string_view reply) {
  return reply.find("Anthropic") != std::string_view::npos || reply.find("Claude") != std::string_view::npos;
}

}  // namespace

std::string opencode_error_digest(std::optional<std::string_view> text) {
  std::string valid = platform::utf8::to_valid(text.value_or(""));
  std::vector<std::string_view> hits;
  for (std::string_view line : _splitlines(valid)) {
    if (_lower(line).find("level=error") == std::string::npos) continue;
    LOG_FIELD_RE().for_each(line, [&](const platform::regex::Match& match) {
      if (!match.str(1).empty()) hits.push_back(match.str(1));
    });
  }
  return _join_lines(hits);
}

std::string strip_log_lines(std::optional<std::string_view> text) {
  std::string valid = platform::utf8::to_valid(text.value_or(""));
  std::vector<std::string_view> kept;
  for (std::string_view line : _splitlines(valid)) {
    if (!is_log_record(line)) kept.push_back(line);
  }
  return _join_lines(kept);
}

OpencodeClassification classify_opencode(std::optional<std::string_view> raw) {
  std::string input = platform::utf8::to_valid(raw.value_or(""));
  std::string basis = opencode_error_digest(input);
  if (basis.empty()) basis = strip_log_lines(input);
  if (basis.empty()) basis = input;

  std::optional<std::string> reply = classify_provider_error(basis);
  if (!reply && _has_provider_error_marker(input)) reply = std::string(PROVIDER_GENERIC);
  if (!reply) {
    reply = classify(basis);
    if (reply && names_claude_side(*reply)) reply = std::string(PROVIDER_GENERIC);
  }
  return {.reply = std::move(reply), .basis = std::move(basis)};
}

}  // namespace vardeko::apierrors
