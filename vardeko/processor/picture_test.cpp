// /pic against the loopback Bot API server through the real Telegram port,
// with the real ffprobe and ffmpeg (stand-ins for their failures): the wait,
// what ends it, albums, refusals, Telegram's outcomes, the audit lines and
// the clean-up of the downloaded file.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/process.hpp"
#include "testing/support.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/local_api.hpp"
#include "vardeko/processor/test_support.hpp"

namespace vardeko::processor {
namespace {

namespace fs = std::filesystem;
using channels::base::AttachmentRef;
using processor_testing::BotProfileBench;
using processor_testing::RecordingPort;
using testing_support::TelegramReply;

constexpr const char* WAIT = "Send the photo now. One image, and no other caption.";
constexpr const char* CHANGED = "Bot picture changed.";
constexpr const char* CANCELLED = "That did not change the bot picture. Send one photo.";
constexpr const char* ALBUM = "Send one photo, not an album.";

struct BotPicture : ::testing::Test {
  BotProfileBench bench{{{"VARDEKO_MAX_DOWNLOAD_BYTES", "500000"}}};
  testing_support::ScopedEnv env;
  std::unique_ptr<processor_testing::BotProfileProcessor> p = bench.make();
  std::string png;

  BotPicture() {
    env.unset("VARDEKO_FFMPEG_BIN").unset("VARDEKO_FFPROBE_BIN");
    fs::path made = bench.folder.tmp / "red.png";
    auto run = platform::process::run({.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                "color=c=red:s=800x600", "-frames:v", "1", made.string()}});
    EXPECT_TRUE(run.status.success()) << run.err;
    png = platform::files::read_file(made);
    add_file("ph1", "photos/ph1.png", png);
    add_file("doc1", "documents/doc1.png", png);
    add_file("pdf1", "documents/doc1.pdf", "%PDF-1.4");
  }
  void add_file(const std::string& id, const std::string& rel, const std::string& data) {
    fs::path at = local_api::data_dir() / rel;
    testing_support::write_file(at, data);
    bench.server.add_file(id, at.string(), data);
  }
  static AttachmentRef photo(std::optional<long long> size = std::nullopt) {
    return AttachmentRef{.kind = "photo", .remote_id = "ph1", .file_size = size};
  }
  static AttachmentRef document(std::string id, std::string mime) {
    return AttachmentRef{.kind = "document", .remote_id = std::move(id), .mime_type = std::move(mime)};
  }
  std::string send(const InboundMessage& message) { return p->handle_message(message); }
  std::string text(std::string body, std::string actor = "42") { return send(BotProfileBench::text(actor, body)); }
  std::vector<std::string> replies() { return bench.port->texts(); }
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    for (const auto& line : bench.log_lines()) {
      if (line.find(" bot-picture ") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  fs::path downloads() const { return config::state_paths().DOWNLOAD_DIR; }
};

TEST_F(BotPicture, PicThenAPhotoSetsTheSquarePicture) {
  EXPECT_EQ(text("/pic"), "command:pic:wait");
  EXPECT_EQ(send(BotProfileBench::attachment("42", photo())), "command:pic");
  EXPECT_EQ(replies(), (std::vector<std::string>{WAIT, CHANGED}));
  EXPECT_EQ(audits(), std::vector<std::string>{"default bot-picture user=42 outcome=ok"});
  auto set = bench.server.calls("setMyProfilePhoto");
  ASSERT_EQ(set.size(), 1u);
  const auto* upload = set[0].file("photo");
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(upload->filename, "profile.jpg");
  EXPECT_TRUE(upload->data.starts_with("\xFF\xD8\xFF"));
  fs::path sent = bench.folder.tmp / "sent.jpg";
  testing_support::write_file(sent, upload->data);
  auto probe = platform::process::run({.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                "stream=width,height", "-of", "csv=s=x:p=0", sent.string()}});
  EXPECT_EQ(probe.out, "600x600\n");
  EXPECT_FALSE(fs::exists(downloads() / "1001")) << "the download and its folder are gone";
  EXPECT_TRUE(bench.handled.empty());

  // A photo captioned with the bare command, in any of its forms, and a PNG sent as a file.
  EXPECT_EQ(send(BotProfileBench::attachment("42", photo(), "/PIC@SomeBot")), "command:pic");
  EXPECT_EQ(text("/pic/"), "command:pic:wait");
  EXPECT_EQ(send(BotProfileBench::attachment("42", document("doc1", "image/png"))), "command:pic");
  EXPECT_EQ(bench.server.count("setMyProfilePhoto"), 3u);
}

TEST_F(BotPicture, WhatEndsAWait) {
  struct Case {
    std::string name;
    InboundMessage next;
    std::string label;
    std::vector<std::string> replies_after_wait;
    std::vector<std::string> handled;
    double later = 1;
  };
  const std::vector<Case> cases = {
      {"a photo too late", BotProfileBench::attachment("42", photo()), "attachment:taken", {}, {"attachment"}, 600},
      {"plain text", BotProfileBench::text("42", "hello"), "command:pic:cancelled", {CANCELLED}, {}},
      {"another command", BotProfileBench::text("42", "/status"), "command:status", {}, {"command:/status"}},
      {"a photo captioned with a command", BotProfileBench::attachment("42", photo(), "/status"), "command:status",
       {}, {"command:/status"}},
      {"a photo captioned /name", BotProfileBench::attachment("42", photo(), "/name Bob"), "command:name", {},
       {"command:/name Bob"}},
      {"a captioned photo", BotProfileBench::attachment("42", photo(), "nice"), "command:pic:cancelled", {CANCELLED},
       {}},
      {"a PDF", BotProfileBench::attachment("42", document("pdf1", "application/pdf")), "command:pic:cancelled",
       {CANCELLED}, {}},
      {"/pic with more words", BotProfileBench::text("42", "/pic now"), "command:pic:usage",
       {"Send one photo with the caption /pic, or send /pic and then the photo."}, {}},
  };
  for (const auto& c : cases) {
    bench.handled.clear();
    std::size_t before = replies().size();
    ASSERT_EQ(text("/pic"), "command:pic:wait") << c.name;
    bench.now += c.later;
    EXPECT_EQ(send(c.next), c.label) << c.name;
    auto after = replies();
    EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(before) + 1, after.end()),
              c.replies_after_wait)
        << c.name;
    EXPECT_EQ(bench.handled, c.handled) << c.name;
    // The wait is over whichever way it ended: a photo now is an ordinary attachment.
    bench.handled.clear();
    EXPECT_EQ(send(BotProfileBench::attachment("42", photo())), "attachment:taken") << c.name;
  }
  EXPECT_EQ(bench.server.count("setMyProfilePhoto"), 0u);
  EXPECT_EQ(bench.server.count("getFile"), 0u);

  // Without a wait.
  EXPECT_EQ(send(BotProfileBench::attachment("42", photo(), "/pic now")), "attachment:taken");
  EXPECT_EQ(send(BotProfileBench::attachment("42", document("pdf1", "application/pdf"), "/pic")),
            "command:pic:bad-type");
  EXPECT_EQ(replies().back(), "Send one photo.");
}

TEST_F(BotPicture, AlbumsAreRefusedOnceAndSwallowed) {
  std::vector<std::string> dropped;
  p->_discard_open_photo_album = [&](const InboundMessage& m) { dropped.push_back(*m.media_group_id); };
  auto item = [](std::string group, std::optional<std::string> caption = std::nullopt) {
    return BotProfileBench::attachment("42", photo(), std::move(caption), std::move(group));
  };
  EXPECT_EQ(send(item("g1", "/pic")), "command:pic:album");
  EXPECT_EQ(send(item("g1")), "command:pic:album");
  EXPECT_EQ(send(item("g1")), "command:pic:album");
  EXPECT_EQ(replies(), std::vector<std::string>{ALBUM});

  EXPECT_EQ(text("/pic"), "command:pic:wait");
  EXPECT_EQ(send(item("g2")), "command:pic:album");
  EXPECT_EQ(send(item("g2")), "command:pic:album");
  EXPECT_EQ(replies(), (std::vector<std::string>{ALBUM, WAIT, ALBUM}));
  EXPECT_TRUE(bench.handled.empty()) << "no item reached a collection or a turn";
  EXPECT_EQ(dropped, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(bench.server.count("getFile"), 0u);

  // A failing drop is logged by its type and the album stays refused.
  p->_discard_open_photo_album = [](const InboundMessage&) { throw std::out_of_range("x"); };
  EXPECT_EQ(send(item("g3", "/pic")), "command:pic:album");
  EXPECT_EQ(bench.log_lines().back(), "default bot-picture album drop failed: out_of_range");
  EXPECT_EQ(send(item("g3")), "command:pic:album");

  // 32 albums are remembered; the oldest is the first to go.
  for (int i = 0; i < 29; ++i) send(item("more" + std::to_string(i), "/pic"));
  EXPECT_EQ(p->_pic_albums.size(), 32u);
  EXPECT_EQ(send(item("g1")), "command:pic:album");
  send(item("one-more", "/pic"));
  EXPECT_EQ(send(item("g1")), "photos:admitted") << "handled like any other album item again";
  EXPECT_EQ(send(item("g2")), "command:pic:album");
}

TEST_F(BotPicture, RefusalsBeforeAnyDownload) {
  p->_pic_waits.arm({"default", "88", "88"}, bench.now);
  EXPECT_EQ(send(BotProfileBench::attachment("88", photo(), "/pic")), "command:pic:forbidden");
  EXPECT_EQ(replies().back(), "You don't have permission to change this bot's picture.");
  EXPECT_FALSE(p->_pic_waits.active({"default", "88", "88"}, bench.now)) << "the wait is cleared";
  EXPECT_EQ(audits().back(), "default bot-picture user=88 outcome=denied");

  bench.collecting = true;
  EXPECT_EQ(send(BotProfileBench::attachment("42", photo(), "/pic")), "command:pic:photos");
  EXPECT_EQ(replies().back(), "A photo collection is open. Finish it or send /stop, then use /pic.");
  EXPECT_EQ(bench.handled, std::vector<std::string>{"admit"}) << "the photo joins the collection";
  bench.collecting = false;

  EXPECT_EQ(send(BotProfileBench::attachment("42", photo(500001), "/pic")), "command:pic:large");
  EXPECT_EQ(replies().back(), "That picture is too large. The limit is 20 MB.");
  EXPECT_EQ(audits().back(), "default bot-picture user=42 outcome=large");
  EXPECT_EQ(bench.server.count("getFile"), 0u);

  // A group message never reaches Telegram or the wait table.
  auto message = BotProfileBench::text("42", "/pic");
  auto ctx = *p->_authorize_message(message);
  ctx.group_chat_id = -100;
  std::size_t sent = replies().size();
  EXPECT_EQ(p->_handle_pic(message, ctx), "dropped:group-command");
  EXPECT_EQ(replies().size(), sent);

  auto imessage = std::make_shared<RecordingPort>("imessage", channels::base::ChannelCapabilities{});
  MessageProcessor other(MessageProcessorOptions{.port = imessage, .profile = "default"});
  access::AuthContext ictx{.user_id = std::string("+15550100"),
                           .profile = "default",
                           .principal = state::Principal{std::string("+15550100"), "default", "imessage", false},
                           .channel = "imessage"};
  ictx.inbound = InboundMessage{.delivery_id = "x",
                                .address = {.channel = "imessage", .profile = "default",
                                            .conversation_id = "+15550100", .actor_id = "+15550100",
                                            .conversation_kind = "private"}};
  EXPECT_EQ(other._handle_pic(*ictx.inbound, ictx), "command:pic:unavailable");
  EXPECT_EQ(imessage->last(), "This command changes a Telegram bot picture.");
}

TEST_F(BotPicture, TelegramOutcomesAreRepliedAndAudited) {
  struct Case {
    TelegramReply reply;
    int times;
    std::string label, text, audit;
  };
  const std::vector<Case> cases = {
      {TelegramReply::error(429, "Too Many Requests: retry after 1", 1), 3, "command:pic:busy",
       "Telegram is busy. Wait a moment, then try again.",
       "default bot-picture user=42 outcome=busy reason=setMyProfilePhoto failed: Too Many Requests: retry after 1"},
      {TelegramReply::ok(false), 1, "command:pic:unconfirmed", "Telegram did not confirm the new picture.",
       "default bot-picture user=42 outcome=unconfirmed reason=setMyProfilePhoto returned not-ok"},
      {TelegramReply::error(400, "Bad Request: photo is invalid"), 1, "command:pic:refused",
       "Telegram refused that picture.",
       "default bot-picture user=42 outcome=refused reason=setMyProfilePhoto failed: Bad Request: photo is invalid"},
  };
  for (const auto& c : cases) {
    bench.server.script("setMyProfilePhoto", c.reply, c.times);
    EXPECT_EQ(send(BotProfileBench::attachment("42", photo(), "/pic")), c.label);
    EXPECT_EQ(replies().back(), c.text);
    EXPECT_EQ(audits().back(), c.audit);
    EXPECT_FALSE(fs::exists(downloads() / "1001"));
  }
}

TEST_F(BotPicture, PreparationAndDownloadFailures) {
  testing_support::TempDir bin_dir{"pic-bin"};
  testing_support::StandInBin bin{bin_dir.path()};
  env.set("VARDEKO_FFMPEG_BIN", bin.add("ffmpeg", {.err = "broken", .exit_code = 1}).string());
  // Another file in the message's folder keeps the folder.
  testing_support::write_file(downloads() / "1001" / "other.txt", "keep");
  EXPECT_EQ(send(BotProfileBench::attachment("42", photo(), "/pic")), "command:pic:prepare");
  EXPECT_EQ(replies().back(), "I could not prepare that picture.");
  EXPECT_EQ(audits().back(), "default bot-picture user=42 outcome=prepare");
  EXPECT_EQ(bin.calls("ffmpeg").size(), 1u);
  EXPECT_FALSE(fs::exists(downloads() / "1001" / "ph1.png"));
  EXPECT_TRUE(fs::exists(downloads() / "1001" / "other.txt"));
  env.unset("VARDEKO_FFMPEG_BIN");

  add_file("tiny", "photos/tiny.png", [&] {
    fs::path made = bench.folder.tmp / "tiny.png";
    platform::process::run({.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=150x300",
                                     "-frames:v", "1", made.string()}});
    return platform::files::read_file(made);
  }());
  EXPECT_EQ(send(BotProfileBench::attachment("42", AttachmentRef{.kind = "photo", .remote_id = "tiny"}, "/pic")),
            "command:pic:small");
  EXPECT_EQ(replies().back(), "That picture is too small. Use one that is at least 200 pixels on the shorter side.");
  EXPECT_EQ(audits().back(), "default bot-picture user=42 outcome=small");

  bench.server.script("getFile", TelegramReply::error(400, "Bad Request: invalid file_id"));
  EXPECT_EQ(send(BotProfileBench::attachment("42", photo(), "/pic", std::nullopt, "1002")), "command:pic:download");
  EXPECT_EQ(replies().back(),
            "\xE2\x9A\xA0\xEF\xB8\x8F I couldn't download that attachment (Telegram dropped the connection). Send it "
            "again.");
  EXPECT_EQ(audits().back(), "default bot-picture user=42 outcome=download");
  auto lines = bench.log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "default bot-picture download failed: TelegramError"), lines.end());
  EXPECT_EQ(bench.server.count("setMyProfilePhoto"), 0u);
}

TEST_F(BotPicture, TheDownloadStaysInsideTheDownloadFolder) {
  for (std::string delivery : {"../1", "1/../../x", ""}) {
    try {
      send(BotProfileBench::attachment("42", photo(), "/pic", std::nullopt, delivery));
      ADD_FAILURE() << delivery;
    } catch (const channels::base::ChannelPolicyError& error) {
      EXPECT_STREQ(error.what(), "Invalid Telegram delivery ID");
    }
  }
  EXPECT_EQ(bench.server.count("getFile"), 0u);
  EXPECT_FALSE(fs::exists(downloads().parent_path() / "x"));
}

}  // namespace
}  // namespace vardeko::processor
