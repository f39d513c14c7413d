#include "vardeko/state/store.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "testing/support.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/bot_settings/test_support.hpp"

namespace vardeko::state {
namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using settings_testing::DaemonStandIn;
using settings_testing::observation;
using settings_testing::StateFolder;
using settings_testing::write_observation;

// --- _write_catalog ----------------------------------------------------------------

struct WriteRecorder {
  bool takes = true;
  bool refuses = false;
  std::vector<std::string> calls{};
};

WriteRecorder& recorder() {
  static WriteRecorder r;
  return r;
}

bool recording_write(std::string_view profile, std::string_view key, const nlohmann::json& value) {
  recorder().calls.push_back(std::string(profile) + "|" + std::string(key) + "|" + value.dump());
  if (recorder().refuses) throw bot_settings::SettingsError("invalid_value", "That name is too long.");
  return recorder().takes;
}

class ScopedWriteStore {
 public:
  explicit ScopedWriteStore(WriteRecorder setup) {
    recorder() = std::move(setup);
    previous_ = install_catalog_store({.write = recording_write});
  }
  ~ScopedWriteStore() {
    install_catalog_store(previous_);
    recorder() = {};
  }

 private:
  CatalogStore previous_;
};

TEST(WriteCatalog, WithoutAStoreNothingIsTaken) {
  StateFolder s;
  EXPECT_FALSE(_write_catalog("name", "Nova"));
  EXPECT_FALSE(_write_catalog("name", "Nova", "work"));
  EXPECT_FALSE(fs::exists(s.state));
}

TEST(WriteCatalog, OffersTheChangeForTheChosenProfile) {
  StateFolder s;
  for (bool takes : {true, false}) {
    ScopedWriteStore store({.takes = takes});
    EXPECT_EQ(_write_catalog("name", "Nova"), takes);
    EXPECT_EQ(_write_catalog("name", "Nova", ""), takes);
    EXPECT_EQ(_write_catalog("voice.keep", true, "work"), takes);
    const std::vector<std::string> expected{"default|name|\"Nova\"", "default|name|\"Nova\"",
                                            "work|voice.keep|true"};
    EXPECT_EQ(recorder().calls, expected);
  }
}

TEST(WriteCatalog, RefusalsOfTheStoreReachTheCaller) {
  StateFolder s;
  ScopedWriteStore store({.refuses = true});
  try {
    _write_catalog("name", "x", "work");
    FAIL() << "expected the store's refusal";
  } catch (const bot_settings::SettingsError& e) {
    EXPECT_EQ(e.code(), "invalid_value");
    EXPECT_EQ(e.message(), "That name is too long.");
  }
}

// --- _refuse_unverified_legacy_write ---------------------------------------------------

void expect_unsupported(const char* why) {
  try {
    _refuse_unverified_legacy_write();
    ADD_FAILURE() << "expected a refusal: " << why;
  } catch (const bot_settings::SettingsError& e) {
    EXPECT_EQ(e.code(), "unsupported") << why;
    EXPECT_EQ(e.message(), "Update or restart the bridge before changing bot settings.") << why;
    EXPECT_TRUE(e.fields().empty()) << why;
  }
}

TEST(RefuseUnverifiedLegacyWrite, NoLockFileIsNoDaemonAndCreatesNothing) {
  StateFolder s;
  EXPECT_NO_THROW(_refuse_unverified_legacy_write());
  EXPECT_FALSE(fs::exists(s.lock_file()));
  EXPECT_FALSE(fs::exists(s.state));
}

TEST(RefuseUnverifiedLegacyWrite, NoDaemonRunningAllowsTheWrite) {
  StateFolder s;
  testing_support::write_file(s.lock_file(), "4242\n");
  EXPECT_NO_THROW(_refuse_unverified_legacy_write()) << "without an observation";
  write_observation(s, observation(1));
  EXPECT_NO_THROW(_refuse_unverified_legacy_write()) << "with an observation of another process";
}

TEST(RefuseUnverifiedLegacyWrite, ARunningDaemonMustHaveRecordedItsOwnObservation) {
  StateFolder s;
  DaemonStandIn daemon(s.lock_file());
  ASSERT_TRUE(daemon.ready());
  expect_unsupported("no observation");
  write_observation(s, observation(daemon.pid() + 1));
  expect_unsupported("an observation of an earlier daemon");
  ordered_json other_contract = observation(daemon.pid());
  other_contract["contract"] = "bot-settings.v0";
  write_observation(s, other_contract);
  expect_unsupported("an observation of another contract counts as none");
  ordered_json text_pid = observation(std::nullopt);
  text_pid["pid"] = std::to_string(daemon.pid());
  write_observation(s, text_pid);
  expect_unsupported("a pid written as text");

  write_observation(s, observation(daemon.pid()));
  EXPECT_NO_THROW(_refuse_unverified_legacy_write());
  EXPECT_EQ(platform::files::read_file(s.lock_file()), std::to_string(daemon.pid()) + "\n");

  // The same stale observation is fine once that daemon is gone.
  write_observation(s, observation(daemon.pid() + 1));
  daemon.release();
  EXPECT_NO_THROW(_refuse_unverified_legacy_write());
}

TEST(RefuseUnverifiedLegacyWrite, ADaemonWithoutAPidInItsLockFile) {
  StateFolder s;
  DaemonStandIn daemon(s.lock_file(), /*write_pid=*/false);
  ASSERT_TRUE(daemon.ready());
  write_observation(s, observation(std::nullopt));
  EXPECT_NO_THROW(_refuse_unverified_legacy_write()) << "none equals none";
  write_observation(s, observation(daemon.pid()));
  expect_unsupported("the lock file names no process");
}

}  // namespace
}  // namespace vardeko::state
