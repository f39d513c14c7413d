#pragma once
// Holds the place of a WhatsApp channel that the product does not ship: it
// declares a channel without any optional feature, refuses to build a port or
// an ingress, and offers one sample message for channel-neutral code. Nothing
// in the bridge loads it; the channel registry does not list WhatsApp.
#include <string>
#include <string_view>

#include "vardeko/channels/base.hpp"

namespace vardeko::channels::whatsapp_stub {

inline constexpr std::string_view CHANNEL_NAME = "whatsapp";
inline constexpr std::string_view NOT_INSTALLED_MESSAGE = "WhatsApp is not installed";

// No optional feature; proactive delivery "windowed".
const base::ChannelCapabilities& CAPABILITIES();

// Always ChannelUnavailable NOT_INSTALLED_MESSAGE.
[[noreturn]] void _not_installed();

// Refuse to build, whatever they are given.
template <class... Args>
[[noreturn]] base::ChannelPort* create_channel(Args&&...) {
  _not_installed();
}
template <class... Args>
[[noreturn]] base::IngressDriver* create_ingress(Args&&...) {
  _not_installed();
}

struct FixtureOptions {
  std::string actor_id{"fixture:actor"};
  std::string conversation_id{"fixture:conversation"};
  std::string message_id{"fixture:message"};
  std::string delivery_id{"fixture:delivery"};
  std::string text{"fixture text"};
};

// A private message of profile "fixture" on this channel; ids are opaque.
base::InboundMessage message_fixture(const FixtureOptions& options = {});

}  // namespace vardeko::channels::whatsapp_stub
