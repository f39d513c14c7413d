#include "vardeko/state/turns_timeouts.hpp"

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/bot_settings/resolution_test_support.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::state {
namespace {
namespace fs = std::filesystem;
using testing_support::StateFolder;
using testing_support::write_file;

Principal person(long long id = 42) { return Principal{.user_id = id}; }

fs::path user_dir(const StateFolder& folder, long long id = 42) {
  return folder / "profiles" / "default" / "users" / std::to_string(id);
}

TEST(TurnTimeouts, FileTextsReadAsDurationsWithinTheirRange) {
  struct Case {
    std::string text;
    std::optional<long long> idle;
    std::optional<long long> max;
  };
  const Case cases[] = {
      {"15m", 900, 900},
      {"3H", 10800, 10800},
      {"  600 \n", 600, 600},
      {"45s", 45, std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt},
      {"1.5h", std::nullopt, std::nullopt},
      {"15 min", std::nullopt, std::nullopt},
      {"15mins", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"10", std::nullopt, std::nullopt},
      {"30", 30, std::nullopt},
      {"60", 60, 60},
      {"86400", 86400, 86400},
      {"86401", std::nullopt, std::nullopt},
      {"\xff\xfe", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    StateFolder folder;
    Principal p = person();
    write_file(user_dir(folder) / "idle-timeout", c.text);
    write_file(user_dir(folder) / "max-timeout", c.text);
    EXPECT_EQ(read_idle_timeout(&p), c.idle) << "idle " << c.text;
    EXPECT_EQ(read_max_timeout(&p), c.max) << "max " << c.text;
  }
}

TEST(TurnTimeouts, AnUnusableOwnFileFallsBackToTheInstallationFile) {
  StateFolder folder;
  Principal p = person();
  write_file(user_dir(folder) / "idle-timeout", "abc");
  write_file(folder / "idle-timeout", "20m");
  EXPECT_EQ(read_idle_timeout(&p), 1200);
  // A valid own value wins over the installation's.
  write_file(user_dir(folder) / "idle-timeout", "5m");
  EXPECT_EQ(read_idle_timeout(&p), 300);
}

TEST(TurnTimeouts, WithoutAPrincipalOnlyTheInstallationFileIsRead) {
  StateFolder folder;
  EXPECT_EQ(_timeout_paths("idle-timeout", nullptr), std::vector<fs::path>{folder / "idle-timeout"});
  Principal p = person();
  EXPECT_EQ(_timeout_paths("idle-timeout", &p),
            (std::vector<fs::path>{user_dir(folder) / "idle-timeout", folder / "idle-timeout"}));
  write_file(user_dir(folder) / "max-timeout", "2h");
  EXPECT_EQ(read_max_timeout(nullptr), std::nullopt);
}

TEST(TurnTimeouts, NothingStoredGivesTheBuiltInDefaults) {
  StateFolder folder;
  Principal p = person();
  EXPECT_EQ(resolved_timeouts(&p), std::make_pair(10800LL, 10800LL));
  EXPECT_EQ(max_timeout_origin(&p), "default");
  EXPECT_EQ(max_timeout_policy_text(&p),
            "3h (10800s) legacy fallback; no default limit with continuous support");
  EXPECT_EQ(max_timeout_origin(nullptr), "default");
}

TEST(TurnTimeouts, TheEnvironmentsMaximumNamesItsOrigin) {
  StateFolder folder("state", {{"VARDEKO_AGENT_MAX_TIMEOUT", "3600"}, {"VARDEKO_AGENT_IDLE_TIMEOUT", "7200"}});
  Principal p = person();
  EXPECT_EQ(current_max_timeout(&p), 3600);
  EXPECT_EQ(current_idle_timeout(&p), 7200);
  EXPECT_EQ(resolved_timeouts(&p), std::make_pair(3600LL, 3600LL));
  EXPECT_EQ(max_timeout_origin(&p), "environment");
  EXPECT_EQ(max_timeout_policy_text(&p), "1h (3600s); environment limit");
}

TEST(TurnTimeouts, IdleIsClampedToTheMaximumButKeptStored) {
  StateFolder folder;
  Principal p = person();
  write_idle_timeout(7200, &p);
  write_max_timeout(3600, &p);
  EXPECT_EQ(resolved_timeouts(&p), std::make_pair(3600LL, 3600LL));
  EXPECT_EQ(current_idle_timeout(&p), 7200);
  EXPECT_EQ(current_max_timeout(&p), 3600);
}

TEST(TurnTimeouts, AnInstallationMaximumIsAStoredLimitOfUnknownOrigin) {
  StateFolder folder;
  write_file(folder / "max-timeout", "1h");
  for (Principal p : {person(42), person(7), Principal{.user_id = std::string("alice"), .channel = "imessage"}}) {
    EXPECT_EQ(current_max_timeout(&p), 3600);
    EXPECT_EQ(max_timeout_origin(&p), "legacy_unknown");
    EXPECT_EQ(max_timeout_policy_text(&p), "1h (3600s); stored limit, unknown origin (kept finite)");
  }
  write_file(folder / "max-timeout", "120");
  EXPECT_EQ(max_timeout_policy_text(nullptr), "2m (120s); stored limit, unknown origin (kept finite)");
}

TEST(TurnTimeouts, WritersStoreTheBareNumberWithoutARangeTest) {
  StateFolder folder;
  write_max_timeout(90);
  EXPECT_EQ(platform::files::read_file(folder / "max-timeout"), "90");
  Principal p = person();
  write_idle_timeout(10, &p);
  EXPECT_EQ(platform::files::read_file(user_dir(folder) / "idle-timeout"), "10");
  EXPECT_EQ(read_idle_timeout(&p), std::nullopt);
  EXPECT_EQ(current_idle_timeout(&p), 10800);
}

TEST(TurnTimeouts, AFailedWriteRaisesAndKeepsTheOldValue) {
  StateFolder folder;
  write_file(folder / "max-timeout", "600");
  {
    ScopedAtomicWriteFault fault(folder / "max-timeout");
    EXPECT_THROW(write_max_timeout(1200), OSError);
    // Reading is not affected by the failed write.
    EXPECT_EQ(read_max_timeout(), 600);
  }
  EXPECT_EQ(platform::files::read_file(folder / "max-timeout"), "600");
}

// --- With the bot settings store in force ------------------------------------------

class TurnTimeoutsInStore : public bot_settings::resolution_testing::SettingsWorld, public ::testing::Test {};

TEST_F(TurnTimeoutsInStore, TheStoreDecidesAndNoFileIsReadOrWritten) {
  bot();
  observe();
  put_settings(record(111, {{"users", {{"42", {{"timeout.idle-seconds", 1800}}}}}}));
  write_file(state / "profiles/default/users/42/idle-timeout", "5m");
  write_file(state / "idle-timeout", "7m");
  write_file(state / "max-timeout", "1h");
  Principal p = person();
  EXPECT_EQ(read_idle_timeout(&p), 1800);
  // Nothing chosen: the store's own installation layer answers.
  EXPECT_EQ(read_max_timeout(&p), 3600);
  EXPECT_EQ(max_timeout_origin(&p), bot_settings::max_timeout_origin("default", "42"));

  write_max_timeout(7200, &p);
  EXPECT_EQ(read_max_timeout(&p), 7200);
  EXPECT_EQ(stored()["users"]["42"]["timeout.max-seconds"], 7200);
  EXPECT_FALSE(fs::exists(state / "profiles/default/users/42/max-timeout"));
  EXPECT_EQ(platform::files::read_file(state / "max-timeout"), "1h");
}

TEST_F(TurnTimeoutsInStore, WithoutAPrincipalTheStoreIsNeverAsked) {
  bot();
  observe();
  put_settings(record(111));
  write_max_timeout(90);
  EXPECT_EQ(platform::files::read_file(state / "max-timeout"), "90");
  EXPECT_EQ(read_max_timeout(), 90);
  EXPECT_EQ(stored()["defaults"], nlohmann::ordered_json::object());
}

TEST_F(TurnTimeoutsInStore, AStoreErrorReachesTheReader) {
  bot();
  observe();
  testing_support::write_file(settings_file(), "{not json");
  write_file(state / "max-timeout", "1h");
  Principal p = person();
  EXPECT_THROW(read_max_timeout(&p), bot_settings::SettingsError);
  EXPECT_THROW(resolved_timeouts(&p), bot_settings::SettingsError);
}

}  // namespace
}  // namespace vardeko::state
