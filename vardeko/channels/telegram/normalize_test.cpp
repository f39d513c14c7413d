#include "vardeko/channels/telegram/normalize.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "testing/support.hpp"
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

namespace vardeko::channels::telegram {
namespace {

// What one raw getUpdates item normalises to, for the fields a case names.
struct Expect {
  std::string delivery_id{"1"};
  std::optional<std::string> message_id{};
  std::string conversation_id{};
  std::string actor_id{};
  std::string kind{};
  bool mentions = false;
  bool reply_to_bot = false;
  std::optional<std::string> service{};
  std::optional<std::string> topic{};
  bool has_reply_ref = false;
};

Json item(const Json& chat, const Json& extra = Json::object(), const char* member = "message") {
  Json message{{"message_id", 7}, {"chat", chat}, {"from", {{"id", 42}}}};
  message.update(extra);
  return Json{{"update_id", 1}, {member, message}};
}

TEST(TelegramNormalize, RawUpdatesToInboundMessages) {
  testing_support::StateFolder folder("normalize-table");
  profiles::Profile p = profiles::_default_profile();
  p.username = "@MyBot";
  p.bot_id = 555;
  profiles::write_registry({{"default", p}});
  const Json group{{"id", -77}, {"type", "supergroup"}};
  const Json priv{{"id", 42}, {"type", "private"}};
  const Json bot_reply{{"message_id", 3}, {"from", {{"id", 555}, {"is_bot", true}}}, {"text", "earlier"}};
  auto g = [&](std::optional<bool> mentions = std::nullopt) {
    Expect e{.message_id = "7", .conversation_id = "-77", .actor_id = "42", .kind = "supergroup"};
    if (mentions) e.mentions = *mentions;
    return e;
  };
  const Expect private_default{.message_id = "7", .conversation_id = "42", .actor_id = "42", .kind = "private"};
  struct Case {
    std::string what;
    Json raw;
    Expect want;
  };
  std::vector<Case> cases{
      {"private message", item(priv), private_default},
      {"supergroup", item(group), g()},
      {"channel with a group's id", item({{"id", -77}, {"type", "channel"}}),
       {.message_id = "7", .conversation_id = "", .actor_id = "42", .kind = "channel"}},
      {"group whose id is positive", item({{"id", 77}, {"type", "group"}}),
       {.message_id = "7", .conversation_id = "", .actor_id = "42", .kind = "group"}},
      {"update id 0", Json{{"update_id", 0}, {"message", item(priv)["message"]}},
       Expect{.delivery_id = "0", .message_id = "7", .conversation_id = "42", .actor_id = "42", .kind = "private"}},
      {"negative update id", Json{{"update_id", -4}, {"message", item(priv)["message"]}},
       Expect{.delivery_id = "", .message_id = "7", .conversation_id = "42", .actor_id = "42", .kind = "private"}},
      {"message id 0 and topic 0", item(priv, {{"message_id", 0}, {"message_thread_id", 0}}),
       {.conversation_id = "42", .actor_id = "42", .kind = "private"}},
      {"negative message id, topic 9", item(priv, {{"message_id", -3}, {"message_thread_id", 9}}),
       {.conversation_id = "42", .actor_id = "42", .kind = "private", .topic = "9"}},
      {"mention at the start", item(group, {{"text", "@mybot hi"}}), g(true)},
      {"mention in capitals before a full stop", item(group, {{"text", "hi @MYBOT."}}), g(true)},
      {"no space before the at sign", item(group, {{"text", "hi@mybot"}}), g(false)},
      {"longer name", item(group, {{"text", "@mybot_x"}}), g(false)},
      {"command addressed to the bot", item(group, {{"text", "/start@mybot"}}), g(false)},
      {"caption only", item(group, {{"caption", "@mybot"}}), g(true)},
      {"empty text and a caption", item(group, {{"text", ""}, {"caption", "@mybot"}}), g(true)},
      {"text then caption", item(group, {{"text", "hello"}, {"caption", "@mybot"}}), g(true)},
      {"after a line break", item(group, {{"text", "hi\n@mybot"}}), g(true)},
      {"private mention is not judged", item(priv, {{"text", "@mybot hi"}}), private_default},
      {"reply to this bot in a group", item(group, {{"reply_to_message", bot_reply}}),
       [&] { Expect e = g(); e.reply_to_bot = true; return e; }()},
      {"reply to another bot", item(group, {{"reply_to_message", {{"message_id", 3}, {"from", {{"id", 556}, {"is_bot", true}}}}}}),
       g()},
      {"reply to a person with the bot's id", item(group, {{"reply_to_message", {{"message_id", 3}, {"from", {{"id", 555}, {"is_bot", false}}}}}}),
       g()},
      {"private reply keeps its reference", item(priv, {{"reply_to_message", bot_reply}}),
       [&] { Expect e = private_default; e.has_reply_ref = true; return e; }()},
      {"join", item(group, {{"new_chat_members", {{{"id", 9}}}}}), [&] { Expect e = g(); e.service = "join"; return e; }()},
      {"empty join list", item(group, {{"new_chat_members", Json::array()}}), g()},
      {"leave", item(group, {{"left_chat_member", {{"id", 9}}}}), [&] { Expect e = g(); e.service = "leave"; return e; }()},
      {"join and leave", item(group, {{"new_chat_member", {{"id", 9}}}, {"left_chat_participant", {{"id", 8}}}}),
       [&] { Expect e = g(); e.service = "join"; return e; }()},
      {"private join", item(priv, {{"new_chat_members", {{{"id", 9}}}}}), private_default},
      {"edited message", item(priv, {{"text", "fixed"}}, "edited_message"), private_default},
      {"edited member change under an empty message",
       Json{{"update_id", 1}, {"message", Json::object()}, {"edited_message", item(group, {{"left_chat_member", {{"id", 9}}}})["message"]}},
       [&] { Expect e = g(); e.service = "leave"; return e; }()},
      {"button press", Json{{"update_id", 1}, {"callback_query", {{"id", "q"}}}}, Expect{}},
  };
  for (const Case& c : cases) {
    base::InboundMessage m = normalize_update(parsed(c.raw));
    EXPECT_EQ(m.delivery_id, c.want.delivery_id) << c.what;
    EXPECT_EQ(m.message_id, c.want.message_id) << c.what;
    EXPECT_EQ(m.address.channel, "telegram") << c.what;
    EXPECT_EQ(m.address.profile, "default") << c.what;
    EXPECT_EQ(m.address.conversation_id, c.want.conversation_id) << c.what;
    EXPECT_EQ(m.address.actor_id, c.want.actor_id) << c.what;
    EXPECT_EQ(m.address.conversation_kind, c.want.kind) << c.what;
    EXPECT_EQ(m.mentions_bot, c.want.mentions) << c.what;
    EXPECT_EQ(m.reply_to_bot, c.want.reply_to_bot) << c.what;
    EXPECT_EQ(m.service, c.want.service) << c.what;
    EXPECT_EQ(m.topic_id, c.want.topic) << c.what;
    EXPECT_EQ(m.reply_to.has_value(), c.want.has_reply_ref) << c.what;
  }
}

TEST(TelegramNormalize, AnUnreadableProfileOnlySwitchesTheGroupFeaturesOff) {
  testing_support::StateFolder folder("normalize-no-profile");
  testing_support::write_file(folder / "profiles.json", "{not json");
  Json raw = item({{"id", -77}, {"type", "group"}},
                  {{"text", "@mybot"},
                   {"reply_to_message", {{"message_id", 3}, {"from", {{"id", 555}, {"is_bot", true}}}}}});
  base::InboundMessage m = normalize_update(parsed(raw));
  EXPECT_FALSE(m.mentions_bot);
  EXPECT_FALSE(m.reply_to_bot);
  EXPECT_EQ(m.address.conversation_id, "-77");
}

}  // namespace
}  // namespace vardeko::channels::telegram
