#include "platform/files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "testing/support.hpp"

namespace platform::files {
namespace {
namespace fs = std::filesystem;
using testing_support::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicWrite, CreatesParentsAndReplacesWholeContent) {
  TempDir tmp;
  fs::path target = tmp / "a" / "b" / "state.json";
  atomic_write(target, "first\n");
  EXPECT_EQ(read_file(target), "first\n");
  atomic_write(target, "second");
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"state.json"}) << "no temporary left";
}

TEST(AtomicWrite, ModeAppliesToNewFiles) {
  TempDir tmp;
  fs::path target = tmp / "secret";
  atomic_write(target, "x", {.mode = 0600});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, FixedTempNameIsReusedAndTruncated) {
  TempDir tmp;
  fs::path target = tmp / "session.json";
  fs::path temp = tmp / "session.json.tmp";
  testing_support::write_file(temp, "leftover from a crash, much longer than the new text");
  atomic_write(target, "new", {.temp_path = temp});
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(temp));
}

TEST(AtomicWrite, FailureLeavesTargetAndRemovesUniqueTemp) {
  TempDir tmp;
  fs::path target = tmp / "data";
  atomic_write(target, "old");
  EXPECT_THROW(atomic_write(target, "new", {.before_rename = [] { throw std::runtime_error("boom"); }}),
               std::runtime_error);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"data"});
}

TEST(AtomicWrite, RenameOntoAFolderFailsWithFileError) {
  TempDir tmp;
  fs::create_directories(tmp / "target" / "child");
  try {
    atomic_write(tmp / "target", "x");
    FAIL() << "expected FileError";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find("target"), std::string::npos);
    EXPECT_NE(e.error_number(), 0);
  }
}

TEST(AtomicWrite, ProcessKilledBeforeRenameLeavesOldFileWhole) {
  TempDir tmp;
  fs::path target = tmp / "state";
  atomic_write(target, "old complete content");
  auto result = process::run({.argv = {testing_support::helper_program().string(), "crash-write",
                                       target.string(), "new content"}});
  EXPECT_EQ(result.status.signal, SIGKILL);
  EXPECT_EQ(read_file(target), "old complete content");
}

TEST(ReadFile, ErrorsNameTheFileAndReason) {
  TempDir tmp;
  EXPECT_EQ(read_file_if_exists(tmp / "missing"), std::nullopt);
  try {
    read_file(tmp / "missing");
    FAIL();
  } catch (const FileError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
  }
  EXPECT_THROW(read_file(tmp.path()), FileError) << "a folder is not a file";
  EXPECT_THROW(read_file_if_exists(tmp.path()), FileError);
}

TEST(ReadText, RefusesInvalidUtf8) {
  TempDir tmp;
  testing_support::write_file(tmp / "good", "caf\xC3\xA9");
  testing_support::write_file(tmp / "bad", "caf\xE9");
  EXPECT_EQ(read_text(tmp / "good"), "caf\xC3\xA9");
  try {
    read_text(tmp / "bad");
    FAIL();
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find("invalid UTF-8"), std::string::npos);
  }
  EXPECT_EQ(read_file(tmp / "bad"), "caf\xE9") << "raw reads still work";
}

}  // namespace
}  // namespace platform::files

namespace platform::files {
namespace {

TEST(ReadTextOrNone, NoneForMissingUnreadableOrInvalidText) {
  testing_support::TempDir tmp;
  testing_support::write_file(tmp / "good", "caf\xC3\xA9\n");
  testing_support::write_file(tmp / "bad", "caf\xE9");
  EXPECT_EQ(read_text_or_none(tmp / "good"), "caf\xC3\xA9\n");
  EXPECT_EQ(read_text_or_none(tmp / "bad"), std::nullopt);
  EXPECT_EQ(read_text_or_none(tmp / "missing"), std::nullopt);
  EXPECT_EQ(read_text_or_none(tmp.path()), std::nullopt) << "a folder is not a text file";
}

TEST(PrivateFiles, ANewFileIsPrivateAndNeverReplacesOrFollowsWhatIsThere) {
  TempDir tmp;
  fs::path fresh = tmp / "fresh.bin";
  write_new_private_file(fresh, std::string("a\0b", 3));
  EXPECT_EQ(read_file(fresh), std::string("a\0b", 3));
  struct stat info {};
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_THROW(write_new_private_file(fresh, "again"), FileError) << "an existing file is never replaced";
  EXPECT_EQ(read_file(fresh), std::string("a\0b", 3));

  fs::path target = tmp / "target.txt";
  testing_support::write_file(target, "kept");
  fs::create_symlink(target, tmp / "link");
  EXPECT_THROW(write_new_private_file(tmp / "link", "planted"), FileError) << "never written through a link";
  EXPECT_EQ(read_file(target), "kept");
}

TEST(PrivateFiles, ATempFolderIsPrivateAndGoesWithItsContents) {
  fs::path seen;
  {
    PrivateTempFolder folder("vardeko-test", "test folder");
    seen = folder.path();
    EXPECT_TRUE(seen.filename().string().starts_with("vardeko-test-"));
    struct stat info {};
    ASSERT_EQ(::stat(seen.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    write_new_private_file(seen / "inner", "x");
  }
  EXPECT_FALSE(fs::exists(seen));
}

}  // namespace
}  // namespace platform::files
