#include "vardeko/bot_credentials/bot_credentials.hpp"

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace vardeko::bot_credentials {

namespace {

std::size_t code_index(std::string_view code) {
  for (std::size_t i = 0; i < ERROR_MESSAGES.size(); ++i) {
    if (ERROR_MESSAGES[i].first == code) return i;
  }
  for (std::size_t i = 0; i < ERROR_MESSAGES.size(); ++i) {
    if (ERROR_MESSAGES[i].first == "unavailable") return i;
  }
  return 0;  // not reached: "unavailable" is in the table
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool all_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

[[noreturn]] void invalid_request() { throw CredentialError("invalid_request"); }

// One code point of the text being masked, with the bytes it came from. A
// byte sequence that is not UTF-8 stands as one code point of no class, so
// masking never fails on it and leaves it as it was (or inside a masked
// address segment, masked with it).
struct CodePoint {
  char32_t value = 0;
  bool valid = false;
  std::size_t begin = 0, end = 0;
};

std::vector<CodePoint> decode(std::string_view text) {
  std::vector<CodePoint> out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t begin = pos;
    auto c = platform::utf8::next(text, pos);
    if (pos == begin) ++pos;  // never stall on a malformed byte
    out.push_back({c.value_or(0), c.has_value(), begin, pos});
  }
  return out;
}

bool is_word(const CodePoint& c) { return c.valid && (c.value == U'_' || platform::unicode::is_alnum(c.value)); }
bool is_digit(const CodePoint& c) { return c.valid && platform::unicode::is_decimal_digit(c.value); }
bool is_space(const CodePoint& c) { return c.valid && platform::unicode::is_space(c.value); }
bool is_ascii(const CodePoint& c, char32_t v) { return c.valid && c.value == v; }

bool is_secret_char(const CodePoint& c) {
  if (!c.valid) return false;
  char32_t v = c.value;
  return (v >= U'A' && v <= U'Z') || (v >= U'a' && v <= U'z') || (v >= U'0' && v <= U'9') || v == U'_' || v == U'-';
}

// A character of the token segment of a Bot API address: anything up to the
// next white space, slash, query, fragment, quote or angle bracket.
bool is_segment_char(const CodePoint& c) {
  if (is_space(c)) return false;
  if (!c.valid) return true;
  switch (c.value) {
    case U'/':
    case U'?':
    case U'#':
    case U'"':
    case U'\'':
    case U'<':
    case U'>':
      return false;
    default:
      return true;
  }
}

// `word` (lower-case ASCII) at cps[at...], letter case ignored.
bool word_at(const std::vector<CodePoint>& cps, std::size_t at, std::string_view word) {
  if (at + word.size() > cps.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const CodePoint& c = cps[at + i];
    if (!c.valid || c.value > 0x7F) return false;
    char32_t v = c.value;
    if (v >= U'A' && v <= U'Z') v = v - U'A' + U'a';
    if (v != static_cast<char32_t>(word[i])) return false;
  }
  return true;
}

// End of the segment that starts at `at`, or `at` when it is empty.
std::size_t segment_end(const std::vector<CodePoint>& cps, std::size_t at) {
  while (at < cps.size() && is_segment_char(cps[at])) ++at;
  return at;
}

// The address match at slash `i`: the end of its prefix ("/bot" or
// "/file/bot", any letter case) and of its token segment; none when there is
// no match there. The longer prefix is tried first, as an alternation tried
// left to right would.
std::optional<std::pair<std::size_t, std::size_t>> address_at(const std::vector<CodePoint>& cps, std::size_t i) {
  if (!is_ascii(cps[i], U'/')) return std::nullopt;
  for (std::string_view prefix : {std::string_view("file/bot"), std::string_view("bot")}) {
    if (!word_at(cps, i + 1, prefix)) continue;
    std::size_t prefix_end = i + 1 + prefix.size();
    std::size_t end = segment_end(cps, prefix_end);
    if (end > prefix_end) return std::pair{prefix_end, end};
  }
  return std::nullopt;
}

// The token segments of Bot API method and file addresses; the prefix stays
// as written, and whatever follows the segment stays.
std::string mask_addresses(std::string_view text) {
  std::vector<CodePoint> cps = decode(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < cps.size()) {
    if (auto match = address_at(cps, i)) {
      auto [prefix_end, end] = *match;
      out.append(text.substr(cps[i].begin, cps[prefix_end].begin - cps[i].begin));
      out.append(REDACTED_TOKEN);
      i = end;
      continue;
    }
    out.append(text.substr(cps[i].begin, cps[i].end - cps[i].begin));
    ++i;
  }
  return out;
}

// Free-standing bot tokens: digits, a colon and the secret, not right after a
// word character or a hyphen.
std::string mask_tokens(std::string_view text) {
  std::vector<CodePoint> cps = decode(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < cps.size()) {
    bool may_start = is_digit(cps[i]) && (i == 0 || !(is_word(cps[i - 1]) || is_ascii(cps[i - 1], U'-')));
    if (may_start) {
      std::size_t k = i;
      while (k < cps.size() && is_digit(cps[k])) ++k;
      if (k + 1 < cps.size() && is_ascii(cps[k], U':') && is_secret_char(cps[k + 1])) {
        std::size_t m = k + 1;
        while (m < cps.size() && is_secret_char(cps[m])) ++m;
        out.append(REDACTED_TOKEN);
        i = m;
        continue;
      }
    }
    out.append(text.substr(cps[i].begin, cps[i].end - cps[i].begin));
    ++i;
  }
  return out;
}

}  // namespace

// --- errors ----------------------------------------------------------------

CredentialError::CredentialError(std::string_view code, std::string_view /*message*/)
    : std::runtime_error(std::string(ERROR_MESSAGES[code_index(code)].second)),
      code_(ERROR_MESSAGES[code_index(code)].first) {}

CredentialError CredentialError::from_json(const nlohmann::ordered_json& code) {
  if (code.is_string()) return CredentialError(code.get_ref<const std::string&>());
  return CredentialError("unavailable");
}

std::optional<std::string_view> error_message(std::string_view code) {
  for (const auto& [key, message] : ERROR_MESSAGES) {
    if (key == code) return message;
  }
  return std::nullopt;
}

// --- credential ids and vault references ------------------------------------

bool _is_credential_id(std::string_view text) { return text.size() == 32 && all_lower_hex(text); }

std::string new_credential_id() { return platform::crypto::uuid4_hex(); }

nlohmann::ordered_json new_reference(std::string_view credential_id) {
  if (!_is_credential_id(credential_id)) invalid_request();
  std::string name(REFERENCE_PREFIX);
  name.append(credential_id).append("%3A").append(platform::crypto::uuid4_hex());
  nlohmann::ordered_json reference = nlohmann::ordered_json::object();
  reference["provider"] = std::string(PROVIDER);
  reference["name"] = std::move(name);
  return reference;
}

std::string validate_reference(std::string_view credential_id, const nlohmann::ordered_json& reference) {
  if (!_is_credential_id(credential_id)) invalid_request();
  if (!reference.is_object() || reference.size() != 2 || !reference.contains("provider") ||
      !reference.contains("name")) {
    invalid_request();
  }
  const auto& name = reference["name"];
  const auto& provider = reference["provider"];
  if (!provider.is_string() || provider.get_ref<const std::string&>() != PROVIDER) invalid_request();
  if (!name.is_string()) invalid_request();
  std::string_view text = name.get_ref<const std::string&>();
  // prefix, 32 digits, "%3A", 32 digits; the escapes only with an upper-case A.
  constexpr std::size_t id_at = REFERENCE_PREFIX.size(), tail_at = id_at + 32 + 3;
  if (text.size() != tail_at + 32 || text.substr(0, id_at) != REFERENCE_PREFIX ||
      !all_lower_hex(text.substr(id_at, 32)) || text.substr(id_at + 32, 3) != "%3A" ||
      !all_lower_hex(text.substr(tail_at))) {
    invalid_request();
  }
  if (text.substr(id_at, 32) != credential_id) invalid_request();
  return std::string(text);
}

// --- masking ------------------------------------------------------------------

std::string redact(std::string_view value) {
  // Addresses first: inside one the token follows "bot", a word character,
  // so the free-standing pattern alone would never reach it.
  return mask_tokens(mask_addresses(value));
}

std::string redact(const std::exception& error) { return redact(std::string_view(error.what())); }

bool _is_bot_token_variable(std::string_view name) {
  static constexpr std::array<std::string_view, 2> prefixes{"VARDEKO_BOT_TOKEN", "TELEGRAM_BOT_TOKEN"};
  for (std::string_view prefix : prefixes) {
    if (name.size() < prefix.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < prefix.size() && match; ++i) {
      char c = name[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      match = c == prefix[i];
    }
    if (match) return true;
  }
  return false;
}

platform::env::Environment sanitize_environment(const platform::env::Environment& env) {
  platform::env::Environment out;
  for (const auto& [name, value] : env) {
    if (!_is_bot_token_variable(name)) out.emplace_hint(out.end(), name, value);
  }
  return out;
}

platform::env::Environment sanitize_environment() { return sanitize_environment(platform::env::snapshot()); }

}  // namespace vardeko::bot_credentials
