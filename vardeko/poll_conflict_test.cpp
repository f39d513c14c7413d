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
