#include "vardeko/agent/stream_redact.hpp"

#include <vector>

#include "platform/regex.hpp"
#include "vardeko/agent/stream_util.hpp"

namespace vardeko::agent {

using platform::regex::Match;
using platform::regex::Regex;

namespace {

constexpr std::string_view REDACTED_TOKEN = "<redacted-token>";
constexpr std::string_view REDACTED_KEY = "<redacted-key>";
constexpr std::string_view REDACTED_SECRET = "<redacted-secret>";
constexpr std::string_view REDACTED_PATH = "<redacted-path>";

const Regex& _BEARER_RE() {
  static const Regex re("(?i)\\b(Bearer\\s+)[A-Za-z0-9._~+/=-]{16,}");
  return re;
}
const Regex& _SECRET_FIELD_RE() {
  static const Regex re(
      "(?i)\\b([A-Z0-9_-]*(?:TOKEN|SECRET|PASSWORD|PASSCODE|API[_-]?KEY|AUTH)[A-Z0-9_-]*)(\\s*[:=]\\s*)([^\\s,;]+)");
  return re;
}
const Regex& _BOT_TOKEN_RE() {
  static const Regex re("\\b\\d{6,}:[A-Za-z0-9_-]{20,}\\b");
  return re;
}
// Anthropic keys ("sk-ant-") first, then the shorter OpenAI prefix ("sk-").
const Regex& _API_KEY_RE() {
  static const Regex re("\\b(?:sk-ant-[A-Za-z0-9_-]{8,}|sk-[A-Za-z0-9_-]{20,})\\b");
  return re;
}
const Regex& _URL_QUERY_RE() {
  static const Regex re("\\b(https?://[^\\s?]+)\\?[^\\s]+");
  return re;
}
const Regex& _HIGH_ENTROPY_RE() {
  static const Regex re("(?<![A-Za-z0-9_/=+-])[A-Za-z0-9_-]{40,64}(?![A-Za-z0-9_-])");
  return re;
}
const Regex& _USER_PATH_RE() {
  static const Regex re("(?<![\\w.-])/Users/[^\\s\"'`]+");
  return re;
}
const Regex& _SECRET_PATH_BITS() {
  static const Regex re(
      "(?i)(?:^|/)(?:\\.ssh|\\.gnupg|\\.aws|\\.netrc|\\.npmrc|\\.pypirc|id_rsa|id_ed25519|credentials|token\\.json|"
      "transcript\\.key)(?:/|$)");
  return re;
}
const Regex& _HOME_PREFIX_RE() {
  static const Regex re("^/[U]sers/[^/]+/");
  return re;
}

constexpr std::size_t SHORT_PATH_MAX = 48;
constexpr std::size_t KEPT_COMPONENTS = 3;
constexpr std::string_view PATH_ELLIPSIS = "\u2026/";

std::string shorten_path(std::string_view path) {
  if (_SECRET_PATH_BITS().search(path)) return std::string(REDACTED_PATH);
  std::string short_path(path);
  if (auto home = _HOME_PREFIX_RE().match_at(path)) {
    short_path = "~/" + std::string(path.substr(home->end()));
  }
  if (stream_util::length(short_path) <= SHORT_PATH_MAX) return short_path;
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= short_path.size()) {
    std::size_t slash = short_path.find('/', start);
    if (slash == std::string::npos) slash = short_path.size();
    std::string component = short_path.substr(start, slash - start);
    if (!component.empty() && component != "~") components.push_back(std::move(component));
    start = slash + 1;
  }
  if (components.size() <= KEPT_COMPONENTS) return short_path;
  std::vector<std::string> tail(components.end() - KEPT_COMPONENTS, components.end());
  return std::string(PATH_ELLIPSIS) + stream_util::join(tail, "/");
}

}  // namespace

std::string _redact_secrets(std::string_view text) {
  std::string out = _BEARER_RE().replace(text, [](const Match& m) { return std::string(m.str(1)) + "<redacted>"; });
  out = _SECRET_FIELD_RE().replace(
      out, [](const Match& m) { return std::string(m.str(1)) + std::string(m.str(2)) + "<redacted>"; });
  out = _BOT_TOKEN_RE().replace(out, [](const Match&) { return std::string(REDACTED_TOKEN); });
  out = _API_KEY_RE().replace(out, [](const Match&) { return std::string(REDACTED_KEY); });
  out = _URL_QUERY_RE().replace(out, [](const Match& m) { return std::string(m.str(1)) + "?<redacted>"; });
  out = _HIGH_ENTROPY_RE().replace(out, [](const Match& m) {
    return _looks_random(m.str()) ? std::string(REDACTED_SECRET) : std::string(m.str());
  });
  return out;
}

std::string _shorten_user_paths(std::string_view text) {
  return _USER_PATH_RE().replace(text, [](const Match& m) { return shorten_path(m.str()); });
}

std::string _redact_relay_text(std::string_view text) { return _shorten_user_paths(_redact_secrets(text)); }

bool _looks_random(std::string_view token) {
  int upper = 0, lower = 0, digits = 0;
  for (char c : token) {
    if (c >= 'A' && c <= 'Z') ++upper;
    else if (c >= 'a' && c <= 'z') ++lower;
    else if (c >= '0' && c <= '9') ++digits;
  }
  return upper >= 1 && lower >= 1 && digits >= 2;
}

}  // namespace vardeko::agent
