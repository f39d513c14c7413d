#include "vardeko/apierrors/usage_limit.hpp"

#include <algorithm>

#include "platform/regex.hpp"
#include "platform/utf8.hpp"
#include "vardeko/apierrors/text.hpp"

namespace vardeko::apierrors {

namespace {

using platform::regex::Regex;

// "reset(s) at" and a time: a 12-hour time tried before a 24-hour one, an
// optional date in front and an optional zone or offset behind, all inside
// the capture; the time may not run on into a word character or colon.
const Regex& USAGE_RESET_AT_RE() {
  static const Regex re(
      R"(\breset(?:s)? at ((?:\d{4}-\d{2}-\d{2}[ T])?)"
      R"((?:(?:0?[1-9]|1[0-2])(?::[0-5]\d)?[ \t]*(?:am|pm)|(?:[01]?\d|2[0-3]):[0-5]\d(?::[0-5]\d)?))"
      R"((?:[ \t]*(?:(?:UTC|GMT)(?:[+-](?:[01]\d|2[0-3]):?[0-5]\d)?|Z|[ECMP][SD]T|BST|CET|CEST|EET|EEST|JST|IST)"
      R"(|AEST|AEDT|ACST|ACDT|AWST|NZST|NZDT|[+-](?:[01]\d|2[0-3]):?[0-5]\d))?)(?![\w:]))",
      platform::regex::CASELESS);
  return re;
}

bool is_cleanup_line(std::string_view line) {
  std::string lowered = _lower(line);
  return lowered.find("write_stdin") != std::string::npos ||
         lowered.find("unknown process id") != std::string::npos ||
         (lowered.find("thread") != std::string::npos && lowered.find("not found") != std::string::npos);
}

bool is_codex_sentence(std::string_view collapsed) {
  return std::find(CODEX_USAGE_SENTENCES.begin(), CODEX_USAGE_SENTENCES.end(), collapsed) !=
         CODEX_USAGE_SENTENCES.end();
}

std::string codex_reply(const std::optional<std::string>& reset_at, const UsageReplyOptions& options) {
  std::string reply(CODEX_USAGE_LIMIT);
  if (reset_at) reply += std::string(RESET_SENTENCE_PREFIX) + *reset_at + std::string(RESET_SENTENCE_SUFFIX);
  reply += options.work == "not_started" ? CODEX_NOT_STARTED : CODEX_MAY_HAVE_STARTED;
  if (options.cleanup) reply += CODEX_CLEANUP_NOTE;
  return reply;
}

}  // namespace

std::string strip_cleanup_lines(std::optional<std::string_view> text) {
  std::string valid = platform::utf8::to_valid(text.value_or(""));
  std::vector<std::string_view> kept;
  for (std::string_view line : _splitlines(valid)) {
    if (!is_cleanup_line(line)) kept.push_back(line);
  }
  std::string joined = _join_lines(kept);
  return std::string(_strip(joined));
}

std::string _usage_code(std::optional<std::string_view> code) {
  std::string normal = _lower(_collapse_line(code.value_or("")));
  if (std::find(USAGE_LIMIT_CODES.begin(), USAGE_LIMIT_CODES.end(), normal) != USAGE_LIMIT_CODES.end()) {
    return normal;
  }
  return {};
}

bool _usage_phrase(std::string_view text) {
  std::string lowered = _lower(text);
  return lowered.find("usage limit") != std::string::npos || lowered.find("usage_limit") != std::string::npos;
}

bool _codex_usage_sentence(std::string_view text) {
  if (is_codex_sentence(_collapse_line(text))) return true;
  for (std::string_view line : _splitlines(text)) {
    if (is_codex_sentence(_collapse_line(line))) return true;
  }
  return false;
}

std::optional<std::string> _reset_at(std::initializer_list<std::optional<std::string_view>> parts) {
  for (const auto& part : parts) {
    std::string valid = platform::utf8::to_valid(part.value_or(""));
    if (auto match = USAGE_RESET_AT_RE().search(valid)) return _collapse_line(match->str(1));
  }
  return std::nullopt;
}

std::optional<UsageLimit> usage_limit_evidence(const UsageEvidenceArgs& args) {
  std::string_view message = args.message ? std::string_view(*args.message) : std::string_view();
  std::string stderr_text = strip_cleanup_lines(args.stderr_text);
  bool usage_limit = !_usage_code(args.code).empty() || _usage_phrase(message) ||
                     _codex_usage_sentence(message) || _codex_usage_sentence(stderr_text);
  if (!usage_limit) return std::nullopt;
  return UsageLimit{.reset_at = _reset_at({message, stderr_text})};
}

std::string usage_limit_reply(std::string_view harness, const UsageLimit& evidence,
                              const UsageReplyOptions& options) {
  std::optional<std::string> reset_at = evidence.reset_at;
  if (reset_at && reset_at->empty()) reset_at.reset();
  auto reset_sentence = [&] {
    return std::string(RESET_SENTENCE_PREFIX) + *reset_at + std::string(RESET_SENTENCE_SUFFIX);
  };
  if (harness == "codex") return codex_reply(reset_at, options);
  if (harness == "claude") {
    if (!reset_at) return std::string(CLAUDE_USAGE_LIMIT);
    return std::string(CLAUDE_USAGE_RESET_PREFIX) + *reset_at + std::string(CLAUDE_USAGE_RESET_SUFFIX);
  }
  if (harness == "grok") return std::string(GROK_USAGE_LIMIT) + (reset_at ? reset_sentence() : "");
  if (harness == "opencode") {
    if (!reset_at) return std::string(OPENCODE_USAGE_LIMIT);
    return std::string(OPENCODE_USAGE_RESET_PREFIX) + *reset_at + std::string(OPENCODE_USAGE_RESET_SUFFIX);
  }
  if (harness == "orv") return std::string(ORV_USAGE_LIMIT) + (reset_at ? reset_sentence() : "");
  return std::string(OTHER_USAGE_PREFIX) + std::string(harness) + std::string(OTHER_USAGE_SUFFIX);
}

}  // namespace vardeko::apierrors
