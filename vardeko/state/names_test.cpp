#include "vardeko/state/names.hpp"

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
#include "vardeko/state/store.hpp"

namespace vardeko::state {
namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using settings_testing::DaemonStandIn;
using settings_testing::observation;
using settings_testing::StateFolder;
using settings_testing::write_observation;
using testing_support::write_file;

// A bot settings store that keeps "name" per profile in memory and takes the
// writes it is told to take.
struct NameStore {
  bool takes_writes = false;
  bool refuses = false;
  std::vector<std::pair<std::string, std::string>> names{};  // profile, name
  std::vector<std::string> writes{};
};

NameStore& store() {
  static NameStore s;
  return s;
}

StoreActivity store_active(std::string_view) {
  return store().takes_writes ? StoreActivity::active : StoreActivity::inactive;
}

std::optional<nlohmann::json> store_value(std::string_view profile, std::string_view key, std::string_view) {
  if (key != "name") return std::nullopt;
  for (const auto& [p, name] : store().names) {
    if (p == profile) return nlohmann::json(name);
  }
  return std::nullopt;
}

bool store_write(std::string_view profile, std::string_view key, const nlohmann::json& value) {
  store().writes.push_back(std::string(profile) + "|" + std::string(key) + "|" + value.get<std::string>());
  if (store().refuses) throw bot_settings::SettingsError("invalid_value", "Choose a shorter name.");
  if (!store().takes_writes) return false;
  store().names.emplace_back(std::string(profile), value.get<std::string>());
  return true;
}

class ScopedNameStore {
 public:
  explicit ScopedNameStore(NameStore setup) {
    store() = std::move(setup);
    previous_ = install_catalog_store({.active = store_active, .value = store_value, .write = store_write});
  }
  ~ScopedNameStore() {
    install_catalog_store(previous_);
    store() = {};
  }

 private:
  CatalogStore previous_;
};

struct NameFolder : StateFolder {
  fs::path name_file() const { return state / "assistant-name"; }
  std::optional<std::string> saved() const { return platform::files::read_file_if_exists(name_file()); }
};

void expect_refused(const std::string& name, const std::string& code, const std::string& message) {
  try {
    write_assistant_name(name);
    ADD_FAILURE() << "expected a refusal of " << name;
  } catch (const bot_settings::SettingsError& e) {
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.message(), message);
  }
}

TEST(WriteAssistantName, StoresTheCleanedNameInTheFile) {
  NameFolder s;
  const std::pair<std::string, std::string> cases[] = {
      {"Nova", "Nova"},
      {"  Nova \n\t Prime  ", "Nova Prime"},
      {"", "Assistant"},
      {"   ", "Assistant"},
      {"Bell\x07", "Bell"},
      {"An assistant name that is far longer than forty characters", "An assistant name that is far longer tha"},
      {"Zo\xC3\xAB", "Zo\xC3\xAB"},
  };
  for (const auto& [name, expected] : cases) {
    write_assistant_name(name);
    EXPECT_EQ(s.saved(), expected) << name;
    EXPECT_EQ(read_assistant_name(), expected) << name;
  }
  EXPECT_FALSE(fs::exists(s.state / "assistant-name.tmp"));
}

TEST(WriteAssistantName, TheFileServesEveryProfileAndPrincipal) {
  NameFolder s;
  Principal side{.user_id = 7LL, .profile = "side"};
  write_assistant_name("First", "work");
  EXPECT_EQ(s.saved(), "First");
  write_assistant_name("Second", std::nullopt, &side);
  EXPECT_EQ(s.saved(), "Second");
  EXPECT_FALSE(fs::exists(s.state / "profiles")) << "the file's place does not depend on the profile";
}

TEST(WriteAssistantName, APinInTheEnvironmentRefusesEveryName) {
  NameFolder s;
  write_file(s.name_file(), "Before");
  s.env.set("VARDEKO_ASSISTANT_NAME", "Pinned");
  ScopedNameStore names({.takes_writes = true});
  for (std::string name : {"Other", "Pinned", ""}) {
    expect_refused(name, "invalid_request", "name is pinned by VARDEKO_ASSISTANT_NAME");
  }
  EXPECT_EQ(s.saved(), "Before");
  EXPECT_TRUE(store().writes.empty()) << "the store is not offered a pinned name";
}

TEST(WriteAssistantName, ThePinOfTheRunningDaemonRefusesTheName) {
  NameFolder s;
  DaemonStandIn daemon(s.lock_file());
  ASSERT_TRUE(daemon.ready());
  write_observation(s, observation(daemon.pid(), "Daemon Pin"));
  expect_refused("Nova", "invalid_request", "name is pinned by VARDEKO_ASSISTANT_NAME");
  EXPECT_EQ(s.saved(), std::nullopt);
  // The same daemon without a pin lets the file be written.
  write_observation(s, observation(daemon.pid()));
  write_assistant_name("Nova");
  EXPECT_EQ(s.saved(), "Nova");
}

TEST(WriteAssistantName, TheStoreTakesTheNameAndTheFileIsLeftAlone) {
  NameFolder s;
  write_file(s.name_file(), "FileName");
  ScopedNameStore names({.takes_writes = true});
  write_assistant_name("  Store \n Name ");
  const std::vector<std::string> expected{"default|name|Store Name"};
  EXPECT_EQ(store().writes, expected);
  EXPECT_EQ(s.saved(), "FileName");
  EXPECT_EQ(read_assistant_name(), "Store Name");
  EXPECT_EQ(read_assistant_name("work"), "FileName") << "the store holds no name for that profile";
}

TEST(WriteAssistantName, TheChosenProfile) {
  NameFolder s;
  Principal side{.user_id = 7LL, .profile = "side"};
  struct Case {
    std::optional<std::string_view> profile;
    const Principal* principal;
    std::string chosen;
  };
  const Case cases[] = {
      {std::nullopt, nullptr, "default"}, {"", nullptr, "default"},  {"work", nullptr, "work"},
      {std::nullopt, &side, "side"},      {"", &side, "side"},       {"work", &side, "work"},
  };
  for (const auto& c : cases) {
    ScopedNameStore names({.takes_writes = true});
    write_assistant_name("Nova", c.profile, c.principal);
    const std::vector<std::string> expected{c.chosen + "|name|Nova"};
    EXPECT_EQ(store().writes, expected) << c.chosen;
  }
  EXPECT_FALSE(fs::exists(s.name_file()));
}

TEST(WriteAssistantName, AStoreThatDeclinesLeavesTheNameToTheFile) {
  NameFolder s;
  ScopedNameStore names({.takes_writes = false});
  write_assistant_name("Nova", "work");
  const std::vector<std::string> expected{"work|name|Nova"};
  EXPECT_EQ(store().writes, expected);
  EXPECT_EQ(s.saved(), "Nova");
}

TEST(WriteAssistantName, RefusalsOfTheStoreReachTheCallerAndNothingIsWritten) {
  NameFolder s;
  write_file(s.name_file(), "Before");
  ScopedNameStore names({.refuses = true});
  expect_refused("Nova", "invalid_value", "Choose a shorter name.");
  EXPECT_EQ(s.saved(), "Before");
}

TEST(WriteAssistantName, ARunningDaemonThatWouldNotSeeTheFileRefusesIt) {
  NameFolder s;
  write_file(s.name_file(), "Before");
  DaemonStandIn daemon(s.lock_file());
  ASSERT_TRUE(daemon.ready());
  expect_refused("Nova", "unsupported", "Update or restart the bridge before changing bot settings.");
  write_observation(s, observation(daemon.pid() + 1));
  expect_refused("Nova", "unsupported", "Update or restart the bridge before changing bot settings.");
  EXPECT_EQ(s.saved(), "Before");
  write_observation(s, observation(daemon.pid()));
  write_assistant_name("Nova");
  EXPECT_EQ(s.saved(), "Nova");
  {
    // A store that takes the name needs no check of the daemon.
    write_observation(s, observation(daemon.pid() + 1));
    ScopedNameStore names({.takes_writes = true});
    EXPECT_NO_THROW(write_assistant_name("Stored"));
  }
  daemon.release();
  write_assistant_name("After");
  EXPECT_EQ(s.saved(), "After") << "the daemon has stopped";
}

TEST(WriteAssistantName, AFailedWriteKeepsWhatWasThere) {
  NameFolder s;
  fs::create_directories(s.name_file());
  EXPECT_THROW(write_assistant_name("Nova"), platform::files::FileError);
  EXPECT_TRUE(fs::is_directory(s.name_file()));
}

}  // namespace
}  // namespace vardeko::state
