#include "vardeko/steer/files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/state_folder.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::steer {
namespace {

namespace fs = std::filesystem;
using testing_support::error_of;
using testing_support::write_file;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::int64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Sets the file's modification time far back, so any rewrite shows.
std::int64_t age(const fs::path& p) {
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  return mtime_ns(p);
}

void make_executable(const fs::path& p) {
  write_file(p, "#!/bin/sh\n");
  ::chmod(p.c_str(), 0755);
}

class SteerFilesTest : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"steer-files"};
  fs::path root() const { return fs::canonical(folder.tmp.path()); }
};

TEST_F(SteerFilesTest, VardekoBinTries) {
  const fs::path bin = root() / "bin";
  const fs::path on_path = root() / "path";
  make_executable(bin / "vardeko");
  make_executable(bin / "vardeko-next");
  make_executable(bin / "python3");
  make_executable(bin / "Vardeko.exe");
  make_executable(on_path / "vardeko");
  fs::create_symlink(bin / "vardeko-next", root() / "link-vardeko");
  fs::create_symlink(bin / "python3", root() / "vardeko-alias");
  const fs::path runtime = root() / "appdata/Vardeko/runtime/vardeko.exe";
  platform::env::Environment with_runtime{{"LOCALAPPDATA", (root() / "appdata").string()}};
  platform::env::Environment without_runtime{{"LOCALAPPDATA", (root() / "nothing").string()}};
  write_file(runtime, "exe");

  struct Case {
    const char* name;
    VardekoBinOptions options;
    std::string want;
  };
  const std::string path_value = on_path.string();
  std::vector<Case> cases{
      {"named vardeko", {.argv0 = (bin / "vardeko").string(), .search_path = path_value}, (bin / "vardeko").string()},
      {"link named vardeko to vardeko-next", {.argv0 = (root() / "link-vardeko").string(), .search_path = path_value},
       (bin / "vardeko-next").string()},
      {"link whose target lacks the name", {.argv0 = (root() / "vardeko-alias").string(), .search_path = path_value},
       (on_path / "vardeko").string()},
      {"interpreter", {.argv0 = (bin / "python3").string(), .search_path = path_value}, (on_path / "vardeko").string()},
      {"case-sensitive", {.argv0 = (bin / "Vardeko.exe").string(), .search_path = path_value},
       (on_path / "vardeko").string()},
      {"windows runtime",
       {.argv0 = (bin / "python3").string(), .search_path = "", .windows = true, .env = with_runtime},
       runtime.string()},
      {"windows without runtime",
       {.argv0 = (bin / "python3").string(), .search_path = "", .windows = true, .env = without_runtime},
       (bin / "python3").string()},
      {"not windows", {.argv0 = (bin / "python3").string(), .search_path = "", .windows = false, .env = with_runtime},
       (bin / "python3").string()},
  };
  for (const Case& c : cases) EXPECT_EQ(vardeko_bin(c.options), c.want) << c.name;

  // A relative start path is made absolute against the current folder.
  fs::path here = fs::current_path();
  fs::current_path(bin);
  EXPECT_EQ(vardeko_bin({.argv0 = "./vardeko", .search_path = ""}), (bin / "vardeko").string());
  fs::current_path(here);
}

TEST_F(SteerFilesTest, WindowsRuntimeBinaryFallsBackToTheHomeFolder) {
  platform::env::Environment empty{{"LOCALAPPDATA", ""}};
  EXPECT_FALSE(_windows_runtime_binary(empty));
  const fs::path in_home = folder.home / "AppData/Local/Vardeko/runtime/vardeko.exe";
  fs::create_directories(in_home);  // a folder is not the executable
  EXPECT_FALSE(_windows_runtime_binary(empty));
  fs::remove(in_home);
  write_file(in_home, "exe");
  EXPECT_EQ(_windows_runtime_binary(empty), in_home);
}

TEST_F(SteerFilesTest, HookCommand) {
  EXPECT_EQ(_hook_command("C:\\Users\\A B\\steer-hook-default.cmd", true), "\"C:\\Users\\A B\\steer-hook-default.cmd\"");
  EXPECT_EQ(_hook_command("C:\\Users\\A\xE2\x80\x83" "B\\x.cmd", true), "\"C:\\Users\\A\xE2\x80\x83" "B\\x.cmd\"");
  EXPECT_EQ(_hook_command("C:\\Users\\AB\\50%\\x.cmd", true), "C:\\Users\\AB\\50%\\x.cmd");
  EXPECT_EQ(_hook_command("/home/a/.vardeko/steer/steer-hook-default.sh", false),
            "/home/a/.vardeko/steer/steer-hook-default.sh");
  // The harness gives the command to a shell: a path it would split or
  // expand is quoted for it.
  EXPECT_EQ(_hook_command("/home/a b/steer-hook-default.sh", false), "'/home/a b/steer-hook-default.sh'");
  EXPECT_EQ(_shell_word("/it's $(x)`y`"), "'/it'\\''s $(x)`y`'");
  EXPECT_EQ(_shell_word(""), "''");
}

TEST_F(SteerFilesTest, EnsureDirMakesTheSteeringFolderPrivate) {
  ASSERT_FALSE(fs::exists(folder.state));
  _ensure_dir();
  EXPECT_EQ(mode_of(folder.state / "steer"), 0700u);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(folder.state), 0777u & ~mask);  // the default mode, not narrowed here
  ::chmod((folder.state / "steer").c_str(), 0755);
  _ensure_dir("telegram");
  EXPECT_EQ(mode_of(folder.state / "steer"), 0700u);
  _ensure_dir("imessage");
  EXPECT_EQ(mode_of(folder.state / "channels/imessage/steer"), 0700u);
  for (const char* bad : {"Bad", "a b"}) {
    EXPECT_EQ(error_of([&] { _ensure_dir(bad); }), "Invalid channel or profile namespace");
  }
  EXPECT_FALSE(fs::exists(folder.state / "channels/Bad"));
  write_file(folder.state / "channels/blocked", "a file");
  EXPECT_THROW(_ensure_dir("blocked"), OSError);
}

TEST_F(SteerFilesTest, WriteIfChanged) {
  const fs::path file = folder.tmp / "f.txt";
  _write_if_changed(file, "a\nb\n", false);
  EXPECT_EQ(folder.read(file), "a\nb\n");
  ::chmod(file.c_str(), 0640);
  const auto before = age(file);
  _write_if_changed(file, "a\nb\n", false);
  EXPECT_EQ(mtime_ns(file), before);
  // CR LF and lone CR read as line feeds: nothing to write.
  write_file(file, "a\r\nb\r");
  const auto crlf = age(file);
  _write_if_changed(file, "a\nb\n", false);
  EXPECT_EQ(mtime_ns(file), crlf);
  EXPECT_EQ(folder.read(file), "a\r\nb\r");
  // The byte writer sees the difference.
  _write_bytes_if_changed(file, "a\nb\n");
  EXPECT_EQ(folder.read(file), "a\nb\n");
  EXPECT_EQ(mode_of(file), 0640u);  // rewritten in place, mode kept
  // Windows line ends.
  _write_if_changed(file, "x\ny\n", true);
  EXPECT_EQ(folder.read(file), "x\r\ny\r\n");
  // A file that is not UTF-8 is simply replaced.
  write_file(file, "\xff\xfe");
  _write_if_changed(file, "ok\n", false);
  EXPECT_EQ(folder.read(file), "ok\n");
  // Failures: a folder in the way, a missing parent.
  EXPECT_THROW(_write_if_changed(folder.tmp.path(), "x", false), OSError);
  EXPECT_THROW(_write_if_changed(folder.tmp / "missing/f", "x", false), OSError);
  EXPECT_THROW(_write_bytes_if_changed(folder.tmp / "missing/f", "x"), OSError);
}

TEST_F(SteerFilesTest, WriteBytesIfChanged) {
  const fs::path file = folder.tmp / "b.bin";
  _write_bytes_if_changed(file, "abc");
  const auto first = age(file);
  _write_bytes_if_changed(file, "abc");
  EXPECT_EQ(mtime_ns(file), first);
  _write_bytes_if_changed(file, "abd");
  EXPECT_EQ(folder.read(file), "abd");
}

}  // namespace
}  // namespace vardeko::steer
