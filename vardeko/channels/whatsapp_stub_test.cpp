#include "vardeko/channels/whatsapp_stub.hpp"

#include <gtest/gtest.h>

namespace vardeko::channels::whatsapp_stub {
namespace {

template <class F>
std::string refusal(F&& build) {
  try {
    build();
  } catch (const base::ChannelUnavailable& error) {
    return error.what();
  }
  return "<built>";
}

TEST(WhatsAppStub, RefusesToBuildAndDeclaresNoFeature) {
  EXPECT_EQ(refusal([] { create_channel(); }), "WhatsApp is not installed");
  EXPECT_EQ(refusal([] { create_channel(1, "x", std::string("profile")); }), "WhatsApp is not installed");
  EXPECT_EQ(refusal([] { create_ingress(); }), "WhatsApp is not installed");
  EXPECT_EQ(refusal([] { create_ingress(nullptr, 2.5); }), "WhatsApp is not installed");
  EXPECT_EQ(CAPABILITIES(), (base::ChannelCapabilities{.proactive_policy = "windowed"}));
  EXPECT_EQ(CHANNEL_NAME, "whatsapp");
}

TEST(WhatsAppStub, MessageFixture) {
  base::InboundMessage m = message_fixture();
  EXPECT_EQ(m.address, (base::ChannelAddress{"whatsapp", "fixture", "fixture:conversation", "fixture:actor", "private"}));
  EXPECT_EQ(m.delivery_id, "fixture:delivery");
  EXPECT_EQ(m.message_id, "fixture:message");
  EXPECT_EQ(m.text, "fixture text");
  EXPECT_EQ(m.caption, std::nullopt);
  EXPECT_EQ(m.attachment, std::nullopt);
  EXPECT_FALSE(m.mentions_bot || m.reply_to_bot);
  EXPECT_EQ(m.service, std::nullopt);
  EXPECT_EQ(m.topic_id, std::nullopt);
  EXPECT_EQ(m.reply_to, std::nullopt);
  EXPECT_EQ(message_fixture({.actor_id = "a", .text = "t"}).address.actor_id, "a");
}

}  // namespace
}  // namespace vardeko::channels::whatsapp_stub
