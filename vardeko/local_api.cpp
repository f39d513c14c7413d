#include "vardeko/local_api.hpp"

#include <cstddef>

#include <nlohmann/json.hpp>

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace vardeko::local_api {

std::string _strip_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    std::optional<char32_t> c = platform::utf8::next(text, pos);
    if (c && platform::unicode::is_space(*c)) continue;
    if (begin == text.size()) begin = start;
    end = pos;
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

namespace {

bool _is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The whole text against http://(127.0.0.1|localhost):([0-9]{1,5}).
bool _match_loopback(std::string_view text, std::string_view& host, std::string_view& port) {
  constexpr std::string_view scheme = "http://";
  if (!text.starts_with(scheme)) return false;
  text.remove_prefix(scheme.size());
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  host = text.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return false;
  port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (!_is_ascii_digit(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> normalize_api_base(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string text = _strip_space(*value);
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (text.empty() || text == CLOUD_BASE) return std::nullopt;
  std::string_view host;
  std::string_view port;
  if (!_match_loopback(text, host, port)) throw LocalApiError(std::string(LOOPBACK_FORM_MESSAGE));
  long number = 0;
  for (char c : port) number = number * 10 + (c - '0');
  if (number < 1 || number > 65535) throw LocalApiError(std::string(PORT_RANGE_MESSAGE));
  return "http://" + std::string(host) + ":" + std::to_string(number);
}

template <typename Json>
  requires std::same_as<Json, nlohmann::ordered_json>
std::optional<std::string> normalize_api_base(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw LocalApiError(std::string(NOT_TEXT_MESSAGE));
  return normalize_api_base(std::optional<std::string_view>(value.template get_ref<const std::string&>()));
}

template std::optional<std::string> normalize_api_base<nlohmann::ordered_json>(const nlohmann::ordered_json&);

}  // namespace vardeko::local_api
