// The poll loop's part in the poll pause handshake of a local Bot API server
// switch, and the re-pointing of its client at the profile's API base.
#include "vardeko/bot_api_server.hpp"
#include "vardeko/channels/telegram/ingress.hpp"
#include "vardeko/credential_upgrade_service.hpp"
#include "vardeko/telegram/client.hpp"

namespace vardeko::channels::telegram {

bool TelegramPollingIngress::_hold_for_local_switch() {
  if (!bot_api_server::poll_is_paused(_profile)) {
    bot_api_server::clear_poll_hold(_profile);
    _retarget_client();
    return false;
  }
  bot_api_server::mark_poll_hold(_profile);
  // A credential cutover's drain waits for a bot without work in flight; the
  // upgrade service ignores the call for a pause that is not its own.
  if (_drain_idle()) credential_upgrade_service::acknowledge_drain(_profile);
  _sleep(0.2);
  return true;
}

void TelegramPollingIngress::_acknowledge_poll_pause() { bot_api_server::mark_poll_hold(_profile); }

void TelegramPollingIngress::_retarget_client() {
  std::optional<std::string> api_base;
  try {
    api_base = profiles::get_profile(_profile).api_base;
  } catch (const profiles::ProfileError&) {
    return;
  }
  _client->retarget(api_base);
}

}  // namespace vardeko::channels::telegram
