#include "vardeko/channels/telegram/normalize.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "vardeko/profiles/profiles.hpp"
#include "vardeko/telegram/updates.hpp"

namespace vardeko::channels::telegram {
namespace {

using Json = nlohmann::ordered_json;

vardeko::telegram::Update parsed(const Json& item) { return *vardeko::telegram::_parse_update(item); }

Json private_message(const Json& extra = Json::object()) {
  Json message{{"message_id", 11}, {"chat", {{"id", 42}, {"type", "private"}}}, {"from", {{"id", 42}}}};
  message.update(extra);
  return Json{{"update_id", 7}, {"message", message}};
}

TEST(TelegramIds, EncodeAndDecodeOnlyTheirExactForms) {
  EXPECT_EQ(_encode_native_id(5), "5");
  EXPECT_EQ(_encode_native_id(0), "");
  EXPECT_EQ(_encode_native_id(-5), "");
  EXPECT_EQ(_encode_native_id(std::nullopt), "");
  EXPECT_EQ(_encode_group_id(-100123), "-100123");
  EXPECT_EQ(_encode_group_id(5), "");
  EXPECT_EQ(_encode_group_id(std::nullopt), "");

  struct Row {
    const char* text;
    std::optional<long long> id, signed_id;
  };
  for (const Row& row : std::vector<Row>{{"42", 42, std::nullopt},
                                         {"-42", std::nullopt, -42},
                                         {"042", std::nullopt, std::nullopt},
                                         {"-042", std::nullopt, std::nullopt},
                                         {"-", std::nullopt, std::nullopt},
                                         {"", std::nullopt, std::nullopt},
                                         {"0", std::nullopt, std::nullopt},
                                         {"4 2", std::nullopt, std::nullopt},
                                         {"+42", std::nullopt, std::nullopt},
                                         {"99999999999999999999", std::nullopt, std::nullopt},
                                         {"\xD9\xA4", std::nullopt, std::nullopt}}) {
    EXPECT_EQ(_decode_id(std::string(row.text)), row.id) << row.text;
    EXPECT_EQ(_decode_signed_id(std::string(row.text)), row.signed_id) << row.text;
  }
  EXPECT_EQ(_decode_id(std::nullopt), std::nullopt);
}

TEST(TelegramNormalize, PrivateMessageWithAReply) {
  auto update = parsed(private_message(
      {{"text", "hello @bot"},
       {"message_thread_id", 3},
       {"reply_to_message", {{"message_id", 10}, {"from", {{"id", 99}, {"is_bot", true}}}, {"text", "earlier"}}}}));
  auto m = normalize_update(update, "work");
  EXPECT_EQ(m.delivery_id, "7");
  EXPECT_EQ(m.message_id, "11");
  EXPECT_EQ(m.address, (base::ChannelAddress{"telegram", "work", "42", "42", "private"}));
  EXPECT_EQ(m.text, "hello @bot");
  EXPECT_FALSE(m.mentions_bot);  // only judged in groups
  EXPECT_FALSE(m.reply_to_bot);
  EXPECT_EQ(m.service, std::nullopt);
  EXPECT_EQ(m.topic_id, "3");
  EXPECT_EQ(m.reply_to, (base::ReplyRef{"10", "earlier", false}));
  EXPECT_EQ(_identity(m), (_TelegramIdentity{42, 42, "private"}));
  EXPECT_EQ(normalize_update(update).address.profile, "default");
}

TEST(TelegramNormalize, GroupMessageMentionsRepliesAndServices) {
  testing_support::StateFolder folder("normalize");
  profiles::Profile p = profiles::_default_profile();
  p.username = "@@HelperBot";
  p.bot_id = 555;
  profiles::write_registry({{"default", p}});

  auto group = [](const Json& extra) {
    Json message{{"message_id", 12}, {"chat", {{"id", -100200}, {"type", "supergroup"}}}, {"from", {{"id", 42}}}};
    message.update(extra);
    return Json{{"update_id", 8}, {"message", message}};
  };
  auto m = normalize_update(parsed(group({{"text", "hey @helperbot, look"},
                                          {"reply_to_message", {{"message_id", 9},
                                                                {"from", {{"id", 555}, {"is_bot", true}}},
                                                                {"text", "mine"}}}})));
  EXPECT_EQ(m.address.conversation_id, "-100200");
  EXPECT_EQ(m.address.conversation_kind, "supergroup");
  EXPECT_TRUE(m.mentions_bot);
  EXPECT_TRUE(m.reply_to_bot);
  EXPECT_EQ(m.reply_to, std::nullopt);  // reply references only in private chats
  EXPECT_EQ(_identity(m), (_TelegramIdentity{-100200, 42, "supergroup"}));

  EXPECT_FALSE(normalize_update(parsed(group({{"text", "mail x@helperbot"}}))).mentions_bot);
  EXPECT_FALSE(normalize_update(parsed(group({{"text", "@helperbots"}}))).mentions_bot);
  EXPECT_TRUE(normalize_update(parsed(group({{"caption", "@HELPERBOT"}, {"photo", Json::array({{{"file_id", "p"}}})}})))
                  .mentions_bot);
  auto other_bot = group({{"text", "x"},
                          {"reply_to_message", {{"message_id", 9}, {"from", {{"id", 556}, {"is_bot", true}}}}}});
  EXPECT_FALSE(normalize_update(parsed(other_bot)).reply_to_bot);

  EXPECT_EQ(normalize_update(parsed(group({{"new_chat_members", Json::array({{{"id", 1}}})}}))).service, "join");
  EXPECT_EQ(normalize_update(parsed(group({{"left_chat_member", {{"id", 1}}}}))).service, "leave");
  EXPECT_EQ(normalize_update(parsed(group({{"new_chat_members", Json::array()}}))).service, std::nullopt);
}

TEST(TelegramNormalize, ReplyQuoteIsCutAtTheQuoteBound) {
  std::string exact(2000, 'a');
  std::string longer = std::string(1999, 'a') + "\xC3\xA9\xC3\xA9";  // 2001 characters
  auto ref = [](const std::optional<std::string>& text, const std::optional<std::string>& caption,
                std::optional<long long> id = 5) {
    return _reply_ref(vardeko::telegram::ReplyTarget{.message_id = id, .text = text, .caption = caption});
  };
  EXPECT_EQ(ref(exact, std::nullopt), (base::ReplyRef{"5", exact, false}));
  EXPECT_EQ(ref(longer, std::nullopt), (base::ReplyRef{"5", std::string(1999, 'a') + "\xC3\xA9", true}));
  EXPECT_EQ(ref("  ", "the caption"), (base::ReplyRef{"5", "the caption", false}));
  EXPECT_EQ(ref("  ", " "), (base::ReplyRef{"5", std::nullopt, false}));
  EXPECT_EQ(ref(std::nullopt, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(ref(" keep spaces ", std::nullopt, std::nullopt), (base::ReplyRef{std::nullopt, " keep spaces ", false}));
  EXPECT_EQ(_reply_ref(std::nullopt), std::nullopt);
}

TEST(TelegramNormalize, AttachmentAndPayloadFields) {
  auto update = parsed(private_message(
      {{"caption", "look"}, {"document", {{"file_id", "doc-1"}, {"file_name", "a.pdf"}, {"file_size", 10}}}}));
  auto m = normalize_update(update);
  ASSERT_TRUE(m.attachment);
  EXPECT_EQ(m.attachment->kind, "document");
  EXPECT_EQ(m.attachment->remote_id, "doc-1");
  EXPECT_EQ(m.attachment->file_name, "a.pdf");
  EXPECT_EQ(m.attachment->file_size, 10);
  EXPECT_EQ(m.caption, "look");
  EXPECT_EQ(_unsupported_payload_field_names(update), "caption,document");
  EXPECT_EQ(_unsupported_payload_field_names(parsed(private_message({{"sticker", {{"file_id", "s"}}},
                                                                     {"location", {{"latitude", 1}}}}))),
            "location,sticker");
  EXPECT_EQ(_unsupported_payload_field_names(parsed(private_message())), "none");
  EXPECT_EQ(_unsupported_payload_field_names(parsed(Json{{"update_id", 3}, {"poll", {{"id", "x"}}}})), "none");
  // An empty "message" gives way to the edited one.
  EXPECT_EQ(_unsupported_payload_field_names(parsed(Json{{"update_id", 3},
                                                         {"message", Json::object()},
                                                         {"edited_message", {{"text", "x"}}}})),
            "text");
  auto odd = normalize_update(parsed(Json{{"update_id", 3}, {"poll", {{"id", "x"}}}}));
  EXPECT_EQ(odd.delivery_id, "3");
  EXPECT_EQ(odd.address, (base::ChannelAddress{"telegram", "default", "", "", ""}));
}

TEST(TelegramDefinitions, CapabilitiesAndFixedTexts) {
  const auto& caps = TELEGRAM_CAPABILITIES();
  EXPECT_TRUE(caps.command_menu && caps.inbound_delete && caps.safe_chat_secret_entry && caps.typing);
  EXPECT_TRUE(caps.inbound_media.contains("audio"));
  EXPECT_FALSE(caps.outbound_media.contains("audio"));
  EXPECT_EQ(caps.outbound_media, (std::set<std::string, std::less<>>{"document", "photo", "video", "voice"}));
  EXPECT_EQ(caps.proactive_policy, "unrestricted");
  EXPECT_EQ(_UNSUPPORTED_PAYLOAD_FIELDS.size(), 22u);
  EXPECT_TRUE(std::is_sorted(_UNSUPPORTED_PAYLOAD_FIELDS.begin(), _UNSUPPORTED_PAYLOAD_FIELDS.end()));
  EXPECT_EQ(REPLY_TEXT_MAX_CHARS, external_delivery::QUOTE_MAX_CHARS);
  EXPECT_EQ(ATTACHMENT_UNSUPPORTED_TEXT,
            "\xF0\x9F\x93\x8E I can take images, documents, audio, and video \xE2\x80\x94 send a photo, a file, or a "
            "clip and I'll take a look.");
}

}  // namespace
}  // namespace vardeko::channels::telegram
