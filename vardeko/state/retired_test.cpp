#include "vardeko/state/retired.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::state {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing_support::error_of;
using testing_support::LockHolder;
using testing_support::TempDir;
using testing_support::write_file;

class StateRetired : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"state-retired"};
  const TempDir& tmp = folder.tmp;
  fs::path state = folder.state;
  Principal user{7LL};
  fs::path user_file = state / "profiles/default/users/7/retired.json";
  fs::path root_file = state / "retired.json";

  std::vector<std::string> ids(const Principal* principal) {
    std::vector<std::string> out;
    for (const auto& record : _tombstone_rows(principal)) out.push_back(record["id"].get<std::string>());
    return out;
  }
  // A file of `count` records with the ids "s0", "s1", ...
  void write_records(const fs::path& path, int count) {
    ordered_json retired = ordered_json::array();
    for (int i = 0; i < count; ++i) {
      retired.push_back({{"id", "s" + std::to_string(i)}, {"harness", "claude"}, {"cwd", ""}, {"at", 1000 + i}});
    }
    write_file(path, ordered_json{{"retired", retired}}.dump());
  }
};

std::string read(const fs::path& path) { return platform::files::read_file(path); }

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(StateRetired, PlaceOfTheFile) {
  Principal root_user{7LL};
  root_user.root_files = true;
  EXPECT_EQ(_retired_file(), root_file);
  EXPECT_EQ(_retired_file(&root_user), root_file);
  EXPECT_EQ(_retired_file(&user), user_file);
  EXPECT_FALSE(fs::exists(state));

  add_tombstone(&root_user, "r", "claude", std::nullopt);
  EXPECT_EQ(ids(nullptr), std::vector<std::string>{"r"}) << "the root layout and no principal share one list";
}

TEST_F(StateRetired, NoFileMeansNoTombstones) {
  EXPECT_TRUE(_tombstone_rows(&user).empty());
  EXPECT_TRUE(list_tombstones(&user).empty());
  EXPECT_FALSE(fs::exists(user_file));
}

TEST_F(StateRetired, AnEmptyIdDoesNothingAtAll) {
  add_tombstone(&user, "", "claude", "/w");
  add_tombstone(&user, std::nullopt, "claude", "/w");
  EXPECT_FALSE(fs::exists(state));

  // Not even the transaction is entered: another process holding the lock
  // does not hold the call up.
  LockHolder holder(_session_lock_file(&user));
  EXPECT_TRUE(holder.locked());
  auto start = std::chrono::steady_clock::now();
  add_tombstone(&user, "", "claude", "/w");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(fs::exists(user_file));
  holder.release();
}

TEST_F(StateRetired, TheFirstTombstoneCreatesTheFileInItsFixedForm) {
  double before = now_seconds();
  add_tombstone(&user, "sess-1", "codex", "/work/caf\xC3\xA9");
  double after = now_seconds();
  std::string text = read(user_file);
  const std::string prefix = R"({"retired": [{"id": "sess-1", "harness": "codex", "cwd": "/work/caf\u00e9", "at": )";
  ASSERT_EQ(text.substr(0, prefix.size()), prefix) << text;
  EXPECT_EQ(text.substr(text.size() - 3), "}]}") << "one line, no final newline";
  EXPECT_EQ(text.find('\n'), std::string::npos);
  double at = std::stod(text.substr(prefix.size()));
  EXPECT_GE(at, before - 0.001);
  EXPECT_LE(at, after + 0.001);
  EXPECT_NE(text.substr(prefix.size()).find('.'), std::string::npos) << "seconds with a fraction";

  auto rows = list_tombstones(&user);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["cwd"], "/work/caf\xC3\xA9");
}

TEST_F(StateRetired, AMissingFolderIsStoredAsEmptyText) {
  add_tombstone(&user, "a", "claude", std::nullopt);
  add_tombstone(&user, "b", "claude", "");
  auto rows = _tombstone_rows(&user);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["cwd"], "");
  EXPECT_EQ(rows[1]["cwd"], "");
}

TEST_F(StateRetired, ReAddingAnIdMovesItToTheEndWithFreshValues) {
  write_file(user_file, R"({"retired": [{"id": "a", "harness": "claude", "cwd": "/old", "at": 5},)"
                        R"( {"id": "b", "harness": "codex", "cwd": "", "at": 6, "extra": {"k": [1]}},)"
                        R"( {"id": "a", "harness": "orv", "cwd": "", "at": 7}]})");
  add_tombstone(&user, "a", "grok", "/new");
  auto rows = _tombstone_rows(&user);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].dump(), R"({"id":"b","harness":"codex","cwd":"","at":6,"extra":{"k":[1]}})")
      << "an unknown member survives in place";
  EXPECT_EQ(rows[1]["id"], "a");
  EXPECT_EQ(rows[1]["harness"], "grok");
  EXPECT_EQ(rows[1]["cwd"], "/new");
  EXPECT_GT(rows[1]["at"].get<double>(), 1e9);
  const std::string kept = R"({"retired": [{"id": "b", "harness": "codex", "cwd": "", "at": 6, "extra": {"k": [1]}}, )";
  EXPECT_EQ(read(user_file).rfind(kept, 0), 0u) << read(user_file);
}

TEST_F(StateRetired, TheCapDropsTheOldestOnAdditionOnly) {
  write_records(user_file, 200);
  add_tombstone(&user, "new", "claude", std::nullopt);
  auto after = ids(&user);
  ASSERT_EQ(after.size(), TOMBSTONE_CAP);
  EXPECT_EQ(after.front(), "s1");
  EXPECT_EQ(after.back(), "new");

  write_records(user_file, 250);
  drop_tombstone(&user, "s100");
  EXPECT_EQ(ids(&user).size(), 249u) << "dropping does not apply the cap";
  add_tombstone(&user, "new", "claude", std::nullopt);
  after = ids(&user);
  ASSERT_EQ(after.size(), 200u);
  EXPECT_EQ(after.front(), "s50") << "the last 199 of the 249 records, then the new one";
  EXPECT_EQ(std::count(after.begin(), after.end(), "s100"), 0);
  EXPECT_EQ(after[198], "s249");
  EXPECT_EQ(after.back(), "new");
}

TEST_F(StateRetired, DropRemovesEveryRecordOfTheIdAndAlwaysWrites) {
  write_file(user_file, R"({"retired": [{"id": "a", "at": 1}, {"id": "b", "at": 2}, {"id": "a", "at": 3}], "x": 1})");
  drop_tombstone(&user, "a");
  EXPECT_EQ(read(user_file), R"({"retired": [{"id": "b", "at": 2}]})") << "other top-level members are not kept";
  drop_tombstone(&user, "zzz");
  EXPECT_EQ(read(user_file), R"({"retired": [{"id": "b", "at": 2}]})");

  Principal other{8LL};
  drop_tombstone(&other, "a");
  EXPECT_EQ(read(state / "profiles/default/users/8/retired.json"), R"({"retired": []})");
}

TEST_F(StateRetired, RecordsWithoutATextIdAreLeftOutAndDisappearOnTheNextWrite) {
  const std::string text = R"({"retired": [3, {"harness": "claude"}, {"id": 7}, "s", {"id": "ok", "at": 1.5}]})";
  write_file(user_file, text);
  EXPECT_EQ(ids(&user), std::vector<std::string>{"ok"});
  EXPECT_EQ(list_tombstones(&user).size(), 1u);
  drop_tombstone(&user, "none-such");
  EXPECT_EQ(read(user_file), R"({"retired": [{"id": "ok", "at": 1.5}]})");
}

TEST_F(StateRetired, AnUnreadableListIsNeverOverwritten) {
  const std::vector<std::string> damaged{"[]", "{}", R"({"retired": {}})", R"({"retired": null})", "\"x\"", "null",
                                         "{not json", "", "{\"retired\": [{\"id\": \"\xFF\"}]}"};
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    write_file(user_file, text);
    EXPECT_EQ(error_of([this] { _tombstone_rows(&user); }), "unreadable retired list");
    EXPECT_THROW(_tombstone_rows(&user), OSError);
    EXPECT_TRUE(list_tombstones(&user).empty());
    EXPECT_EQ(error_of([this] { add_tombstone(&user, "new", "claude", "/w"); }), "unreadable retired list");
    EXPECT_EQ(error_of([this] { drop_tombstone(&user, "new"); }), "unreadable retired list");
    EXPECT_EQ(read(user_file), text);
  }
  fs::remove(user_file);
  fs::create_directories(user_file);
  EXPECT_EQ(error_of([this] { _tombstone_rows(&user); }), "unreadable retired list") << "a folder in its place";
  EXPECT_TRUE(list_tombstones(&user).empty());
}

TEST_F(StateRetired, ALinkedListCountsAsUnreadable) {
  fs::path target = tmp / "target.json";
  const std::string valid = R"({"retired": [{"id": "a"}]})";
  write_file(target, valid);
  fs::create_directories(user_file.parent_path());
  fs::create_symlink(target, user_file);
  EXPECT_EQ(error_of([this] { _tombstone_rows(&user); }), "unreadable retired list");
  EXPECT_TRUE(list_tombstones(&user).empty());
  EXPECT_EQ(error_of([this] { add_tombstone(&user, "b", "claude", std::nullopt); }), "unreadable retired list");
  EXPECT_TRUE(fs::is_symlink(user_file));
  EXPECT_EQ(read(target), valid);

  fs::remove(user_file);
  fs::create_symlink(tmp / "missing.json", user_file);
  EXPECT_EQ(error_of([this] { _tombstone_rows(&user); }), "unreadable retired list") << "even a dangling link";
}

TEST_F(StateRetired, ConcurrentAdditionsAreAllKept) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i] { add_tombstone(&user, "t" + std::to_string(i), "claude", std::nullopt); });
  }
  for (auto& t : threads) t.join();
  auto all = ids(&user);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"}));
}

TEST_F(StateRetired, AnotherProcessHoldingTheSessionLockMakesChangesWaitAndFail) {
  add_tombstone(&user, "kept", "claude", std::nullopt);
  const std::string before = read(user_file);
  LockHolder holder(_session_lock_file(&user));
  EXPECT_TRUE(holder.locked());

  // Both changes wait out the time-out at once, each on its own thread.
  std::string add_error, drop_error;
  auto start = std::chrono::steady_clock::now();
  std::thread adder([&] { add_error = error_of([&] { add_tombstone(&user, "new", "claude", std::nullopt); }); });
  std::thread dropper([&] { drop_error = error_of([&] { drop_tombstone(&user, "kept"); }); });
  adder.join();
  dropper.join();
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(add_error, "Session state is busy");
  EXPECT_EQ(drop_error, "Session state is busy");
  EXPECT_GE(waited, 4500ms);
  EXPECT_EQ(read(user_file), before);
  EXPECT_EQ(list_tombstones(&user).size(), 1u) << "readers take no lock";

  holder.release();
  drop_tombstone(&user, "kept");
  EXPECT_TRUE(list_tombstones(&user).empty());
}

TEST_F(StateRetired, ChangesInsideTheCallersTransactionPassThrough) {
  {
    session_transaction txn(&user);
    add_tombstone(&user, "a", "claude", std::nullopt);
    add_tombstone(&user, "b", "claude", std::nullopt);
    drop_tombstone(&user, "a");
  }
  EXPECT_EQ(ids(&user), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace vardeko::state
