#include "vardeko/channels/whatsapp_stub.hpp"

namespace vardeko::channels::whatsapp_stub {

const base::ChannelCapabilities& CAPABILITIES() {
  static const base::ChannelCapabilities caps{
      .command_menu = false,
      .inbound_delete = false,
      .safe_chat_secret_entry = false,
      .typing = false,
      .inbound_media = {},
      .outbound_media = {},
      .proactive_policy = "windowed",
  };
  return caps;
}

void _not_installed() { throw base::ChannelUnavailable(std::string(NOT_INSTALLED_MESSAGE)); }

base::InboundMessage message_fixture(const FixtureOptions& options) {
  base::InboundMessage message;
  message.delivery_id = options.delivery_id;
  message.message_id = options.message_id;
  message.address = base::ChannelAddress{std::string(CHANNEL_NAME), "fixture", options.conversation_id,
                                         options.actor_id, "private"};
  message.text = options.text;
  return message;
}

}  // namespace vardeko::channels::whatsapp_stub
