#include "vardeko/channels/telegram/adapter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "testing/telegram_server.hpp"
#include "vardeko/channels/registry.hpp"
#include "vardeko/local_api.hpp"
#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/errors.hpp"

namespace vardeko::channels::telegram {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing_support::TelegramReply;
using testing_support::TelegramServer;

base::ChannelAddress address(std::string conversation, std::string actor, std::string kind = "private",
                             std::string profile = "default", std::string channel = "telegram") {
  return base::ChannelAddress{channel, profile, conversation, actor, kind};
}

base::InboundMessage message_at(const base::ChannelAddress& to, std::optional<std::string> message_id = "7",
                                std::optional<std::string> topic = std::nullopt) {
  base::InboundMessage m;
  m.delivery_id = "100";
  m.message_id = std::move(message_id);
  m.address = to;
  m.topic_id = std::move(topic);
  return m;
}

template <class F>
std::string policy_refusal(F&& f) {
  try {
    f();
  } catch (const base::ChannelPolicyError& error) {
    return error.what();
  }
  return "<no refusal>";
}

// An adapter on a client whose Bot API is the loopback server (a local Bot
// API server as far as the client can tell), and one on a cloud client that
// is never asked to send.
class TelegramAdapter : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"adapter"};
  TelegramServer server;
  std::shared_ptr<vardeko::telegram::TelegramClient> client = std::make_shared<vardeko::telegram::TelegramClient>(
      server.token(), vardeko::telegram::TelegramClientOptions{.api_base = server.base_url()});
  TelegramChannelAdapter adapter{client};
  TelegramChannelAdapter cloud{std::make_shared<vardeko::telegram::TelegramClient>(server.token())};
};

TEST_F(TelegramAdapter, AddressesDecodeOnlyForThisChannelAndProfile) {
  struct Case {
    base::ChannelAddress to;
    std::variant<long long, std::string> outcome;
  };
  const std::vector<Case> cases{
      {address("42", "42"), 42LL},
      {address("-100", "9", "supergroup"), -100LL},
      {address("-100", "9", "group"), -100LL},
      {address("100", "9", "supergroup"), std::string("Invalid Telegram group address")},
      {address("42", "43"), std::string("Invalid Telegram private-chat address")},
      {address("42", "42", "channel"), std::string("Invalid Telegram private-chat address")},
      {address("042", "42"), std::string("Invalid Telegram private-chat address")},
      {address("42", "0123"), std::string("Invalid Telegram address")},
      {address("-100", "12a", "supergroup"), std::string("Invalid Telegram address")},
      {address("42", "42", "private", "work"), std::string("Invalid Telegram address")},
      {address("42", "42", "private", "default", "imessage"), std::string("Invalid Telegram address")},
  };
  for (const Case& c : cases) {
    if (auto* chat = std::get_if<long long>(&c.outcome)) {
      EXPECT_EQ(adapter._chat_id(c.to), *chat) << c.to.conversation_id;
    } else {
      EXPECT_EQ(policy_refusal([&] { adapter._chat_id(c.to); }), std::get<std::string>(c.outcome))
          << c.to.conversation_id << " " << c.to.actor_id;
    }
  }
}

TEST_F(TelegramAdapter, SendTextPostsToTheChatAndRepliesOnlyToADecodableId) {
  auto sent = std::any_cast<std::vector<Json>>(adapter.send_text(address("42", "42"), "hello", "17"));
  ASSERT_EQ(sent.size(), 1u);
  for (std::optional<std::string> reply : {std::optional<std::string>("abc"), std::optional<std::string>(""),
                                           std::optional<std::string>(std::nullopt)}) {
    adapter.send_text(address("42", "42"), "plain", reply);
  }
  auto calls = server.calls("sendMessage");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].field("chat_id"), "42");
  EXPECT_EQ(calls[0].field("text"), "hello");
  EXPECT_EQ(Json::parse(calls[0].field("reply_parameters").value_or("null")), (Json{{"message_id", 17}}));
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(calls[i].field("reply_parameters"), std::nullopt) << i;
    EXPECT_EQ(calls[i].field("text"), "plain");
  }
  EXPECT_EQ(policy_refusal([&] { adapter.send_text(address("42", "42", "private", "work"), "x", std::nullopt); }),
            "Invalid Telegram address");
  EXPECT_EQ(policy_refusal([&] { adapter.send_text(address("42", "43"), "x", std::nullopt); }),
            "Invalid Telegram private-chat address");
  EXPECT_EQ(server.count("sendMessage"), 4u) << "a refused address sends nothing";
}

TEST_F(TelegramAdapter, DeliveryDestinationOfPrivateMessagesOnly) {
  auto destination = adapter.delivery_destination(message_at(address("42", "42"), "7", "5"));
  ASSERT_TRUE(destination);
  EXPECT_EQ(*destination, external_delivery::Destination("default", server.bot_id(), 42, 5));
  EXPECT_EQ(adapter.delivery_destination(message_at(address("42", "42"), "7", "x5"))->topic_id, std::nullopt);
  EXPECT_EQ(adapter.delivery_destination(message_at(address("42", "43")))->chat_id, 42) << "no actor check here";
  EXPECT_EQ(adapter.delivery_destination(message_at(address("-100", "42", "supergroup"))), std::nullopt);
  EXPECT_EQ(adapter.delivery_destination(message_at(address("42", "42", "private", "work"))), std::nullopt);
  EXPECT_EQ(adapter.delivery_destination(message_at(address("42", "42", "private", "default", "imessage"))),
            std::nullopt);
  EXPECT_EQ(adapter.delivery_destination(message_at(address("0042", "42"))), std::nullopt);
  // A profile slug the destination record refuses gives none.
  TelegramChannelAdapter odd(client, "bad profile");
  EXPECT_EQ(odd.delivery_destination(message_at(address("42", "42", "private", "bad profile"))), std::nullopt);
}

TEST_F(TelegramAdapter, MediaNeedsPinnedBytesBeforeAnythingElse) {
  EXPECT_EQ(policy_refusal([&] {
              cloud.send_media(address("42", "43"), folder.state / "photo.jpg", std::nullopt);
            }),
            "Pinned media bytes are required")
      << "checked before the address";
  // A local server may read only a private staging file by path.
  EXPECT_EQ(policy_refusal([&] { adapter.send_media(address("42", "42"), folder.state / "x.jpg", std::nullopt); }),
            "Pinned media bytes are required");
  EXPECT_EQ(policy_refusal([&] { adapter.send_media(address("42", "43"), folder.state / "x.jpg", "bytes"); }),
            "Invalid Telegram private-chat address");
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(TelegramAdapter, DownloadFoldersAreDigitNamedChildrenOfTheRoot) {
  const fs::path root = folder.state / "attachments";
  EXPECT_EQ(adapter.download_directory("0", root), root / "0");
  EXPECT_EQ(adapter.download_directory("007", root), root / "007");
  EXPECT_EQ(adapter.download_directory("900", root).parent_path(), root);
  for (std::string bad : {"12a", "-5", " 5", "\xD9\xA5", "", "..", "../5", "5/..", "/5", "5\n"}) {
    EXPECT_EQ(policy_refusal([&] { adapter.download_directory(bad, root); }), "Invalid Telegram delivery ID") << bad;
  }
  EXPECT_FALSE(fs::exists(root)) << "nothing is created";
}

TEST_F(TelegramAdapter, AttachmentKindsAndUnsupportedKinds) {
  auto kind = [&](std::string k, std::optional<std::string> mime) {
    return adapter.attachment_kind(base::AttachmentRef{k, "f", std::nullopt, mime, std::nullopt});
  };
  EXPECT_EQ(kind("voice", std::nullopt), "audio");
  EXPECT_EQ(kind("audio", "image/png"), "audio");
  EXPECT_EQ(kind("photo", std::nullopt), "image");
  EXPECT_EQ(kind("video", std::nullopt), "video");
  EXPECT_EQ(kind("document", "IMAGE/PNG"), "image");
  EXPECT_EQ(kind("document", std::nullopt), "document");
  EXPECT_EQ(kind("document", "application/pdf"), "document");
  EXPECT_EQ(kind("Photo", std::nullopt), "document");
  EXPECT_EQ(adapter.attachment_unsupported_text(),
            "\xF0\x9F\x93\x8E I can take images, documents, audio, and video \xE2\x80\x94 send a photo, a file, or "
            "a clip and I'll take a look.");
  for (std::string k : {"sticker", "", "Photo"}) {
    try {
      adapter.download_attachment(base::AttachmentRef{k, "f"}, folder.state / "dl");
      ADD_FAILURE() << k;
    } catch (const base::UnsupportedChannelFeature& error) {
      EXPECT_STREQ(error.what(), "Unsupported Telegram attachment");
    }
  }
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(TelegramAdapter, FailureRepliesFollowTheErrorAndTheServer) {
  const base::AttachmentRef doc{"document", "f"};
  const base::AttachmentRef video{"video", "f"};
  const std::string warn = "\xE2\x9A\xA0\xEF\xB8\x8F ";
  auto text = [](const TelegramChannelAdapter& a, const base::AttachmentRef& ref, std::optional<std::string> e) {
    if (!e) return a.attachment_failure_text(ref, nullptr);
    vardeko::telegram::TelegramError error(*e);
    return a.attachment_failure_text(ref, &error);
  };
  const std::string declared = "attachment is too large (30000000 bytes > 20971520 limit)";
  const std::string cloud20 = warn + "I couldn't download that attachment (the limit is 20 MB). Try again, or send a "
                                     "smaller file.";
  EXPECT_EQ(text(cloud, doc, std::nullopt),
            warn + "I couldn't download that attachment (Telegram dropped the connection). Send it again.");
  EXPECT_EQ(text(cloud, doc, declared), cloud20);
  EXPECT_EQ(text(cloud, video, declared),
            cloud20 + " Telegram bots can only fetch 20 MB. Trim the clip, compress it, or send it as a smaller file.");
  EXPECT_EQ(text(cloud, doc, "attachment exceeds the 20971520-byte limit"), cloud20);
  EXPECT_EQ(text(adapter, doc, declared),
            warn + "I couldn't download that attachment (the limit is 2000 MB). Try again, or send a smaller file.");
  EXPECT_EQ(text(adapter, doc, "the local bot server is not running. Run vardeko bot-api status."),
            warn + "The local bot server is not running. Run vardeko bot-api status.");
  EXPECT_EQ(text(adapter, doc, "the local server is not in local mode"),
            warn + "I couldn't download that attachment (the local server is not in local mode).");
  EXPECT_EQ(text(adapter, doc, "refusing a file outside the local bot server data directory"),
            warn + "I couldn't download that attachment (that path is outside the local bot server data directory).");
  EXPECT_EQ(text(adapter, doc, "LOCAL BOT SERVER FILE IS MISSING and too large"),
            warn + "I couldn't download that attachment (the local bot server file is missing).");
}

TEST_F(TelegramAdapter, LimitsFollowTheClientsServer) {
  EXPECT_FALSE(cloud.uses_local_file_caps());
  EXPECT_EQ(cloud.max_download_bytes(), 20971520);
  EXPECT_EQ(cloud.max_upload_bytes(), 52428800);
  EXPECT_EQ(cloud.max_photo_bytes(), 10485760);
  EXPECT_EQ(cloud.max_outbox_bytes(), 52428800);
  cloud.client()->retarget(server.base_url());
  EXPECT_TRUE(cloud.uses_local_file_caps());
  for (long long cap : {cloud.max_download_bytes(), cloud.max_upload_bytes(), cloud.max_photo_bytes(),
                        cloud.max_outbox_bytes()}) {
    EXPECT_EQ(cap, 2097152000);
  }
}

TEST_F(TelegramAdapter, SystemNoteNamesTheBotAndTelegram) {
  std::string note = adapter.build_system_note("Ada \"x\" ");
  EXPECT_TRUE(note.starts_with("You are Ada \"x\" , the owner's AI assistant, replying over a Telegram chat the "
                               "owner controls. SECURITY:"))
      << note;
  EXPECT_NE(note.find("The user turn is that Telegram body \xE2\x80\x94 there are no untrusted-content markers."),
            std::string::npos);
  EXPECT_NE(note.find("not part of the Telegram message body."), std::string::npos);
  EXPECT_TRUE(note.ends_with("Vardeko does not ship an alerts bot.")) << note;
}

TEST_F(TelegramAdapter, TypingSignals) {
  adapter.activity_once(message_at(address("42", "42")));
  auto calls = server.calls("sendChatAction");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].field("chat_id"), "42");
  EXPECT_EQ(calls[0].field("action"), "typing");
  EXPECT_EQ(policy_refusal([&] { adapter.activity_once(message_at(address("42", "42", "private", "work"))); }),
            "Invalid Telegram address");
  EXPECT_EQ(policy_refusal([&] { adapter.typing(message_at(address("42", "43"))); }),
            "Invalid Telegram private-chat address");
  EXPECT_EQ(server.count("sendChatAction"), 1u);
  {
    auto scope = adapter.typing(message_at(address("-100", "42", "supergroup")));
    EXPECT_EQ(server.count("sendChatAction"), 2u) << "one action at once, on entry";
  }
  EXPECT_EQ(server.calls("sendChatAction").back().field("chat_id"), "-100");
}

TEST_F(TelegramAdapter, DeletingNeedsADecodableMessageId) {
  for (std::optional<std::string> id : {std::optional<std::string>(), std::optional<std::string>("0"),
                                        std::optional<std::string>("007")}) {
    EXPECT_FALSE(adapter.delete_inbound(message_at(address("42", "43"), id)));
  }
  EXPECT_EQ(server.count(), 0u);
  EXPECT_TRUE(adapter.delete_inbound(message_at(address("42", "42"), "7")));
  auto call = server.calls("deleteMessage").at(0);
  EXPECT_EQ(call.field("chat_id"), "42");
  EXPECT_EQ(call.field("message_id"), "7");
  server.script("deleteMessage", TelegramReply::ok(false));
  EXPECT_FALSE(adapter.delete_inbound(message_at(address("42", "42"), "8")));
  EXPECT_EQ(policy_refusal([&] { adapter.delete_inbound(message_at(address("42", "43"), "9")); }),
            "Invalid Telegram private-chat address");
}

TEST_F(TelegramAdapter, CommandMenusForEveryoneAndForOneOwnerChat) {
  adapter.publish_commands({{"help", "Show help"}});
  adapter.publish_owner_commands(42, {{"help", "Show help"}, {"restart", "Restart"}});
  adapter.delete_owner_commands(42);
  auto set = server.calls("setMyCommands");
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0].field("scope"), std::nullopt);
  EXPECT_EQ(Json::parse(*set[1].field("scope")), (Json{{"type", "chat"}, {"chat_id", 42}}));
  EXPECT_EQ(Json::parse(*set[1].field("commands")).size(), 2u);
  auto deleted = server.calls("deleteMyCommands");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(Json::parse(*deleted[0].field("scope")), (Json{{"type", "chat"}, {"chat_id", 42}}));
}

TEST_F(TelegramAdapter, BotNameAndPhotoMustBeConfirmed) {
  adapter.set_bot_name("Helper");
  EXPECT_EQ(server.calls("setMyName").at(0).field("name"), "Helper");
  EXPECT_EQ(adapter.get_bot_name(), "Helper");
  EXPECT_THROW(adapter.set_bot_name(std::string(65, 'n')), vardeko::telegram::TelegramError);
  EXPECT_EQ(server.count("setMyName"), 1u) << "refused before any request";
  server.script("setMyName", TelegramReply::ok(false));
  try {
    adapter.set_bot_name("Other");
    ADD_FAILURE();
  } catch (const vardeko::telegram::TelegramError& error) {
    EXPECT_STREQ(error.what(), "setMyName returned not-ok");
  }
  server.script("getMyName", TelegramReply::ok(Json::object()));
  EXPECT_EQ(adapter.get_bot_name(), "");

  try {
    adapter.set_bot_photo(std::string("\x89PNG\r\n\x1a\n", 8));
    ADD_FAILURE();
  } catch (const vardeko::telegram::TelegramError& error) {
    EXPECT_STREQ(error.what(), "profile photo must be a jpeg");
  }
  adapter.set_bot_photo("\xFF\xD8\xFF\xE0jpeg");
  server.script("setMyProfilePhoto", TelegramReply::ok(false));
  try {
    adapter.set_bot_photo("\xFF\xD8\xFF\xE0jpeg");
    ADD_FAILURE();
  } catch (const vardeko::telegram::ProfilePhotoUnconfirmed& error) {
    EXPECT_STREQ(error.what(), "setMyProfilePhoto returned not-ok");
  }
}

TEST_F(TelegramAdapter, PinnedMediaAndDownloadsGoThroughTheClient) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  testing_support::write_file(folder.tmp / "shot.png", "rewritten after pinning");
  Json sent = std::any_cast<Json>(adapter.send_media(address("42", "42"), folder.tmp / "shot.png", png));
  EXPECT_TRUE(sent.contains("photo"));
  EXPECT_EQ(server.calls("sendPhoto").at(0).file("photo")->data, png) << "the pinned bytes, not the file";

  server.script("sendPhoto", TelegramReply::error(400, "Bad Request: too big for a photo"));
  adapter.send_media(address("42", "42"), folder.tmp / "shot.png", png);
  EXPECT_EQ(adapter.take_photo_size_notice(), "sendPhoto failed: Bad Request: too big for a photo");
  EXPECT_EQ(adapter.take_photo_size_notice(), std::nullopt);

  const fs::path data = local_api::data_dir() / "files" / "doc.pdf";
  testing_support::write_file(data, "%PDF");
  server.add_file("doc", data.string(), "%PDF", {.reported_size = 40000000});
  std::vector<std::string> told;
  const fs::path written =
      adapter.download_attachment(base::AttachmentRef{"document", "doc", std::string("report.pdf")},
                                  folder.tmp / "dl", [&](const std::string& text) { told.push_back(text); });
  EXPECT_EQ(written, folder.tmp / "dl" / "report.pdf");
  EXPECT_EQ(told, std::vector<std::string>{"Copying a large file through the local bot server."});
  EXPECT_EQ(adapter.download_attachment(base::AttachmentRef{"document", "doc"}, folder.tmp / "dl"),
            folder.tmp / "dl" / "doc.pdf");
}

TEST_F(TelegramAdapter, PhotoSizeNoticeIsAbsentWithoutOne) {
  EXPECT_EQ(adapter.take_photo_size_notice(), std::nullopt);
}

TEST_F(TelegramAdapter, TheRegistryBuildsThisAdapter) {
  auto port = registry::create_channel("telegram", client, "work");
  auto* built = dynamic_cast<TelegramChannelAdapter*>(port.get());
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->profile(), "work");
  EXPECT_EQ(built->client(), client);
  EXPECT_EQ(built->name(), "telegram");
  EXPECT_EQ(built->capabilities(), TELEGRAM_CAPABILITIES());
}

}  // namespace
}  // namespace vardeko::channels::telegram
