#include "vardeko/telegram/voice_retry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/json_reader.hpp"
#include "platform/unicode.hpp"
#include "vardeko/telegram/errors.hpp"

namespace vardeko::telegram {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them, from `pos`; appended to
// `out` without the underscores. False when no digit is there or an
// underscore is misplaced.
bool scan_digits(std::string_view text, std::size_t& pos, std::string& out) {
  if (pos >= text.size() || !digit(text[pos])) return false;
  while (pos < text.size()) {
    if (digit(text[pos])) {
      out += text[pos++];
    } else if (text[pos] == '_' && pos + 1 < text.size() && digit(text[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return true;
}

}  // namespace

std::optional<double> _parse_float(std::string_view text) {
  const char* blanks = " \t\n\r\f\v";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  std::string clean;
  std::size_t pos = 0;
  if (text[pos] == '+' || text[pos] == '-') clean += text[pos++];
  const std::string word = platform::unicode::lower(text.substr(pos));
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (word == "inf" || word == "infinity") {
    return clean == "-" ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  bool whole = scan_digits(text, pos, clean);
  bool fraction = false;
  if (pos < text.size() && text[pos] == '.') {
    clean += text[pos++];
    fraction = scan_digits(text, pos, clean);
  }
  if (!whole && !fraction) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    clean += text[pos++];
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) clean += text[pos++];
    if (!scan_digits(text, pos, clean)) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  return std::strtod(clean.c_str(), nullptr);
}

std::optional<double> _voice_retry_after_seconds(const platform::http::HttpStatusError& error) {
  std::optional<double> delay;
  if (std::optional<std::string> header = platform::http::find_header(error.headers(), "Retry-After")) {
    delay = _parse_float(*header);
  } else {
    nlohmann::ordered_json decoded;
    try {
      decoded = platform::json::loads(std::string_view(error.body()).substr(0, VOICE_BODY_READ_LIMIT),
                                      {.object_builder = [](platform::json::Members&& members) {
                                        nlohmann::ordered_json object = nlohmann::ordered_json::object();
                                        for (auto& [key, value] : members) object[key] = std::move(value);
                                        return object;
                                      }});
    } catch (const platform::json::JsonReadError&) {
      return VOICE_RETRY_DEFAULT;
    }
    if (!decoded.is_object()) return VOICE_RETRY_DEFAULT;
    nlohmann::ordered_json parameters = decoded.contains("parameters") ? decoded["parameters"]
                                                                       : nlohmann::ordered_json::object();
    if (!parameters.is_object() || !parameters.contains("retry_after")) return VOICE_RETRY_DEFAULT;
    const nlohmann::ordered_json& value = parameters["retry_after"];
    if (value.is_null()) return VOICE_RETRY_DEFAULT;
    if (value.is_boolean()) {
      delay = value.get<bool>() ? 1.0 : 0.0;
    } else if (value.is_number()) {
      delay = value.get<double>();
    } else if (value.is_string()) {
      delay = _parse_float(value.get<std::string>());
    }
  }
  if (!delay) return VOICE_RETRY_DEFAULT;
  if (!std::isfinite(*delay) || *delay < VOICE_RETRY_MIN || *delay > VOICE_RETRY_MAX) return std::nullopt;
  return *delay;
}

void _voice_retry_pause(double seconds, const voice_media::CancelSignal* cancel, const platform::Clock& clock) {
  if (!cancel || (!cancel->event && !cancel->predicate)) {
    clock.sleep(seconds);
    return;
  }
  const double deadline = clock.monotonic() + seconds;
  while (true) {
    if (voice_media::_cancelled(cancel)) throw VoiceNotSubmitted(VOICE_CANCELLED_AFTER_REFUSAL);
    const double remaining = deadline - clock.monotonic();
    if (remaining <= 0) return;
    const double slice = std::min(remaining, VOICE_PAUSE_SLICE);
    if (cancel->event) {
      clock.wait(*cancel->event, slice);
    } else {
      clock.sleep(slice);
    }
  }
}

}  // namespace vardeko::telegram
