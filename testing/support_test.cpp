#include "testing/support.hpp"

#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "platform/process.hpp"

namespace testing_support {
namespace {
namespace fs = std::filesystem;

TEST(TempDir, IsPrivateAndRemovedWithEverythingInside) {
  fs::path kept;
  {
    TempDir tmp("support");
    kept = tmp.path();
    fs::create_directories(tmp / "a" / "b");
    write_file(tmp / "a" / "b" / "f", "x");
    fs::permissions(tmp / "a", fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(StandInBin, RecordsArgumentsAndInputOfEveryCall) {
  TempDir tmp;
  StandInBin bin(tmp / "bin");
  bin.add("security", {.out = "secret-value\n", .err = "note", .exit_code = 3});
  ScopedEnv env;
  env.prepend_path(bin.folder());

  auto first = platform::process::run({.argv = {"security", "find", "it's \"quoted\"", ""}, .input = "stdin-data"});
  EXPECT_EQ(first.out, "secret-value\n");
  EXPECT_EQ(first.err, "note");
  EXPECT_EQ(first.status.code, 3);
  platform::process::run({.argv = {"security", "second"}});

  auto calls = bin.calls("security");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"find", "it's \"quoted\"", ""}));
  EXPECT_EQ(calls[0].input, "stdin-data");
  EXPECT_EQ(calls[1].args, std::vector<std::string>{"second"});
  EXPECT_TRUE(bin.calls("never-called").empty());
}

TEST(StandInBin, ScriptBodySeesItsArguments) {
  TempDir tmp;
  StandInBin bin(tmp / "bin");
  bin.add_script("tool", "echo \"args:$#:$1\"; exit 4");
  auto r = platform::process::run({.argv = {(bin.folder() / "tool").string(), "x y", "z"}});
  EXPECT_EQ(r.out, "args:2:x y\n");
  EXPECT_EQ(r.status.code, 4);
}

TEST(WaitUntil, ReturnsFalseAtTheDeadline) {
  int n = 0;
  EXPECT_TRUE(wait_until([&] { return ++n >= 3; }));
  EXPECT_FALSE(wait_until([] { return false; }, std::chrono::milliseconds(30)));
}

}  // namespace
}  // namespace testing_support
