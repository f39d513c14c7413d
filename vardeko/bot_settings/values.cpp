#include "vardeko/bot_settings/values.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/json_writer.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/bot_settings/resolve.hpp"
#include "vardeko/config/harness_catalogue.hpp"
#include "vardeko/config/prompts.hpp"
#include "vardeko/config/providers.hpp"
#include "vardeko/config/timeouts.hpp"
#include "vardeko/config/turns.hpp"

namespace vardeko::bot_settings {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view INVALID_SETTING = "invalid_setting";
constexpr std::string_view INVALID_VALUE = "invalid_value";

constexpr std::string_view NOT_IN_CATALOG = "That setting is not part of this bot.";
constexpr std::string_view NOT_A_BOT_CONTROL = "That setting is not a bot control.";
constexpr std::string_view IS_A_BOT_CONTROL = "That setting is a bot control.";
constexpr std::string_view ACK_REQUIRED_ON = "Acknowledgment cannot be required on.";
constexpr std::string_view CHOOSE_ON_OFF = "Choose on or off.";
constexpr std::string_view CHOOSE_HARNESS = "Choose a supported harness.";
constexpr std::string_view CHOOSE_MODEL = "Choose a model.";
constexpr std::string_view CHOOSE_PROVIDER = "Choose a provider.";
constexpr std::string_view CHOOSE_STREAM = "Choose summary, concise, chatty, or full.";
constexpr std::string_view ENTER_SECONDS = "Enter a number of seconds.";
constexpr std::string_view IDLE_OUT_OF_RANGE = "That idle timeout is outside the allowed range.";
constexpr std::string_view MAX_OUT_OF_RANGE = "That turn timeout is outside the allowed range.";
constexpr std::string_view CHOOSE_INTAKE = "Choose on, off, or auto.";
constexpr std::string_view CHOOSE_HANDOFF = "Choose instant or ai.";
constexpr std::string_view ENTER_NAME = "Enter a name up to 64 characters.";
constexpr std::string_view CHOOSE_NODE = "Choose a registered local node.";

// Longest model id a person may enter, in characters.
constexpr std::size_t MAX_MODEL_CHARS = 200;
// Longest assistant name a person may enter, in characters (it is stored cut
// to the configuration's shorter limit).
constexpr std::size_t MAX_NAME_INPUT_CHARS = 64;

[[noreturn]] void refuse(std::string_view code, std::string_view message) {
  throw SettingsError(std::string(code), std::string(message));
}

template <typename List>
bool listed(const List& list, std::string_view item) {
  return std::any_of(std::begin(list), std::end(list), [&](const auto& entry) { return entry == item; });
}

std::string stripped_lower(const ordered_json& value) { return platform::unicode::lower(_strip(_text_form(value))); }

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32; });
}

// --- One step per kind of key ---------------------------------------------------

ordered_json on_off_value(const ordered_json& value) {
  if (value.is_boolean()) return value;
  std::string word = stripped_lower(value);
  if (auto answer = _on_off(word)) return *answer;
  refuse(INVALID_VALUE, CHOOSE_ON_OFF);
}

std::string harness_value(const ordered_json& value) {
  std::string harness = config::normalize_harness(_text_form(value));
  if (!listed(config::VALID_HARNESSES(), harness)) refuse(INVALID_VALUE, CHOOSE_HARNESS);
  return harness;
}

std::string ack_model_value(const ordered_json& value) {
  std::string raw = value.is_null() ? std::string() : _strip(_text_form(value));
  if (raw.empty() || platform::utf8::length(raw) > MAX_MODEL_CHARS || has_control_character(raw)) {
    refuse(INVALID_VALUE, CHOOSE_MODEL);
  }
  auto model = config::normalize_ack_model(raw);
  if (!model) refuse(INVALID_VALUE, CHOOSE_MODEL);
  return *model;
}

std::string provider_value(const ordered_json& value) {
  std::optional<std::string> provider =
      value.is_null() ? config::normalize_provider(std::nullopt) : config::normalize_provider(_text_form(value));
  if (!provider) refuse(INVALID_VALUE, CHOOSE_PROVIDER);
  return *provider;
}

std::string stream_value(const ordered_json& value) {
  auto mode = config::normalize_stream_mode(stripped_lower(value));
  if (!mode || !listed(config::VALID_STREAM_MODES, *mode)) refuse(INVALID_VALUE, CHOOSE_STREAM);
  return *mode;
}

// The value as whole seconds; none when it holds no whole number. Numbers
// beyond long long (huge or infinite reals, unsigned integers past its top)
// saturate so that the range check refuses them.
std::optional<long long> whole_seconds(const ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    auto n = value.get<unsigned long long>();
    return n > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(n);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isnan(d)) return std::nullopt;
    d = std::trunc(d);
    // 2^63 is the first double past LLONG_MAX; -2^63 is LLONG_MIN itself.
    if (d >= 9223372036854775808.0) return LLONG_MAX;
    if (d <= -9223372036854775808.0) return LLONG_MIN;
    return static_cast<long long>(d);
  }
  if (value.is_string()) return _whole_number(value.get_ref<const std::string&>());
  return std::nullopt;
}

long long timeout_value(std::string_view key, const ordered_json& value) {
  auto number = whole_seconds(value);
  if (!number) refuse(INVALID_VALUE, ENTER_SECONDS);
  if (key.ends_with("idle-seconds") && !config::valid_idle_timeout(*number)) {
    refuse(INVALID_VALUE, IDLE_OUT_OF_RANGE);
  }
  if (key.ends_with("max-seconds") && !config::valid_max_timeout(*number)) refuse(INVALID_VALUE, MAX_OUT_OF_RANGE);
  return *number;
}

std::string ack_mode_value(const ordered_json& value) {
  std::string mode = _as_mode(value);
  if (mode != "on" && mode != "off") refuse(INVALID_VALUE, CHOOSE_ON_OFF);
  return mode;
}

std::string word_value(const ordered_json& value, std::initializer_list<std::string_view> words,
                       std::string_view message) {
  std::string word = stripped_lower(value);
  if (!listed(words, word)) refuse(INVALID_VALUE, message);
  return word;
}

// Some character other than white space that is printable: a name made only
// of blanks and characters that are not printable cleans to nothing.
bool prints_something(std::string_view text) {
  std::u32string code_points = platform::utf8::decode(text);
  return std::any_of(code_points.begin(), code_points.end(),
                     [](char32_t c) { return !platform::unicode::is_space(c) && platform::unicode::is_printable(c); });
}

ordered_json name_value(const ordered_json& value) {
  // A pinned name refuses every change, a malformed one included.
  refuse_pinned_assistant_name();
  // Clearing the name leaves no name rather than one spelled "None".
  if (value.is_null()) return nullptr;
  std::string text = _strip(_text_form(value));
  if (text.empty() || platform::utf8::length(text) > MAX_NAME_INPUT_CHARS ||
      text.find_first_of("\n\r") != std::string::npos || !prints_something(text)) {
    refuse(INVALID_VALUE, ENTER_NAME);
  }
  return config::sanitize_assistant_name(text);
}

}  // namespace

std::string _strip(std::string_view text) {
  std::u32string code_points = platform::utf8::decode(text);
  auto first = std::find_if_not(code_points.begin(), code_points.end(), platform::unicode::is_space);
  auto last = std::find_if_not(code_points.rbegin(), code_points.rend(), platform::unicode::is_space).base();
  if (first >= last) return "";
  return platform::utf8::encode(std::u32string_view(&*first, static_cast<std::size_t>(last - first)));
}

std::optional<long long> _whole_number(std::string_view raw) {
  std::string text = _strip(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size()) return std::nullopt;
  long long magnitude = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    magnitude = magnitude > (LLONG_MAX - digit) / 10 ? LLONG_MAX : magnitude * 10 + digit;
  }
  return negative ? -magnitude : magnitude;
}

std::optional<bool> _on_off(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  if (*text == "on" || *text == "true" || *text == "1") return true;
  if (*text == "off" || *text == "false" || *text == "0") return false;
  return std::nullopt;
}

std::string _text_form(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::string:
      return value.get<std::string>();
    case ordered_json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case ordered_json::value_t::null:
      return "None";
    case ordered_json::value_t::number_integer:
      return std::to_string(value.get<long long>());
    case ordered_json::value_t::number_unsigned:
      return std::to_string(value.get<unsigned long long>());
    case ordered_json::value_t::number_float:
      return platform::json::format_double(value.get<double>());
    default:
      return platform::json::dumps(value, {.ensure_ascii = false});
  }
}

ordered_json _normalize(std::string_view key, const ordered_json& value, std::string_view scope) {
  const bool preference = listed(preference_keys(), key);
  const bool control = listed(bot_keys(), key);
  if (!preference && !control) refuse(INVALID_SETTING, NOT_IN_CATALOG);
  if (scope == "bot" && !control) refuse(INVALID_SETTING, NOT_A_BOT_CONTROL);
  if (scope != "bot" && control) refuse(INVALID_SETTING, IS_A_BOT_CONTROL);
  // Checked before the value itself, so a required acknowledgement can only be "off".
  if (scope == "required" && key == "ack.mode" && _as_mode(value) == "on") refuse(INVALID_VALUE, ACK_REQUIRED_ON);

  if (_bool_key(key)) return on_off_value(value);
  if (key == "harness") return harness_value(value);
  if (key.ends_with(".effort")) return _canonical_effort(key, value);
  if (key.ends_with(".model") && listed(config::VALID_HARNESSES(), _setting_harness(key))) {
    return _catalog_model(key, value);
  }
  if (key == "ack.model" || key == "ack.judge") return ack_model_value(value);
  if (key.ends_with(".provider")) return provider_value(value);
  if (key == "stream") return stream_value(value);
  if (key == "timeout.idle-seconds" || key == "timeout.max-seconds") return timeout_value(key, value);
  if (key == "ack.mode") return ack_mode_value(value);
  if (key == "intake") return word_value(value, {"on", "off", "auto"}, CHOOSE_INTAKE);
  if (key == "handoff") return word_value(value, {"instant", "ai"}, CHOOSE_HANDOFF);
  if (key == "name") return name_value(value);
  if (key == "start.node") {
    // No value names no node, not one that happens to be called "None".
    if (value.is_null()) refuse(INVALID_VALUE, CHOOSE_NODE);
    return _normalize_start_node(value);
  }
  refuse(INVALID_SETTING, NOT_IN_CATALOG);
}

}  // namespace vardeko::bot_settings
