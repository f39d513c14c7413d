#include "vardeko/botpic.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/telegram/errors.hpp"

namespace vardeko::botpic {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::StandInBin;
using testing_support::StateFolder;
using testing_support::TempDir;

std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const PicRejected& rejected) {
    EXPECT_STREQ(rejected.what(), rejected.code.c_str());
    return rejected.code;
  }
  return "(none)";
}

// An image of the given size made by the real ffmpeg.
std::string image(const fs::path& folder, const std::string& size, const std::string& name = "in.png") {
  auto made = platform::process::run({.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                               "color=c=red:s=" + size, "-frames:v", "1", (folder / name).string()}});
  EXPECT_TRUE(made.status.success()) << made.err;
  return platform::files::read_file(folder / name);
}

TEST(BotPicWaits, ArmExpireAndClear) {
  PicWaits waits;
  WaitKey key{"default", "42", "42"};
  WaitKey other{"default", "42", "43"};
  EXPECT_FALSE(waits.active(key, 0));
  waits.arm(key, 1000);
  EXPECT_TRUE(waits.active(key, 1000));
  EXPECT_TRUE(waits.active(key, 1599.999));
  EXPECT_FALSE(waits.active(other, 1001));
  waits.arm(key, 1300);
  EXPECT_TRUE(waits.active(key, 1899));
  EXPECT_FALSE(waits.active(key, 1900));
  waits.arm(key, 2000);
  waits.clear(key);
  waits.clear(other);
  EXPECT_FALSE(waits.active(key, 2001));
  waits.arm(key, 0);
  EXPECT_FALSE(waits.active(key, 600));
  EXPECT_FALSE(waits.active(key, 1)) << "the expired entry is gone, not revived by an earlier clock";
}

TEST(BotPicText, BareImageCodeAndReplies) {
  for (std::string text : {"/pic", "  /PIC  ", "/pic@SomeBot", "/pic@", "/pic/", "/Pic@X/"}) {
    EXPECT_TRUE(bare(text)) << text;
  }
  for (std::string text : {"/pic now", "pic", "//pic", "/@pic", "", "/pics"}) EXPECT_FALSE(bare(text)) << text;

  EXPECT_EQ(image_code("photo", std::nullopt), "ok");
  EXPECT_EQ(image_code("document", "image/PNG; charset=x"), "ok");
  EXPECT_EQ(image_code("document", " image/webp "), "ok");
  EXPECT_EQ(image_code("document", std::nullopt), "bad-type");
  EXPECT_EQ(image_code("document", "image/gif"), "bad-type");
  EXPECT_EQ(image_code("document", "application/pdf"), "bad-type");
  EXPECT_EQ(image_code("Photo", std::nullopt), "bad-type");
  EXPECT_EQ(image_code(std::nullopt, "image/jpeg"), "bad-type");

  const std::vector<std::pair<std::string, std::string>> replies = {
      {"ok", "Bot picture changed."},
      {"wait", "Send the photo now. One image, and no other caption."},
      {"usage", "Send one photo with the caption /pic, or send /pic and then the photo."},
      {"forbidden", "You don't have permission to change this bot's picture."},
      {"unavailable", "This command changes a Telegram bot picture."},
      {"album", "Send one photo, not an album."},
      {"bad-type", "Send one photo."},
      {"small", "That picture is too small. Use one that is at least 200 pixels on the shorter side."},
      {"prepare", "I could not prepare that picture."},
      {"large", "That picture is too large. The limit is 20 MB."},
      {"busy", "Telegram is busy. Wait a moment, then try again."},
      {"unconfirmed", "Telegram did not confirm the new picture."},
      {"cancelled", "That did not change the bot picture. Send one photo."},
      {"photos", "A photo collection is open. Finish it or send /stop, then use /pic."},
      {"refused", "Telegram refused that picture."},
      {"whatever", "Telegram refused that picture."},
  };
  for (const auto& [code, text] : replies) EXPECT_EQ(user_reply(code), text) << code;
}

TEST(BotPicApply, OutcomesOfTheWriter) {
  using namespace vardeko::telegram;
  const std::string jpeg = "\xFF\xD8\xFF\xE0rest";
  struct Case {
    std::function<void()> fails;
    PicResult expected;
  };
  const std::vector<Case> cases = {
      {[] {}, {"ok", ""}},
      {[] { throw ProfilePhotoUnconfirmed("setMyProfilePhoto returned not-ok"); },
       {"unconfirmed", "setMyProfilePhoto returned not-ok"}},
      {[] { throw TransientTelegramError("setMyProfilePhoto failed: Too Many Requests: retry after 3"); },
       {"busy", "setMyProfilePhoto failed: Too Many Requests: retry after 3"}},
      {[] { throw TransientTelegramError("code 429"); }, {"busy", "code 429"}},
      {[] { throw TransientTelegramError("setMyProfilePhoto socket error: timed out"); },
       {"unconfirmed", "setMyProfilePhoto socket error: timed out"}},
      {[] { throw TelegramError("setMyProfilePhoto failed: 429 photo invalid"); },
       {"refused", "setMyProfilePhoto failed: 429 photo invalid"}},
      {[] { throw std::runtime_error("at /bot123456:ABCDEFGHIJKLMN/x\nthen"); },
       {"unconfirmed", "at /bot<redacted>/x then"}},
  };
  for (const auto& c : cases) {
    int calls = 0;
    PicResult result = botpic::apply(jpeg, [&](std::string_view bytes) {
      ++calls;
      EXPECT_EQ(bytes, jpeg);
      c.fails();
    });
    EXPECT_EQ(result, c.expected) << c.expected.code;
    EXPECT_EQ(calls, 1);
  }
  for (std::string bad : {std::string(), std::string("\xFF\xD8\x00x", 4), std::string("\x89PNG")}) {
    int calls = 0;
    EXPECT_EQ(botpic::apply(bad, [&](std::string_view) { ++calls; }), (PicResult{"prepare", ""}));
    EXPECT_EQ(calls, 0);
  }
}

TEST(BotPicPrepare, OutputSides) {
  const std::vector<std::tuple<long long, long long, std::string>> cases = {
      {200, 300, "200/200"},  {201, 201, "200/200"},  {199, 4000, "small"}, {1280, 720, "720/640"},
      {643, 643, "642/640"},  {2000, 641, "640/640"}, {4096, 4096, "4096/640"}, {4097, 4096, "prepare"},
      {0, 500, "prepare"},    {500, -1, "prepare"},
  };
  for (const auto& [w, h, expected] : cases) {
    std::string got;
    try {
      auto [side, out] = output_side(w, h);
      got = std::to_string(side) + "/" + std::to_string(out);
    } catch (const PicRejected& rejected) {
      got = rejected.code;
    }
    EXPECT_EQ(got, expected) << w << "x" << h;
  }
}

// The real tools, on pictures the real ffmpeg makes.
struct BotPicTools : ::testing::Test {
  StateFolder folder{"botpic", {{"VARDEKO_MAX_DOWNLOAD_BYTES", "100000"}}};
  TempDir tmp{"botpic-tmp"};
  ScopedEnv env;
  BotPicTools() {
    env.unset("VARDEKO_FFMPEG_BIN").unset("VARDEKO_FFPROBE_BIN").set("TMPDIR", tmp.path().string());
  }
  bool work_folders_gone() const {
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
      if (entry.path().filename().string().starts_with("vardeko-pic-")) return false;
    }
    return true;
  }
};

TEST_F(BotPicTools, ASquareJpegFromTheMiddle) {
  TempDir pics{"pics"};
  std::string jpeg = prepare_jpeg(image(pics.path(), "1280x720"));
  ASSERT_TRUE(jpeg.starts_with("\xFF\xD8\xFF"));
  platform::files::atomic_write(pics / "out.jpg", jpeg);
  auto probe = platform::process::run({.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                "stream=width,height,codec_name", "-of", "csv=p=0",
                                                (pics / "out.jpg").string()}});
  EXPECT_EQ(probe.out, "mjpeg,640,640\n");
  EXPECT_EQ(code_of([&] { prepare_jpeg(image(pics.path(), "300x150", "small.png")); }), "small");
  EXPECT_EQ(code_of([&] { prepare_jpeg("this is no picture at all"); }), "prepare");
  EXPECT_TRUE(work_folders_gone());
}

TEST_F(BotPicTools, SizeAndToolRefusalsComeFirst) {
  EXPECT_EQ(code_of([] { prepare_jpeg(""); }), "prepare");
  EXPECT_EQ(code_of([] { prepare_jpeg(std::string(100001, 'x')); }), "large");
  // Exactly the limit passes the size check and fails later, in the probe.
  EXPECT_EQ(code_of([] { prepare_jpeg(std::string(100000, 'x')); }), "prepare");
  env.set("VARDEKO_FFMPEG_BIN", "");
  EXPECT_EQ(code_of([] { prepare_jpeg("x"); }), "prepare");
  env.unset("VARDEKO_FFMPEG_BIN").set("VARDEKO_FFPROBE_BIN", (tmp / "missing-ffprobe").string());
  EXPECT_EQ(code_of([] { prepare_jpeg("x"); }), "prepare");
  EXPECT_TRUE(work_folders_gone());
}

// Stand-ins in place of the tools: what the probe prints and how ffmpeg ends.
struct BotPicStandIns : BotPicTools {
  TempDir bin_dir{"botpic-bin"};
  StandInBin bin{bin_dir.path()};
  void probe_says(const std::string& out, int exit_code = 0, double sleep = 0) {
    env.set("VARDEKO_FFPROBE_BIN",
            bin.add("ffprobe", {.out = out, .exit_code = exit_code, .sleep_seconds = sleep}).string());
  }
  // ffmpeg writes `bytes` into its last argument, then exits with `code`.
  void ffmpeg_writes(const std::string& bytes_file, int code = 0) {
    env.set("VARDEKO_FFMPEG_BIN",
            bin.add_script("ffmpeg", "for last; do :; done\n" +
                                         (bytes_file.empty() ? std::string() : "cat '" + bytes_file + "' > \"$last\"\n") +
                                         "exit " + std::to_string(code) + "\n")
                .string());
  }
};

TEST_F(BotPicStandIns, TheCommandLinesAndTheDecoderLimits) {
  testing_support::write_file(tmp / "jpeg.bin", "\xFF\xD8\xFF\xE0jpeg");
  probe_says("1280x720\nsomething else\n");
  ffmpeg_writes((tmp / "jpeg.bin").string());
  EXPECT_EQ(prepare_jpeg("input bytes"), "\xFF\xD8\xFF\xE0jpeg");
  auto probe = bin.calls("ffprobe").at(0).args;
  auto encode = bin.calls("ffmpeg").at(0).args;
  ASSERT_EQ(probe.size(), 18u);
  std::vector<std::string> expected_probe = {"-v", "error", "-protocol_whitelist", "file", "-threads", "1",
                                             "-max_pixels", "16777216", "-max_alloc", "268435456",
                                             "-select_streams", "v:0", "-show_entries", "stream=width,height",
                                             "-of", "csv=s=x:p=0", "-i"};
  EXPECT_EQ(std::vector<std::string>(probe.begin(), probe.end() - 1), expected_probe);
  EXPECT_TRUE(probe.back().ends_with("/in.bin"));
  EXPECT_TRUE(fs::path(probe.back()).parent_path().filename().string().starts_with("vardeko-pic-"));
  std::vector<std::string> expected_encode = {"-y", "-nostdin", "-hide_banner", "-loglevel", "error",
                                              "-protocol_whitelist", "file", "-threads", "1", "-max_pixels",
                                              "16777216", "-max_alloc", "268435456", "-i", probe.back(), "-vf",
                                              "crop=720:720,scale=640:640", "-frames:v", "1", "-c:v", "mjpeg",
                                              "-q:v", "3"};
  ASSERT_EQ(encode.size(), expected_encode.size() + 1);
  EXPECT_EQ(std::vector<std::string>(encode.begin(), encode.end() - 1), expected_encode);
  EXPECT_TRUE(encode.back().ends_with("/out.jpg"));
  EXPECT_TRUE(work_folders_gone());
}

TEST_F(BotPicStandIns, UnreadableProbesAndFailedEncodes) {
  testing_support::write_file(tmp / "jpeg.bin", "\xFF\xD8\xFF\xE0jpeg");
  testing_support::write_file(tmp / "notjpeg.bin", "\xFF\xD8\x00jpeg");
  testing_support::write_file(tmp / "max.bin", "\xFF\xD8\xFF" + std::string(10485760 - 3, 'j'));
  testing_support::write_file(tmp / "over.bin", "\xFF\xD8\xFF" + std::string(10485760 - 2, 'j'));
  ffmpeg_writes((tmp / "jpeg.bin").string());
  for (std::string out : {"", "1280", "1280x", "x720", "12a0x720", "4097x4096", "  \n"}) {
    probe_says(out);
    EXPECT_EQ(code_of([] { prepare_jpeg("x"); }), "prepare") << out;
  }
  probe_says("1280x720", 1);
  EXPECT_EQ(code_of([] { prepare_jpeg("x"); }), "prepare") << "probe failed";
  probe_says("199x4000");
  EXPECT_EQ(code_of([] { prepare_jpeg("x"); }), "small");

  probe_says("1280x720");
  ffmpeg_writes((tmp / "jpeg.bin").string(), 1);
  EXPECT_EQ(code_of([] { prepare_jpeg("x"); }), "prepare") << "ffmpeg failed";
  ffmpeg_writes("");
  EXPECT_EQ(code_of([] { prepare_jpeg("x"); }), "prepare") << "no out.jpg";
  ffmpeg_writes((tmp / "notjpeg.bin").string());
  EXPECT_EQ(code_of([] { prepare_jpeg("x"); }), "prepare") << "not a jpeg";
  ffmpeg_writes((tmp / "max.bin").string());
  EXPECT_EQ(prepare_jpeg("x").size(), 10485760u);
  ffmpeg_writes((tmp / "over.bin").string());
  EXPECT_EQ(code_of([] { prepare_jpeg("x"); }), "prepare") << "one byte over 10 MiB";
  EXPECT_TRUE(work_folders_gone());
}

TEST_F(BotPicStandIns, OneTimeBudgetForBothRuns) {
  testing_support::write_file(tmp / "jpeg.bin", "\xFF\xD8\xFF\xE0jpeg");
  ffmpeg_writes((tmp / "jpeg.bin").string());
  probe_says("1280x720", 0, 5);
  auto started = std::chrono::steady_clock::now();
  try {
    prepare_jpeg("x", {.timeout = 0.5});
    ADD_FAILURE() << "no refusal";
  } catch (const PicRejected& rejected) {
    EXPECT_EQ(rejected.code, "prepare");
    try {
      std::rethrow_if_nested(rejected);
      ADD_FAILURE() << "no cause";
    } catch (const vardeko::TimeoutError&) {
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << "the probe was stopped";
  EXPECT_TRUE(bin.calls("ffmpeg").empty()) << "no time left: ffmpeg never starts";
  EXPECT_TRUE(work_folders_gone());
}

}  // namespace
}  // namespace vardeko::botpic
