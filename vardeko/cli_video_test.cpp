// The hidden inspect-video command, run as the built program: real ffmpeg
// for the frames, a stand-in ffmpeg for what real ffmpeg will not do.
#include "vardeko/cli_video.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "testing/support.hpp"
#include "vardeko/video_inspect.hpp"

namespace vardeko::cli {
namespace {

namespace fs = std::filesystem;
using platform::process::RunResult;

struct Folder {
  Folder() {
    fs::create_directories(home);
    fs::create_directories(clips);
  }
  testing_support::TempDir tmp{"video"};
  fs::path root = fs::canonical(tmp.path());
  fs::path home = root / "home";
  fs::path clips = root / "clips";

  RunResult run(const std::vector<std::string>& words, const platform::env::Environment& extra = {}) const {
    platform::env::Environment env = platform::env::snapshot();
    env["HOME"] = home.string();
    env["VARDEKO_STATE_DIR"] = (home / ".vardeko").string();
    env.erase("VARDEKO_TURN_PROFILE");
    env.erase("VARDEKO_FFMPEG_BIN");
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> argv{VARDEKO_BINARY};
    argv.insert(argv.end(), words.begin(), words.end());
    return platform::process::run({.argv = argv, .cwd = clips, .env = env, .timeout = std::chrono::seconds(60)});
  }
};

bool have_ffmpeg() { return fs::exists("/usr/bin/ffmpeg") || fs::exists("/usr/local/bin/ffmpeg"); }

// A test video of `seconds` made by ffmpeg itself.
fs::path make_video(const fs::path& path, int seconds) {
  auto r = platform::process::run(
      {.argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                "testsrc=duration=" + std::to_string(seconds) + ":size=320x240:rate=5", "-pix_fmt", "yuv420p",
                path.string()},
       .timeout = std::chrono::seconds(60)});
  EXPECT_EQ(r.status.code, 0) << r.err;
  return path;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(InspectVideo, PrintsTheFramesInOrderAndRefusesASecondRun) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  Folder f;
  const fs::path video = make_video(f.clips / "clip.mp4", 12);
  auto r = f.run({"inspect-video", "clip.mp4"}, {{"VARDEKO_TURN_PROFILE", "  nobody  "}});
  ASSERT_EQ(r.status.code, 0) << r.err;
  const fs::path dir = f.clips / ".vardeko-video-inspect";
  EXPECT_EQ(r.out, (dir / "frame-01.jpg").string() + "\n" + (dir / "frame-02.jpg").string() + "\n" +
                       (dir / "frame-03.jpg").string() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "frame-01.jpg"), 0600u);
  EXPECT_FALSE(fs::exists(dir / ".input.snapshot"));
  EXPECT_TRUE(fs::exists(video)) << "the video itself is left alone";
  auto again = f.run({"inspect-video", video.string()});
  EXPECT_EQ(again.status.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "Error: inspection output already exists: " + dir.string() + "\n");
  EXPECT_TRUE(fs::exists(dir / "frame-03.jpg")) << "the first run's frames stay";
}

TEST(InspectVideo, RefusalsAreErrorReportsWithStatus1) {
  Folder f;
  testing_support::write_file(f.clips / "empty.mp4", "");
  testing_support::write_file(f.clips / "real.mp4", "not really a video");
  fs::create_symlink(f.clips / "real.mp4", f.clips / "link.mp4");
  struct Case {
    std::vector<std::string> words;
    platform::env::Environment env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"inspect-video", "nope.mp4"}, {}, "Error: video does not exist: " + (f.clips / "nope.mp4").string() + "\n"},
      {{"inspect-video", "empty.mp4"}, {}, "Error: video file is empty\n"},
      {{"inspect-video", "link.mp4"}, {}, "Error: video path must not be a symlink\n"},
      {{"inspect-video", "real.mp4"}, {{"VARDEKO_FFMPEG_BIN", ""}},
       "Error: ffmpeg is unavailable; install it or set VARDEKO_FFMPEG_BIN to an executable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = f.run(c.words, c.env);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(f.clips / ".vardeko-video-inspect"));
  }
  // Without a path the parser refuses the command line.
  EXPECT_EQ(f.run({"inspect-video"}).status.code, 2);
}

TEST(InspectVideo, WhatFfmpegLeavesIsChecked) {
  Folder f;
  testing_support::write_file(f.clips / "clip.mp4", "video bytes");
  testing_support::StandInBin bin(f.root / "bin");
  // The stand-in writes into the folder of its output pattern (last word).
  auto stand_in = [&](const std::string& name, const std::string& body) {
    return bin.add_script(name, "for last; do :; done\nout=$(dirname \"$last\")\n" + body).string();
  };
  struct Case {
    std::string name, body, err;
  };
  const std::vector<Case> cases = {
      {"fails", "exit 3", "Error: ffmpeg could not inspect the video (exit 3)\n"},
      {"stray", "printf '\\377\\330\\377x' > \"$out/frame-01.jpg\"; echo x > \"$out/.stray\"",
       "Error: ffmpeg produced an unexpected output: .stray\n"},
      {"nothing", "true", "Error: ffmpeg produced no video frames\n"},
      {"notjpeg", "echo hello > \"$out/frame-01.jpg\"", "Error: non-JPEG video frame output: frame-01.jpg\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.run({"inspect-video", "clip.mp4"}, {{"VARDEKO_FFMPEG_BIN", stand_in(c.name, c.body)}});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(f.clips / ".vardeko-video-inspect")) << "a failed inspection leaves nothing behind";
  }
  // ffmpeg was handed the private snapshot, never the video itself.
  auto calls = bin.calls("fails");
  ASSERT_EQ(calls.size(), 1u);
  const auto& argv = calls[0].args;
  auto input = std::find(argv.begin(), argv.end(), "-i");
  ASSERT_NE(input, argv.end());
  EXPECT_EQ(*(input + 1), (f.clips / ".vardeko-video-inspect" / ".input.snapshot").string());
  EXPECT_EQ(argv.back(), (f.clips / ".vardeko-video-inspect" / "frame-%02d.jpg").string());
}

TEST(InspectVideo, HiddenFromTheRootsHelp) {
  Folder f;
  auto r = f.run({"--help"});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.out.find("inspect-video"), std::string::npos);
}

}  // namespace
}  // namespace vardeko::cli
