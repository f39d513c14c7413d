#include "vardeko/state/migration.hpp"


#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/state/sessions.hpp"

namespace vardeko::state {
namespace {
namespace fs = std::filesystem;
using testing_support::write_file;

// The older layout's setting files, in the order they are carried over.
const std::vector<std::string>& setting_names() {
  static const std::vector<std::string> names{
      "active.json",    "harness",     "effort",       "codex-effort",      "model",      "codex-model",
      "opencode-effort", "opencode-model", "orv-effort", "orv-model",        "orv-provider", "opencode-provider",
      "grok-effort",    "grok-model",  "stream",       "idle-timeout",      "max-timeout", "ack"};
  return names;
}

struct MigrationFolder : testing_support::StateFolder {
  MigrationFolder() : testing_support::StateFolder("migration") {}
  Principal owner{.user_id = 42LL};
  Principal next_owner{.user_id = 77LL};

  fs::path user_dir(long long id) const { return state / "profiles" / "default" / "users" / std::to_string(id); }
  fs::path owner_dir() const { return user_dir(42); }
  fs::path marker() const { return state / "legacy-migrated"; }
  void older(const std::string& name, const std::string& text) const { write_file(state / name, text); }
};

std::string read(const fs::path& p) { return platform::files::read_file(p); }

// Every file under `root` with its content.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = read(entry.path());
  }
  return files;
}

TEST(MigrateLegacy, OnlyForTelegramPrincipals) {
  MigrationFolder s;
  s.older("model", "opus");
  s.older("session.json", R"({"sessions": {"claude:home": "s1"}})");
  auto before = tree(s.state);
  Principal other{.user_id = std::string("alice"), .channel = "imessage"};
  try {
    migrate_legacy_to_principal(other);
    FAIL() << "expected a refusal";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Legacy state migration is Telegram-only");
  }
  EXPECT_EQ(tree(s.state), before);
}

TEST(MigrateLegacy, NothingOlderMeansNothingWritten) {
  MigrationFolder s;
  migrate_legacy_to_principal(s.owner);
  EXPECT_FALSE(fs::exists(s.state)) << "not even the state folder";
  fs::create_directories(s.state);
  migrate_legacy_to_principal(s.owner);
  EXPECT_TRUE(tree(s.state).empty());
  EXPECT_TRUE(fs::is_empty(s.state));
}

TEST(MigrateLegacy, SessionsGainTheDefaultThreadOnOneLine) {
  MigrationFolder s;
  s.older("session.json",
          R"({"sessions": {"claude:home": "s1", "codex:lab:t2": "s2", "a:b:c:d": "dropped", "claude:x:y": "s3",)"
          R"( "solo": "s4", "orv:n": "s\u00e9", "claude:home:default": "s1b", "bad": 5}})");
  std::string older_text = read(s.state / "session.json");
  migrate_legacy_to_principal(s.owner);
  EXPECT_EQ(read(s.owner_dir() / "session.json"),
            R"({"sessions": {"claude:home:default": "s1b", "codex:lab:t2": "s2", "claude:x:y": "s3", )"
            R"("claude:solo:default": "s4", "orv:n:default": "s\u00e9"}})");
  EXPECT_EQ(read(s.state / "session.json"), older_text) << "the older file is never changed";
  EXPECT_EQ(read_session_id("home", "claude", {.principal = &s.owner}), "s1b");
}

TEST(MigrateLegacy, TheOldestSingleSessionForm) {
  MigrationFolder s;
  s.older("session.json", R"({"session_id": "only"})");
  migrate_legacy_to_principal(s.owner);
  EXPECT_EQ(read(s.owner_dir() / "session.json"), R"({"sessions": {"claude:home:default": "only"}})");
}

TEST(MigrateLegacy, SessionsTheOwnerHasAreNeverMergedInto) {
  MigrationFolder s;
  s.older("session.json", R"({"sessions": {"claude:home": "old", "codex:lab": "more"}})");
  write_file(s.owner_dir() / "session.json", R"({"sessions": {"claude:home:default": "mine"}})");
  migrate_legacy_to_principal(s.owner);
  EXPECT_EQ(read(s.owner_dir() / "session.json"), R"({"sessions": {"claude:home:default": "mine"}})");
}

TEST(MigrateLegacy, NoSessionFileWhenNoKeyCanBeCarried) {
  MigrationFolder s;
  for (std::string text : {R"({"sessions": {"a:b:c:d": "x", "e:f:g:h:i": "y"}})", "not json", "{}"}) {
    fs::remove_all(s.state);
    s.older("session.json", text);
    s.older("stream", "full");
    migrate_legacy_to_principal(s.owner);
    EXPECT_FALSE(fs::exists(s.owner_dir() / "session.json")) << text;
    EXPECT_EQ(read(s.owner_dir() / "stream"), "full") << text;
  }
}

TEST(MigrateLegacy, EverySettingFileIsCopiedWhereTheOwnerHasNone) {
  MigrationFolder s;
  for (const auto& name : setting_names()) s.older(name, "older " + name + "\n");
  write_file(s.owner_dir() / "model", "mine");
  s.older("unrelated", "stays");
  migrate_legacy_to_principal(s.owner);
  for (const auto& name : setting_names()) {
    std::string expected = name == "model" ? "mine" : "older " + name + "\n";
    EXPECT_EQ(read(s.owner_dir() / name), expected) << name;
    EXPECT_EQ(read(s.state / name), "older " + name + "\n") << "older files stay as they were: " << name;
  }
  EXPECT_FALSE(fs::exists(s.owner_dir() / "unrelated"));
  EXPECT_FALSE(fs::exists(s.owner_dir() / "session.json"));
}

TEST(MigrateLegacy, ASecondCallChangesNothing) {
  MigrationFolder s;
  s.older("session.json", R"({"sessions": {"claude:home": "s1"}})");
  s.older("codex-model", "gpt");
  migrate_legacy_to_principal(s.owner);
  auto after_first = tree(s.state);
  migrate_legacy_to_principal(s.owner);
  EXPECT_EQ(tree(s.state), after_first);
  // Not even a copy the owner has since removed comes back.
  fs::remove(s.owner_dir() / "codex-model");
  migrate_legacy_to_principal(s.owner);
  EXPECT_FALSE(fs::exists(s.owner_dir() / "codex-model"));
}

TEST(MigrateLegacy, ANewOwnerIsNotHandedTheFirstOwnersSessions) {
  MigrationFolder s;
  s.older("session.json", R"({"sessions": {"claude:home": "private-session"}})");
  s.older("active.json", R"({"active": "lab"})");
  migrate_legacy_to_principal(s.owner);
  EXPECT_TRUE(fs::exists(s.owner_dir() / "session.json"));
  EXPECT_TRUE(fs::exists(s.marker()));

  migrate_legacy_to_principal(s.next_owner);
  EXPECT_FALSE(fs::exists(s.user_dir(77))) << "the next owner starts with nothing of the older layout";
  EXPECT_EQ(read_session_id("home", "claude", {.principal = &s.next_owner}), std::nullopt);
}

TEST(MigrateLegacy, ReadAndWriteFailuresOfASettingSkipOnlyThatFile) {
  MigrationFolder s;
  s.older("harness", "codex");
  fs::create_directories(s.state / "effort");  // exists but cannot be read as a file
  s.older("model", "opus");
  ScopedAtomicWriteFault fault(s.owner_dir() / "model");  // its copy cannot be written
  s.older("ack", "on");
  migrate_legacy_to_principal(s.owner);
  EXPECT_EQ(read(s.owner_dir() / "harness"), "codex");
  EXPECT_FALSE(fs::exists(s.owner_dir() / "effort"));
  EXPECT_FALSE(fs::exists(s.owner_dir() / "model"));
  EXPECT_EQ(read(s.owner_dir() / "ack"), "on");
}

TEST(MigrateLegacy, AnOlderFileThatIsNotUtf8EndsTheMigration) {
  MigrationFolder s;
  s.older("session.json", R"({"sessions": {"claude:home": "s1"}})");
  s.older("harness", "codex");
  s.older("effort", "hi\xFFgh");
  s.older("model", "opus");
  EXPECT_THROW(migrate_legacy_to_principal(s.owner), DecodeError);
  EXPECT_TRUE(fs::exists(s.owner_dir() / "session.json"));
  EXPECT_EQ(read(s.owner_dir() / "harness"), "codex");
  EXPECT_FALSE(fs::exists(s.owner_dir() / "effort"));
  EXPECT_FALSE(fs::exists(s.owner_dir() / "model"));
  EXPECT_FALSE(fs::exists(s.marker())) << "an unfinished migration may be tried again";
  // Once the file is mended the rest is carried over.
  s.older("effort", "high");
  migrate_legacy_to_principal(s.owner);
  EXPECT_EQ(read(s.owner_dir() / "effort"), "high");
  EXPECT_EQ(read(s.owner_dir() / "model"), "opus");
  EXPECT_TRUE(fs::exists(s.marker()));
}

TEST(MigrateLegacy, AFailedSessionWriteReachesTheCaller) {
  MigrationFolder s;
  s.older("session.json", R"({"sessions": {"claude:home": "s1"}})");
  s.older("stream", "full");
  ScopedAtomicWriteFault fault(s.owner_dir() / "session.json");
  EXPECT_THROW(migrate_legacy_to_principal(s.owner), platform::files::FileError);
  EXPECT_FALSE(fs::exists(s.owner_dir() / "session.json"));
  EXPECT_FALSE(fs::exists(s.marker()));
}

TEST(MigrateLegacy, TheSessionCopyWaitsForTheOwnersSessionTransaction) {
  MigrationFolder s;
  s.older("session.json", R"({"sessions": {"claude:home": "s1"}})");
  fs::path lock_file = _session_lock_file(&s.owner);
  testing_support::LockHolder holder(lock_file);
  ASSERT_TRUE(holder.locked());
  std::thread migration([&] { migrate_legacy_to_principal(s.owner); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(s.owner_dir() / "session.json")) << "written while another process held the lock";
  holder.release();
  migration.join();
  EXPECT_EQ(read(s.owner_dir() / "session.json"), R"({"sessions": {"claude:home:default": "s1"}})");
}

}  // namespace
}  // namespace vardeko::state
