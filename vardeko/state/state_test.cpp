#include "vardeko/state/state.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/files.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/state/store_test_support.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::state {
namespace {
namespace fs = std::filesystem;
using testing_support::write_file;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A private state folder for each test.
class StateTest : public ::testing::Test {
 protected:
  fs::path state_dir() const { return folder_.state; }

  testing_support::StateFolder folder_{"state"};
};

// --- _atomic_write -------------------------------------------------------------

TEST_F(StateTest, AtomicWriteMakesThePrivateStateFolderAndParents) {
  fs::path target = state_dir() / "channels" / "imessage" / "offset";
  _atomic_write(target, "42");
  EXPECT_EQ(platform::files::read_file(target), "42");
  EXPECT_EQ(mode_of(state_dir()), 0700u);
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

TEST_F(StateTest, AtomicWriteTightensAnExistingStateFolder) {
  fs::create_directories(state_dir());
  fs::permissions(state_dir(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read,
                  fs::perm_options::replace);
  _atomic_write(state_dir() / "x", "1");
  EXPECT_EQ(mode_of(state_dir()), 0700u);
}

TEST_F(StateTest, AtomicWriteReplacesWholeAndKeepsLineEnds) {
  fs::path target = state_dir() / "assistant-name";
  _atomic_write(target, "a much longer first content\n");
  _atomic_write(target, "b\r\nc");
  EXPECT_EQ(platform::files::read_file(target), "b\r\nc");
  _atomic_write(target, "");
  EXPECT_EQ(platform::files::read_file(target), "");
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(StateTest, AtomicWriteUsesATemporaryFileOfItsOwnAndLeavesNoneBehind) {
  fs::path target = state_dir() / "name";
  // Leftovers of older writes (a crash between write and rename) are not in the way.
  write_file(state_dir() / "name.tmp", "stale leftover that is longer than the text");
  fs::create_directories(state_dir() / "name.tmp.x");
  _atomic_write(target, "fresh");
  EXPECT_EQ(platform::files::read_file(target), "fresh");
  EXPECT_EQ(names_in(state_dir()), (std::vector<std::string>{"name", "name.tmp", "name.tmp.x"}));
  {
    ScopedAtomicWriteFault fault(target);
    EXPECT_THROW(_atomic_write(target, "newer"), OSError);
  }
  EXPECT_EQ(platform::files::read_file(target), "fresh");
  EXPECT_EQ(names_in(state_dir()), (std::vector<std::string>{"name", "name.tmp", "name.tmp.x"}))
      << "a failed write removes its own temporary file";
}

TEST_F(StateTest, ConcurrentWritersOfOneFileNeverTearIt) {
  // With one shared temporary name, a second writer could truncate the first
  // one's file just before it is renamed into place.
  fs::path target = state_dir() / "shared.json";
  const std::string a(200000, 'a'), b(300000, 'b');
  _atomic_write(target, a);
  std::atomic<bool> torn{false}, stop{false};
  std::thread reader([&] {
    while (!stop) {
      std::string now = platform::files::read_file(target);
      if (now != a && now != b) torn = true;
    }
  });
  std::thread first([&] {
    for (int i = 0; i < 100; ++i) _atomic_write(target, a);
  });
  std::thread second([&] {
    for (int i = 0; i < 100; ++i) _atomic_write(target, b);
  });
  first.join();
  second.join();
  stop = true;
  reader.join();
  EXPECT_FALSE(torn);
  std::string last = platform::files::read_file(target);
  EXPECT_TRUE(last == a || last == b);
  EXPECT_EQ(names_in(state_dir()).size(), 1u) << "no temporary file is left";
}

TEST_F(StateTest, AtomicWriteRefusesTextThatIsNotUtf8) {
  fs::path target = state_dir() / "name";
  _atomic_write(target, "good");
  for (std::string bad : {"\xFF", "ab\xC3", "\xED\xA0\x80" /* a surrogate */, "\xC0\xAF" /* overlong */}) {
    EXPECT_THROW(_atomic_write(target, bad), platform::files::FileError) << bad.size();
    EXPECT_EQ(platform::files::read_file(target), "good");
  }
  EXPECT_FALSE(fs::exists(state_dir() / "name.tmp"));
}

TEST_F(StateTest, AtomicWriteReportsFailures) {
  // A plain file where a parent folder should be.
  write_file(state_dir() / "blocker", "x");
  EXPECT_THROW(_atomic_write(state_dir() / "blocker" / "child", "y"), std::exception);
}

// --- The bot settings store seam ------------------------------------------------

using testing_store::fake;
using testing_store::fake_active;
using testing_store::ScopedFakeStore;

TEST_F(StateTest, NoStoreInstalledMeansNoStoreInForce) {
  EXPECT_FALSE(catalog_store_active());
  EXPECT_FALSE(catalog_store_active("work"));
}

TEST_F(StateTest, CatalogStoreActiveAsksTheStoreForTheProfile) {
  const std::pair<StoreActivity, bool> cases[] = {
      {StoreActivity::inactive, false}, {StoreActivity::active, true}, {StoreActivity::unreadable, true}};
  for (const auto& [activity, expected] : cases) {
    ScopedFakeStore store({.activity = activity});
    EXPECT_EQ(catalog_store_active("work"), expected);
    EXPECT_EQ(catalog_store_active(), expected);
    EXPECT_EQ(catalog_store_active(""), expected);
    const std::vector<std::string> asked{"active:work", "active:default", "active:default"};
    EXPECT_EQ(fake().asked, asked);
  }
  EXPECT_FALSE(catalog_store_active("work")) << "the fake is removed again";
}

TEST_F(StateTest, InstallReturnsThePreviousStore) {
  CatalogStore before = install_catalog_store({.active = fake_active});
  EXPECT_EQ(before.active, nullptr);
  CatalogStore replaced = install_catalog_store(before);
  EXPECT_EQ(replaced.active, &fake_active);
  EXPECT_EQ(replaced.value, nullptr);
}

// --- read_assistant_name --------------------------------------------------------

TEST_F(StateTest, SavedNameFromTheFileWhenTheStoreDoesNotServe) {
  fs::path file = state_dir() / "assistant-name";
  EXPECT_EQ(read_assistant_name(), std::nullopt) << "nothing saved anywhere";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Nova", "Nova"},
      {"Nova\n", "Nova"},
      {"  A very long assistant name\nwith a line break\x01 and more words",
       "A very long assistant name with a line b"},
      {" \n\t ", std::nullopt},
      {"\x01", "Assistant"},
      {"Bad\xFFUtf8", std::nullopt},
  };
  for (const auto& [content, expected] : cases) {
    write_file(file, content);
    EXPECT_EQ(read_assistant_name(), expected) << content;
    EXPECT_EQ(read_assistant_name("work"), expected) << "the file serves every profile";
  }
  fs::remove(file);
  fs::create_directories(file);
  EXPECT_EQ(read_assistant_name(), std::nullopt) << "an unreadable file";
}

TEST_F(StateTest, SavedNameFromTheStoreWhenItServes) {
  write_file(state_dir() / "assistant-name", "FromFile");
  const std::pair<nlohmann::json, std::optional<std::string>> cases[] = {
      {"  Store\nBot ", "Store Bot"}, {"\x02", "Assistant"}, {"   ", std::nullopt},
      {nullptr, std::nullopt},        {42, std::nullopt},    {true, std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    ScopedFakeStore store({.activity = StoreActivity::active, .name = value});
    EXPECT_EQ(read_assistant_name("work"), expected) << value.dump();
    const std::vector<std::string> asked{"active:work", "name:work"};
    EXPECT_EQ(fake().asked, asked);
  }
  {
    // Not served: the file.
    ScopedFakeStore store({.activity = StoreActivity::active, .name = std::nullopt});
    EXPECT_EQ(read_assistant_name("work"), "FromFile");
  }
  {
    ScopedFakeStore store({.activity = StoreActivity::active, .name = nlohmann::json("Def")});
    EXPECT_EQ(read_assistant_name(), "Def");
    EXPECT_EQ(read_assistant_name(""), "Def");
    const std::vector<std::string> asked{"active:default", "name:default", "active:default", "name:default"};
    EXPECT_EQ(fake().asked, asked);
  }
  {
    // A store not in force for the profile is not asked for the name.
    ScopedFakeStore store({.activity = StoreActivity::inactive, .name = nlohmann::json("Def")});
    EXPECT_EQ(read_assistant_name(), "FromFile");
    const std::vector<std::string> asked{"active:default"};
    EXPECT_EQ(fake().asked, asked);
  }
}

TEST_F(StateTest, StoreErrorsReachTheCaller) {
  write_file(state_dir() / "assistant-name", "FromFile");
  ScopedFakeStore store({.activity = StoreActivity::unreadable, .fail = true});
  EXPECT_THROW(read_assistant_name("work"), std::runtime_error);
}

}  // namespace
}  // namespace vardeko::state
