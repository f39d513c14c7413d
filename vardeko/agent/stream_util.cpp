#include "vardeko/agent/stream_util.hpp"

#include <climits>
#include <iostream>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "platform/json_writer.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace vardeko::agent::stream_util {

const Json* get(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json* get(const Json* object, std::string_view key) { return object ? get(*object, key) : nullptr; }

bool has(const Json& object, std::string_view key) { return get(object, key) != nullptr; }

bool is_empty(const Json* value) {
  if (!value) return true;
  switch (value->type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value->get<bool>();
    case Json::value_t::number_integer:
      return value->get<long long>() == 0;
    case Json::value_t::number_unsigned:
      return value->get<unsigned long long>() == 0;
    case Json::value_t::number_float:
      return value->get<double>() == 0.0;
    case Json::value_t::string:
      return value->get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value->empty();
    default:
      return false;
  }
}

bool is_text(const Json* value) { return value && value->is_string(); }
bool is_mapping(const Json* value) { return value && value->is_object(); }
bool is_list(const Json* value) { return value && value->is_array(); }
bool is_integer(const Json* value) { return value && value->is_number_integer(); }

std::optional<long long> as_integer(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto v = value->get<unsigned long long>();
    if (v > static_cast<unsigned long long>(LLONG_MAX)) return std::nullopt;
    return static_cast<long long>(v);
  }
  if (value->is_number_integer()) return value->get<long long>();
  return std::nullopt;
}

std::optional<std::string> as_text(const Json* value) {
  if (!is_text(value)) return std::nullopt;
  return value->get<std::string>();
}

bool text_is(const Json* value, std::string_view expected) {
  return is_text(value) && value->get_ref<const std::string&>() == expected;
}

std::string text_form(const Json* value) {
  if (!value) return "";
  switch (value->type()) {
    case Json::value_t::string:
      return value->get<std::string>();
    case Json::value_t::boolean:
      return value->get<bool>() ? "True" : "False";
    case Json::value_t::null:
      return "None";
    case Json::value_t::number_integer:
      return std::to_string(value->get<long long>());
    case Json::value_t::number_unsigned:
      return std::to_string(value->get<unsigned long long>());
    case Json::value_t::number_float:
      return platform::json::format_double(value->get<double>());
    default:
      return value->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

const Json* first_given(const Json& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json* value = get(object, key);
    if (is_given(value)) return value;
  }
  return nullptr;
}

std::string first_given_text(const Json& object, std::initializer_list<std::string_view> keys) {
  return text_form(first_given(object, keys));
}

bool is_space(char32_t c) { return platform::unicode::is_space(c); }

namespace {

// Byte offsets of the first and past-the-last code point that is not white space.
std::pair<std::size_t, std::size_t> content_span(std::string_view text) {
  std::size_t pos = 0, first = text.size(), last = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto c = platform::utf8::next(text, pos);
    if (!c || !is_space(*c)) {
      if (first == text.size()) first = start;
      last = pos;
    }
  }
  if (first == text.size()) return {0, 0};
  return {first, last};
}

}  // namespace

std::string strip(std::string_view text) {
  auto [first, last] = content_span(text);
  return std::string(text.substr(first, last - first));
}

std::string rstrip(std::string_view text) {
  auto [first, last] = content_span(text);
  if (first == last) return "";
  return std::string(text.substr(0, last));
}

std::string rstrip_chars(std::string_view text, std::string_view chars) {
  std::size_t end = text.size();
  while (end > 0 && chars.find(text[end - 1]) != std::string_view::npos) --end;
  return std::string(text.substr(0, end));
}

std::vector<std::string> split_ws(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t pos = 0, piece_start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto c = platform::utf8::next(text, pos);
    bool space = c && is_space(*c);
    if (space && piece_start != std::string_view::npos) {
      pieces.emplace_back(text.substr(piece_start, start - piece_start));
      piece_start = std::string_view::npos;
    } else if (!space && piece_start == std::string_view::npos) {
      piece_start = start;
    }
  }
  if (piece_start != std::string_view::npos) pieces.emplace_back(text.substr(piece_start));
  return pieces;
}

std::string collapse_ws(std::string_view text) { return join(split_ws(text), " "); }

bool is_blank(std::string_view text) {
  auto [first, last] = content_span(text);
  return first == last;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::string lower(std::string_view text) { return platform::unicode::lower(text); }

std::string upper_first(std::string_view text) {
  if (text.empty()) return "";
  std::size_t pos = 0;
  auto c = platform::utf8::next(text, pos);
  if (!c) return std::string(text);
  std::string out;
  platform::utf8::append(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(*c))));
  out += text.substr(pos);
  return out;
}

std::size_t length(std::string_view text) { return platform::utf8::length(text); }

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }
bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos || from.empty()) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace vardeko::agent::stream_util
