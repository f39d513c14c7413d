#include "vardeko/telegram/client.hpp"

#include <algorithm>
#include <limits>

#include "platform/unicode.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/credential_lifecycle/readable.hpp"
#include "vardeko/local_api.hpp"
#include "vardeko/netfallback/pin.hpp"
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

std::string _disabled_message(std::string_view slug) { return "Bot profile '" + std::string(slug) + "' is disabled."; }

std::string _changed_credential_message(std::string_view slug) {
  return "Bot profile '" + std::string(slug) + "' has another credential now. Restart its bridge.";
}

std::optional<std::string> TelegramClient::_accept_api_base(const std::optional<std::string>& api_base) {
  try {
    return local_api::normalize_api_base(api_base ? std::optional<std::string_view>(*api_base) : std::nullopt);
  } catch (const local_api::LocalApiError& refusal) {
    _throw_with_cause<TelegramError>(refusal.what());
  }
}

TelegramClient::TelegramClient(std::string_view token, TelegramClientOptions options)
    : _token(token),
      _timeout(options.timeout.value_or(config::transport().HTTP_TIMEOUT)),
      _connection_maker(options.connection_maker ? std::move(options.connection_maker)
                                                 : ConnectionMaker(&_default_https_connection)),
      _clock(options.clock) {
  if (token.empty()) throw TelegramError(NO_TOKEN_MESSAGE);
  if (!_token_matches(token)) throw TelegramError(MALFORMED_TOKEN_MESSAGE);
  _conns.emplace("poll", nullptr);
  _conns.emplace("send", nullptr);
  _conn_host.emplace("poll", std::nullopt);
  _conn_host.emplace("send", std::nullopt);
  _api_base = _accept_api_base(options.api_base);
}

TelegramClient::~TelegramClient() = default;

long long TelegramClient::bot_id() const {
  // The constructor checked three or more ASCII digits before the colon; an
  // id too large for 64 bits is no Telegram id and reads as 0.
  long long id = 0;
  for (char c : std::string_view(_token).substr(0, _token.find(':'))) {
    if (id > (std::numeric_limits<long long>::max() - 9) / 10) return 0;
    id = id * 10 + (c - '0');
  }
  return id;
}

std::optional<std::string> TelegramClient::api_base() const {
  std::lock_guard lock(_state_mutex);
  return _api_base;
}

bool TelegramClient::is_local() const {
  std::lock_guard lock(_state_mutex);
  return _api_base.has_value();
}

void TelegramClient::retarget(const std::optional<std::string>& api_base) {
  std::optional<std::string> accepted = _accept_api_base(api_base);
  {
    std::lock_guard lock(_state_mutex);
    if (accepted == _api_base) return;
  }
  close();
  std::lock_guard lock(_state_mutex);
  _api_base = std::move(accepted);
}

std::string TelegramClient::_service_base() const {
  std::lock_guard lock(_state_mutex);
  return _api_base ? *_api_base : std::string(config::API_BASE);
}

std::string TelegramClient::_method_url(std::string_view method) const {
  return _service_base() + "/bot" + _token + "/" + std::string(method);
}

void TelegramClient::bind_profile(const profiles::Profile& profile) {
  std::lock_guard lock(_state_mutex);
  _profile_binding = ProfileBinding{profile.slug, profile.credential_id, profile.credential, profile.generation};
}

void TelegramClient::retire() {
  _retired = true;
  close();
}

void TelegramClient::_check_profile_binding() const {
  if (_parent_client) _parent_client->_check_profile_binding();
  if (_retired) throw ProfileBindingError(std::string(RETIRED_MESSAGE));
  std::optional<ProfileBinding> binding;
  {
    std::lock_guard lock(_state_mutex);
    binding = _profile_binding;
  }
  if (!binding) return;
  // Read afresh for every request: another process may have changed it.
  profiles::Profile profile = profiles::get_profile(binding->slug);
  credential_lifecycle::assert_readable(profile);
  if (!profile.enabled) throw ProfileBindingError(_disabled_message(binding->slug));
  if (profile.credential_id != binding->credential_id || profile.credential != binding->credential ||
      profile.generation != binding->generation) {
    throw ProfileBindingError(_changed_credential_message(binding->slug));
  }
}

void TelegramClient::set_activation_callback(std::function<bool()> callback) {
  std::lock_guard lock(_state_mutex);
  _activation_callback = std::move(callback);
}

std::unique_ptr<TelegramClient> TelegramClient::download_worker() const {
  auto worker = std::make_unique<TelegramClient>(
      _token, TelegramClientOptions{.timeout = _timeout, .connection_maker = _connection_maker, .clock = _clock});
  std::lock_guard lock(_state_mutex);
  worker->_api_base = _api_base;
  worker->_profile_binding = _profile_binding;
  worker->_parent_client = this;
  return worker;
}

}  // namespace vardeko::telegram
