#include "vardeko/daemon/notices.hpp"

#include "vardeko/access/rules.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/channels/imessage_daemon.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/daemon/cli_routines.hpp"
#include "vardeko/daemon/support.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/external_delivery/destination.hpp"
#include "vardeko/outbound_delivery.hpp"
#include "vardeko/telegram/client.hpp"

namespace vardeko::daemon {

OwnerSender _owner_notice_sender(long long owner) {
  return [owner](const std::string& text) {
    std::shared_ptr<telegram::TelegramClient> client = cli::_saved_client(config::DEFAULT_PROFILE);
    access::Transaction held;
    std::optional<access::AuthContext> context =
        access::authorize({.chat_type = "private", .chat_id = owner, .from_id = owner}, owner,
                          {.profile = std::string(config::DEFAULT_PROFILE)});
    if (!context || context->role != "owner") return;
    outbound_delivery::OutboundDeliveryResult result = outbound_delivery::deliver(
        *client, owner, {.steps = {{.text = text}}},
        {.destination = external_delivery::Destination(std::string(config::DEFAULT_PROFILE), client->bot_id(), owner),
         .origin = external_delivery::DeliveryOrigin::ALERT});
    if (std::optional<std::string> note = result.context_note(); note && !note->empty()) _log(*note);
    if (result.send_error) std::rethrow_exception(result.send_error);
  };
}

void _start_imessage(const OwnerSender& owner_sender, const StartImessageOptions& options) {
  try {
    channels::imessage_daemon::LoopOptions loop{
        .notify =
            [owner_sender](const std::string& text) {
              if (!owner_sender) {
                _log(std::string(IMESSAGE_NOTICE) + text);
                return;
              }
              owner_sender(text);
            },
        .log = [](const std::string& line) { _log(line); },
    };
    if (options.foreground) {
      channels::imessage_daemon::run_imessage_loop(loop);
    } else {
      channels::imessage_daemon::start_thread(loop);
    }
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& error) {
    _log(std::string(IMESSAGE_NOT_STARTED) + kind_name(error));
  }
}

}  // namespace vardeko::daemon
