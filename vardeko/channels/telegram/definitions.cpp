#include "vardeko/channels/telegram/definitions.hpp"

namespace vardeko::channels::telegram {

const base::ChannelCapabilities& TELEGRAM_CAPABILITIES() {
  static const base::ChannelCapabilities caps{
      .command_menu = true,
      .inbound_delete = true,
      .safe_chat_secret_entry = true,
      .typing = true,
      .inbound_media = {"audio", "document", "photo", "video", "voice"},
      .outbound_media = {"document", "photo", "video", "voice"},
      .proactive_policy = std::string(base::PROACTIVE_UNRESTRICTED),
  };
  return caps;
}

}  // namespace vardeko::channels::telegram
