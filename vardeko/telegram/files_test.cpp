#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "testing/state_folder.hpp"
#include "testing/voice_notes.hpp"
#include "vardeko/local_api.hpp"
#include "vardeko/netfallback/pin.hpp"
#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/errors.hpp"
#include "vardeko/telegram/test_support.hpp"

namespace vardeko::telegram {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace testing_telegram;

const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "png body";
const std::string JPEG = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg body";
const std::string MP4 = std::string("\0\0\0\x18" "ftypisom", 12) + "mp4 body";
const std::string PDF = "%PDF-1.7 document body";

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(TelegramMediaKinds, BytesNameTheKindAndExtensionsOnlyHelpForVideo) {
  EXPECT_EQ(_image_kind(PNG), "png");
  EXPECT_EQ(_image_kind(JPEG), "jpeg");
  EXPECT_EQ(_image_kind("GIF89a..."), "gif");
  EXPECT_EQ(_image_kind("GIF87a..."), "gif");
  EXPECT_EQ(_image_kind(std::string("RIFF\0\0\0\0WEBPVP8 ", 16)), "webp");
  EXPECT_EQ(_image_kind(PDF), std::nullopt);

  EXPECT_TRUE(_is_video(MP4, "clip.bin"));
  EXPECT_TRUE(_is_video(std::string("\0\0\0\x18" "ftypqt  ", 12), "x"));
  EXPECT_FALSE(_is_video(std::string("\0\0\0\x18" "ftypM4A ", 12), "song.mp4")) << "an audio brand";
  EXPECT_FALSE(_is_video(std::string("\0\0\0\x18" "ftypheic", 12), "photo.mov"));
  EXPECT_TRUE(_is_video(std::string("\x1A\x45\xDF\xA3rest", 8), "x"));
  EXPECT_TRUE(_is_video(std::string("RIFF\0\0\0\0AVI LIST", 16), "x"));
  EXPECT_TRUE(_is_video("unknown bytes", "Clip.MKV"));
  EXPECT_FALSE(_is_video(PNG, "picture.mp4")) << "image bytes win over the extension";
  EXPECT_FALSE(_is_video(PDF, "report.pdf"));
}

TEST(TelegramMediaKinds, SafeNamesStayOneComponentInTheFolder) {
  struct Case {
    std::optional<std::string> file_name;
    std::string file_path;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"report.pdf", "documents/file_1.pdf", "report.pdf"},
      {std::nullopt, "documents/file_1.pdf", "file_1.pdf"},
      {"", "photos/file_2.jpg", "file_2.jpg"},
      {"../../etc/passwd", "x", "passwd"},
      {"..\\..\\boot.ini", "x", "boot.ini"},
      {"..", "photos/p.jpg", "file"},
      {".bashrc", "x", "bashrc"},
      {"na me;rm -rf.txt", "x", "na_me_rm_-rf.txt"},
      {"\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.pdf", "x", "__________.pdf"}, // each byte outside the set
      {std::nullopt, "", "AgACAgIAAxk"},
      {std::nullopt, "dir/", "AgACAgIAAxk"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_safe_file_name("AgACAgIAAxk", c.file_path, c.file_name), c.expected) << c.file_name.value_or("-");
  }
  const std::string longest = _safe_file_name("id", "", std::string(300, 'a') + ".jpeg");
  EXPECT_EQ(longest.size(), 120u);
  EXPECT_TRUE(longest.ends_with(".jpeg"));
  EXPECT_EQ(_safe_file_name("../..", "", std::nullopt), "file");
}

class LocalMediaSend : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"media"};
  LocalBot bot;
};

TEST_F(LocalMediaSend, PinnedBytesGoOutAsTheirKindAndAreWhatIsUploaded) {
  // The file on disk changed after the caller read it: the read bytes go out.
  const fs::path path = folder.tmp / "picture.png";
  testing_support::write_file(path, "changed on disk afterwards");
  struct Case {
    std::string data;
    std::string name;
    std::string method;
    std::string field;
    std::string content_type;
  };
  const std::vector<Case> cases{
      {PNG, "picture.png", "sendPhoto", "photo", "image/png"},
      {JPEG, "p.jpg", "sendPhoto", "photo", "image/jpeg"},
      {MP4, "clip.mp4", "sendVideo", "video", "video/mp4"},
      {PDF, "report.pdf", "sendDocument", "document", "application/octet-stream"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "sticker.webp", "sendDocument", "document", "image/webp"},
  };
  for (const Case& c : cases) {
    bot.server.clear_calls();
    Json sent = bot.client.send_media(42, c.name == "picture.png" ? path : folder.tmp / c.name,
                                      {.caption = "look", .data = c.data});
    EXPECT_TRUE(sent.contains(c.field)) << c.name;
    auto calls = bot.server.calls(c.method);
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(bot.server.count(), 1u) << c.name;
    const auto* part = calls[0].file(c.field);
    ASSERT_NE(part, nullptr) << c.name;
    EXPECT_EQ(part->data, c.data) << c.name;
    EXPECT_EQ(part->filename, c.name);
    EXPECT_EQ(part->content_type, c.content_type);
    EXPECT_EQ(calls[0].field("chat_id"), "42");
    EXPECT_EQ(calls[0].field("caption"), "look");
  }
}

TEST_F(LocalMediaSend, APhotoRefusedForItsSizeGoesAsADocumentWithANoticeOnce) {
  bot.server.script("sendPhoto", TelegramReply::error(400, "Bad Request: file is too big for a photo"));
  Json sent = bot.client.send_media(42, folder.tmp / "big.png", {.data = PNG});
  EXPECT_TRUE(sent.contains("document"));
  EXPECT_EQ(bot.server.calls("sendDocument").at(0).file("document")->data, PNG);
  EXPECT_EQ(bot.client.take_photo_size_notice(), "sendPhoto failed: Bad Request: file is too big for a photo");
  EXPECT_EQ(bot.client.take_photo_size_notice(), std::nullopt);

  bot.server.script("sendPhoto", TelegramReply::error(400, "Bad Request: PHOTO_INVALID_DIMENSIONS"));
  EXPECT_TRUE(bot.client.send_media(42, folder.tmp / "wide.png", {.data = PNG}).contains("document"));
  EXPECT_EQ(bot.client.take_photo_size_notice(), std::nullopt) << "a content refusal leaves no notice";

  bot.server.script("sendVideo", TelegramReply::error(400, "Bad Request: VIDEO_CONTENT_TYPE_INVALID"));
  EXPECT_TRUE(bot.client.send_media(42, folder.tmp / "clip.mp4", {.data = MP4}).contains("document"));

  bot.server.script("sendPhoto", TelegramReply::error(403, "Forbidden: bot was blocked by the user"));
  EXPECT_EQ(error_of<TelegramError>([&] { bot.client.send_media(42, folder.tmp / "x.png", {.data = PNG}); }),
            "sendPhoto failed: Forbidden: bot was blocked by the user");
  EXPECT_EQ(bot.server.count("sendDocument"), 3u) << "any other refusal stops the send";
}

TEST_F(LocalMediaSend, WithoutBytesOnlyAPrivateStagedUploadIsNamedByPath) {
  EXPECT_EQ(error_of<TelegramError>([&] { bot.client.send_media(42, folder.tmp / "any.pdf"); }),
            "refusing to send a file by path that is not a private upload");
  const fs::path root = local_api::_private_upload_root();
  const fs::path dir = root / ("upload-" + std::string(32, 'b'));
  fs::create_directories(dir);
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  testing_support::write_file(dir / "report.pdf", PDF);
  bot.client.send_media(42, dir / "report.pdf");
  auto call = bot.server.calls("sendDocument").at(0);
  EXPECT_EQ(call.field("document"), "file://" + (dir / "report.pdf").string());
  EXPECT_TRUE(call.files.empty());

  TelegramClient cloud(bot.server.token());
  EXPECT_EQ(error_of<TelegramError>([&] { cloud.send_media(42, dir / "report.pdf"); }), "media bytes are required");
}

// --- voice ----------------------------------------------------------------------------

TEST_F(LocalMediaSend, APreparedVoiceGoesOutOnceAsANativeVoiceMessage) {
  voice_media::PreparedVoice prepared{.data = "OggS voice bytes"};
  Json sent = bot.client._send_prepared_voice(
      42, folder.tmp / "reply.ogg", &prepared, {.caption = "hi", .reply_to_message_id = 17, .message_thread_id = 5});
  EXPECT_TRUE(sent.contains("voice"));
  auto calls = bot.server.calls("sendVoice");
  ASSERT_EQ(calls.size(), 1u);
  const auto* part = calls[0].file("voice");
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->data, "OggS voice bytes");
  EXPECT_EQ(part->filename, "reply.ogg");
  EXPECT_EQ(part->content_type, "audio/ogg");
  EXPECT_EQ(calls[0].field("message_thread_id"), "5");
  EXPECT_EQ(Json::parse(*calls[0].field("reply_parameters")), (Json{{"message_id", 17}}));
  EXPECT_EQ(calls[0].field("caption"), "hi");
}

TEST_F(LocalMediaSend, VoiceRefusalsBeforeTheUploadAreNotSubmitted) {
  voice_media::PreparedVoice prepared{.data = "OggS"};
  voice_media::PreparedVoice empty{};
  platform::Event stop;
  stop.set();
  voice_media::CancelSignal cancel{.event = &stop};
  const fs::path path = folder.tmp / "v.ogg";
  EXPECT_EQ(error_of<VoiceNotSubmitted>([&] { bot.client._send_prepared_voice(42, path, nullptr); }),
            "prepared voice audio is required");
  EXPECT_EQ(error_of<VoiceNotSubmitted>([&] { bot.client._send_prepared_voice(42, path, &empty); }),
            "prepared voice audio is required");
  EXPECT_EQ(error_of<VoiceNotSubmitted>(
                [&] { bot.client._send_prepared_voice(42, path, &prepared, {.reply_to_message_id = 0}); }),
            "voice reply message id must be a positive integer");
  EXPECT_EQ(error_of<VoiceNotSubmitted>(
                [&] { bot.client._send_prepared_voice(42, path, &prepared, {.message_thread_id = -1}); }),
            "voice topic id must be a positive integer");
  EXPECT_EQ(error_of<VoiceNotSubmitted>(
                [&] { bot.client._send_prepared_voice(42, path, &prepared, {.cancel = &cancel}); }),
            "voice delivery cancelled before upload");
  EXPECT_EQ(bot.server.count(), 0u);
}

TEST_F(LocalMediaSend, VoiceOutcomesAfterTheUploadStartedAreRejectedOrUnknown) {
  voice_media::PreparedVoice prepared{.data = "OggS"};
  const fs::path path = folder.tmp / "v.ogg";
  auto send = [&] { bot.client._send_prepared_voice(42, path, &prepared); };

  bot.server.script("sendVoice", TelegramReply::error(400, "Bad Request: VOICE_MESSAGES_FORBIDDEN"));
  EXPECT_EQ(error_of<VoiceRejected>(send), "sendVoice failed: Bad Request: VOICE_MESSAGES_FORBIDDEN");

  bot.server.script("sendVoice", TelegramReply::http(502, "bad gateway"));
  EXPECT_EQ(error_of<VoiceDeliveryUnknown>(send).rfind("sendVoice failed", 0), 0u);

  bot.server.script("sendVoice", TelegramReply::closed());
  try {
    send();
    ADD_FAILURE();
  } catch (const VoiceDeliveryUnknown& error) {
    EXPECT_STREQ(error.what(), "voice delivery is uncertain; reconcile this operation before retrying");
    EXPECT_NE(cause_of(error), "(none)");
  }

  Json not_voice = {{"message_id", 9},
                    {"date", 1700000000},
                    {"chat", {{"id", 42}, {"type", "private"}}},
                    {"document", {{"file_id", "d"}, {"file_unique_id", "ud"}}}};
  bot.server.script("sendVoice", TelegramReply::ok(not_voice));
  EXPECT_EQ(error_of<VoiceDeliveryUnknown>(send),
            "voice delivery is uncertain: Telegram did not return a valid message.voice; reconcile before retrying");
  bot.server.script("sendVoice", TelegramReply::ok(true));
  EXPECT_EQ(error_of<VoiceDeliveryUnknown>(send),
            "voice delivery is uncertain: Telegram did not return a valid message.voice; reconcile before retrying");
  EXPECT_EQ(bot.server.count("sendVoice"), 5u) << "no voice upload is repeated by the client";
}

TEST_F(LocalMediaSend, TheGeneralVoiceSendReadsAndChecksTheAudioFirst) {
  const std::string note = testing_support::make_voice_note(folder.tmp / "made");
  const fs::path path = folder.tmp / "made" / "note.ogg";
  EXPECT_TRUE(bot.client.send_voice(42, path).contains("voice"));
  EXPECT_EQ(bot.server.calls("sendVoice").at(0).file("voice")->data, note);
  EXPECT_EQ(error_of<VoiceNotSubmitted>([&] { bot.client.send_voice(42, path, {.data = std::string("plain text")}); }),
            "sendVoice requires normalized Ogg/Opus audio");
  EXPECT_EQ(error_of<VoiceNotSubmitted>([&] { bot.client.send_voice(42, folder.tmp / "missing.ogg"); })
                .find("missing.ogg") != std::string::npos,
            true);
  EXPECT_EQ(bot.server.count("sendVoice"), 1u);
}

// --- downloads ------------------------------------------------------------------------

// The cloud endpoint reached through a test route to the TLS test server.
class CloudDownload : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"download"};
  FakeClock clock;
  netfallback::ScopedNetfallback fallback{{.clock = &clock}};
  TelegramServer server{{.tls = true, .tls_names = {"api.telegram.org"}}};
  platform::http::ScopedTestNetwork network{{.routes = {{"api.telegram.org", 443, "127.0.0.1", server.port()}},
                                             .ca_file = server.ca_file()}};
  TelegramClient client{server.token(), {.clock = &clock}};
};

TEST_F(CloudDownload, AFileIsWrittenPrivatelyInsideItsFolderAndNeverOverAnother) {
  server.add_file("f1", "documents/file_1.pdf", PDF);
  const fs::path dest = folder.tmp / "downloads" / "100";
  std::vector<std::string> told;
  const fs::path written =
      client.download_file("f1", dest, {.file_name = "../../escape.pdf", .notify = [&](const std::string& text) {
                                          told.push_back(text);
                                        }});
  EXPECT_EQ(written, dest / "escape.pdf");
  EXPECT_EQ(folder.read(written), PDF);
  EXPECT_EQ(mode_of(written), 0600u);
  EXPECT_EQ(mode_of(dest), 0700u);
  EXPECT_TRUE(told.empty()) << "no progress notes on the cloud";
  EXPECT_EQ(server.calls("getFile").at(0).field("file_id"), "f1");
  EXPECT_EQ(server.downloads().at(0).file_path, "documents/file_1.pdf");

  // The same name again: the earlier file stays, the new one gets its own.
  const fs::path second = client.download_file("f1", dest, {.file_name = "escape.pdf"});
  EXPECT_EQ(second, dest / "escape-2.pdf");
  EXPECT_EQ(folder.read(written), PDF);
  // A link planted at the name is not written through.
  testing_support::write_file(folder.tmp / "target.txt", "keep me");
  fs::create_symlink(folder.tmp / "target.txt", dest / "file_1.pdf");
  const fs::path third = client.download_file("f1", dest);
  EXPECT_EQ(third, dest / "file_1-2.pdf");
  EXPECT_EQ(folder.read(folder.tmp / "target.txt"), "keep me");
}

TEST_F(CloudDownload, TheCapHoldsForTheDeclaredAndTheActualSize) {
  server.add_file("big", "videos/file_2.mp4", std::string(64, 'v'));
  const fs::path dest = folder.tmp / "dl";
  EXPECT_EQ(error_of<TelegramError>([&] { client.download_file("big", dest, {.max_bytes = 10}); }),
            "attachment is too large (64 bytes > 10 limit)");
  EXPECT_TRUE(server.downloads().empty()) << "refused before the transfer";

  server.add_file("lying", "videos/file_3.mp4", std::string(64, 'v'), {.reported_size = 5});
  EXPECT_EQ(error_of<TelegramError>([&] { client.download_file("lying", dest, {.max_bytes = 10}); }),
            "attachment exceeds the 10-byte limit");
  EXPECT_FALSE(fs::exists(dest) && !fs::is_empty(dest)) << "nothing is left behind";

  // The default cap is the cloud download limit.
  testing_support::StateFolder small("download", {{"VARDEKO_MAX_DOWNLOAD_BYTES", "32"}});
  EXPECT_EQ(error_of<TelegramError>([&] { client.download_file("big", dest); }),
            "attachment is too large (64 bytes > 32 limit)");
  EXPECT_EQ(error_of<TelegramError>([&] { client.download_file("nope", dest); }),
            "getFile failed: Bad Request: invalid file_id");
}

TEST_F(CloudDownload, TheDownloadFolderItselfIsMadePrivate) {
  server.add_file("f", "photos/file_4.jpg", JPEG);
  const fs::path downloads = config::state_paths().DOWNLOAD_DIR;
  fs::create_directories(downloads);
  fs::permissions(downloads, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);
  client.download_file("f", downloads / "7");
  EXPECT_EQ(mode_of(downloads), 0700u);
  EXPECT_EQ(mode_of(downloads / "7"), 0700u);
}

class LocalDownload : public LocalMediaSend {
 protected:
  fs::path data = local_api::data_dir() / std::to_string(bot.server.bot_id());
};

TEST_F(LocalDownload, TheServersFileIsCopiedOnlyFromItsDataFolder) {
  testing_support::write_file(data / "documents" / "file_1.pdf", PDF);
  bot.server.add_file("inside", (data / "documents" / "file_1.pdf").string(), PDF, {.reported_size = 30000000});
  std::vector<std::string> told;
  const fs::path written = bot.client.download_file(
      "inside", folder.tmp / "dl", {.notify = [&](const std::string& text) { told.push_back(text); }});
  EXPECT_EQ(folder.read(written), PDF);
  EXPECT_EQ(told, std::vector<std::string>{"Copying a large file through the local bot server."});
  EXPECT_TRUE(bot.server.downloads().empty()) << "nothing fetched over HTTP";

  testing_support::write_file(folder.tmp / "secret.txt", "secret");
  bot.server.add_file("outside", (data / ".." / ".." / ".." / "secret.txt").string(), "x");
  EXPECT_EQ(error_of<TelegramError>([&] { bot.client.download_file("outside", folder.tmp / "dl"); }),
            "refusing a file outside the local bot server data directory");
  bot.server.add_file("relative", "documents/file_1.pdf", "x");
  EXPECT_EQ(error_of<TelegramError>([&] { bot.client.download_file("relative", folder.tmp / "dl"); }),
            "the local server is not in local mode");
  bot.server.add_file("gone", (data / "documents" / "missing.pdf").string(), "x");
  EXPECT_EQ(error_of<TelegramError>([&] { bot.client.download_file("gone", folder.tmp / "dl"); }),
            "local bot server file is missing");

  bot.server.add_file("long", (data / "documents" / "file_1.pdf").string(), PDF, {.reported_size = 1});
  EXPECT_EQ(error_of<TelegramError>([&] { bot.client.download_file("long", folder.tmp / "cut", {.max_bytes = 3}); }),
            "attachment exceeds the 3-byte limit");
  EXPECT_TRUE(fs::is_empty(folder.tmp / "cut")) << "the partial copy is removed";
}

TEST_F(LocalDownload, ADownServerIsNamed) {
  TelegramClient gone(bot.server.token(), {.api_base = "http://127.0.0.1:" + std::to_string(closed_port())});
  EXPECT_EQ(error_of<TelegramError>([&] { gone.download_file("f", folder.tmp / "dl"); }),
            "the local bot server is not running. Run vardeko bot-api status.");
}

}  // namespace
}  // namespace vardeko::telegram
