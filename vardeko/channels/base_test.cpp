#include "vardeko/channels/base.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "vardeko/telegram/errors.hpp"

namespace vardeko::channels::base {
namespace {

ChannelAddress address(std::string profile = "default", std::string conversation = "42") {
  return {"telegram", std::move(profile), std::move(conversation), "42", "private"};
}

TEST(ChannelRecords, MessageFromItsLeadingFieldsHasNoExtras) {
  InboundMessage m{"7", std::nullopt, address(), std::string("hi"), std::nullopt, std::nullopt};
  EXPECT_FALSE(m.mentions_bot);
  EXPECT_FALSE(m.reply_to_bot);
  EXPECT_EQ(m.service, std::nullopt);
  EXPECT_EQ(m.media_group_id, std::nullopt);
  EXPECT_EQ(m.topic_id, std::nullopt);
  EXPECT_EQ(m.reply_to, std::nullopt);
}

TEST(ChannelRecords, ReplyAndAttachmentMayBeBare) {
  ReplyRef by_id{std::string("5")};
  EXPECT_EQ(by_id.text, std::nullopt);
  EXPECT_FALSE(by_id.truncated);
  ReplyRef no_id{std::nullopt, std::string("quoted")};
  EXPECT_EQ(no_id.message_id, std::nullopt);
  AttachmentRef bare{"photo", "file-1", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(bare, (AttachmentRef{"photo", "file-1"}));
  EXPECT_NE(bare, (AttachmentRef{"photo", "file-1", std::nullopt, std::nullopt, 0}));
}

TEST(ChannelRecords, AddressesCompareByEveryField) {
  EXPECT_EQ(address(), address());
  EXPECT_NE(address("default"), address("work"));
  ChannelAddress empty_conversation = address("default", "");
  EXPECT_EQ(empty_conversation.conversation_id, "");
  // Records serve as keys of ordered maps and sets.
  std::set<ChannelAddress> seen{address(), address(), address("work")};
  EXPECT_EQ(seen.size(), 2u);
  std::map<InboundMessage, int> by_message;
  InboundMessage a{"1", std::nullopt, address(), std::nullopt, std::nullopt, std::nullopt};
  InboundMessage b = a;
  b.reply_to = ReplyRef{std::string("9"), std::string("x"), true};
  by_message[a] = 1;
  by_message[b] = 2;
  EXPECT_EQ(by_message.size(), 2u);
  EXPECT_EQ(by_message.at(a), 1);
}

// Which handlers catch an error of the family.
struct Caught {
  bool channel = false, transient = false, permanent = false;
  bool operator==(const Caught&) const = default;
};

Caught catch_it(const std::function<void()>& raise) {
  Caught c;
  try { raise(); } catch (const TransientChannelError&) { c.transient = true; } catch (...) {}
  try { raise(); } catch (const PermanentChannelError&) { c.permanent = true; } catch (...) {}
  try { raise(); } catch (const ChannelError& e) { c.channel = std::string(e.what()) == "why"; } catch (...) {}
  return c;
}

TEST(ChannelErrors, EachIsCaughtByItsBranchesOnly) {
  struct Row {
    const char* name;
    std::function<void()> raise;
    Caught expected;
  };
  const std::vector<Row> rows = {
      {"ChannelError", [] { throw ChannelError("why"); }, {true, false, false}},
      {"TransientChannelError", [] { throw TransientChannelError("why"); }, {true, true, false}},
      {"PermanentChannelError", [] { throw PermanentChannelError("why"); }, {true, false, true}},
      {"UnsupportedChannelFeature", [] { throw UnsupportedChannelFeature("why"); }, {true, false, true}},
      {"ChannelPolicyError", [] { throw ChannelPolicyError("why"); }, {true, false, true}},
      {"ChannelUnavailable", [] { throw ChannelUnavailable("why"); }, {true, false, true}},
      {"TransientTelegramError", [] { throw telegram::TransientTelegramError("why"); }, {true, true, false}},
      {"TelegramError", [] { throw telegram::TelegramError("why"); }, {true, false, false}},
  };
  for (const auto& row : rows) EXPECT_EQ(catch_it(row.raise), row.expected) << row.name;
}

TEST(ChannelCapabilities, CompareAsValues) {
  ChannelCapabilities a{.command_menu = true, .inbound_media = {"photo"}, .proactive_policy = "reply_only"};
  ChannelCapabilities b = a;
  EXPECT_EQ(a, b);
  b.outbound_media.insert("photo");
  EXPECT_NE(a, b);
  EXPECT_TRUE(ChannelCapabilities{}.outbound_media.empty());
  EXPECT_NE(ChannelCapabilities{}.proactive_policy, PROACTIVE_UNRESTRICTED);
}

}  // namespace
}  // namespace vardeko::channels::base
