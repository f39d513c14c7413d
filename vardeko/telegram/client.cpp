#include "vardeko/telegram/client.hpp"

#include <algorithm>

#include "platform/unicode.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/local_api.hpp"
#include "vardeko/netfallback.hpp"
#include "vardeko/telegram/errors.hpp"

namespace vardeko::telegram {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_token_char(char c) {
  return is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

}  // namespace

bool _token_matches(std::string_view token) {
  std::size_t colon = token.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view id = token.substr(0, colon);
  std::string_view secret = token.substr(colon + 1);
  return id.size() >= 3 && std::all_of(id.begin(), id.end(), is_ascii_digit) && secret.size() >= 20 &&
         std::all_of(secret.begin(), secret.end(), is_token_char);
}

std::string _cloud_host_of(std::string_view api_base) {
  std::size_t start = api_base.find("//");
  if (start != std::string_view::npos) {
    std::string_view authority = api_base.substr(start + 2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    if (authority.starts_with('[')) {
      std::size_t close = authority.find(']');
      host = close == std::string_view::npos ? std::string_view() : authority.substr(1, close - 1);
    } else {
      host = authority.substr(0, authority.find(':'));
    }
    if (!host.empty()) return platform::unicode::lower(host);
  }
  return std::string(netfallback::HOST);
}

const std::string& CLOUD_HOST() {
  static const std::string host = _cloud_host_of(config::API_BASE);
  return host;
}

std::optional<std::string> TelegramClient::_accept_api_base(const std::optional<std::string>& api_base) {
  try {
    return local_api::normalize_api_base(api_base ? std::optional<std::string_view>(*api_base) : std::nullopt);
  } catch (const local_api::LocalApiError& refusal) {
    throw TelegramError(refusal);
  }
}

TelegramClient::TelegramClient(std::string_view token, const TelegramClientOptions& options)
    : _token(token), _timeout(options.timeout.value_or(config::transport().HTTP_TIMEOUT)) {
  if (token.empty()) throw TelegramError(NO_TOKEN_MESSAGE);
  if (!_token_matches(token)) throw TelegramError(MALFORMED_TOKEN_MESSAGE);
  _api_base = _accept_api_base(options.api_base);
}

}  // namespace vardeko::telegram
