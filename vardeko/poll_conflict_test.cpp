#include "vardeko/poll_conflict.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/state_folder.hpp"
#include "vardeko/state/core.hpp"

namespace vardeko::poll_conflict {
namespace {

class PollConflict : public ::testing::Test {
 protected:
  PollConflict() { reset_all_streaks(); }
  ~PollConflict() override { reset_all_streaks(); }
  testing_support::StateFolder folder{"conflict"};
  std::filesystem::path file() const { return folder / "getupdates-conflict.json"; }
  std::string bytes() const { return folder.read(file()); }
};

TEST_F(PollConflict, RecognisesTheConflictPhraseInAnyCase) {
  EXPECT_TRUE(is_getupdates_conflict(
      "getUpdates failed: Conflict: terminated by other getUpdates request; make sure that only one bot instance is "
      "running"));
  EXPECT_TRUE(is_getupdates_conflict("TERMINATED BY OTHER GETUPDATES REQUEST"));
  EXPECT_FALSE(is_getupdates_conflict("getUpdates transport error: timed out"));
  EXPECT_FALSE(is_getupdates_conflict(""));
  const std::runtime_error conflict("Conflict: Terminated By Other GetUpdates Request");
  const std::runtime_error other("Bad Gateway");
  EXPECT_TRUE(is_getupdates_conflict(&conflict));
  EXPECT_FALSE(is_getupdates_conflict(&other));
  EXPECT_FALSE(is_getupdates_conflict(static_cast<const std::exception*>(nullptr)));
}

TEST_F(PollConflict, RecordsFromTheSecondConflictInARowOnce) {
  EXPECT_FALSE(record("work"));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(record("work"));
  EXPECT_EQ(bytes(), R"({"profiles": ["work"]})");
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(record("work"));
  EXPECT_FALSE(record(" default "));  // the default profile's own streak
  EXPECT_TRUE(record(std::nullopt));
  EXPECT_EQ(bytes(), R"({"profiles": ["default", "work"]})");
}

TEST_F(PollConflict, AnotherFailureBreaksTheStreak) {
  EXPECT_FALSE(record("work"));
  reset_streak("work");
  EXPECT_FALSE(record("work"));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(record("  "));
  EXPECT_TRUE(record(""));  // blank is the default profile
  EXPECT_EQ(bytes(), R"({"profiles": ["default"]})");
}

TEST_F(PollConflict, ClearTakesOnlyARecordedProfileOut) {
  clear("work");
  EXPECT_FALSE(std::filesystem::exists(file()));
  record("work");
  record("work");
  clear("work");
  EXPECT_EQ(bytes(), R"({"profiles": []})");
  EXPECT_EQ(_load(), std::set<std::string>{});
  // Cleared, the streak starts over.
  EXPECT_FALSE(record("work"));
}

TEST_F(PollConflict, ReadsOlderAndDamagedFiles) {
  testing_support::write_file(file(), R"({"conflict": true})");
  EXPECT_EQ(_load(), std::set<std::string>{"default"});
  record("work");
  EXPECT_TRUE(record("work"));
  EXPECT_EQ(bytes(), R"({"profiles": ["default", "work"]})");
  for (const char* text : {R"({"conflict": 1})", R"({"conflict": "true"})", "[1]", "not json", "\xff\xfe"}) {
    testing_support::write_file(file(), text);
    EXPECT_EQ(_load(), std::set<std::string>{}) << text;
  }
  testing_support::write_file(file(), R"({"profiles": [1, "", "  ", " padded ", "ok", "caf\u00e9"]})");
  EXPECT_EQ(_load(), (std::set<std::string>{" padded ", "ok", "caf\xC3\xA9"}));
  reset_all_streaks();
  record("x");
  record("x");
  EXPECT_EQ(bytes(), R"({"profiles": [" padded ", "caf\u00e9", "ok", "x"]})");
}

TEST_F(PollConflict, TheStatusLineTellsWhetherAnyProfileIsRecorded) {
  EXPECT_FALSE(any_conflict());
  EXPECT_EQ(status_line(), "getUpdates conflict: no");
  record("work");
  record("work");
  EXPECT_TRUE(any_conflict());
  EXPECT_EQ(status_line(),
            "getUpdates conflict: yes \u2014 this bot is already in use by another consumer. Create a new bot with "
            "@BotFather for this Mac user.");
  clear("work");
  EXPECT_TRUE(std::filesystem::exists(file()));
  EXPECT_FALSE(any_conflict());
  EXPECT_EQ(status_line(), "getUpdates conflict: no");
  testing_support::write_file(file(), R"({"conflict": true})");
  EXPECT_TRUE(any_conflict());
  testing_support::write_file(file(), "{broken");
  EXPECT_FALSE(any_conflict());
}

TEST_F(PollConflict, ClearAllDeletesTheFileAndEveryStreak) {
  clear_all();  // nothing there: no error
  EXPECT_FALSE(record("a"));
  EXPECT_FALSE(record("b"));
  EXPECT_TRUE(record("b"));
  clear_all();
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(any_conflict());
  EXPECT_FALSE(record("a")) << "the streak of a starts again from 0";
  EXPECT_TRUE(record("a"));
  // Only a regular file is deleted.
  clear_all();
  std::filesystem::create_directories(file());
  clear_all();
  EXPECT_TRUE(std::filesystem::is_directory(file()));
  std::filesystem::remove(file());
}

TEST_F(PollConflict, AFailedWriteKeepsTheStreakCounted) {
  record("work");
  {
    state::ScopedAtomicWriteFault fault(file());
    EXPECT_ANY_THROW(record("work"));
  }
  EXPECT_TRUE(record("work"));
}

}  // namespace
}  // namespace vardeko::poll_conflict
