#include "vardeko/state/sessions.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/state/core.hpp"
#include "vardeko/state/records.hpp"
#include "vardeko/state/threads.hpp"

namespace vardeko::state {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::error_of;
using testing_support::LockHolder;
using testing_support::TempDir;
using testing_support::write_file;

class StateSessions : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"state-sessions"};
  const TempDir& tmp = folder.tmp;
  fs::path state = folder.state;
  Principal user{7LL};
  fs::path user_file = state / "profiles/default/users/7/session.json";
  fs::path root_file = state / "session.json";
};

std::string read(const fs::path& path) { return platform::files::read_file(path); }

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// --- Keys and places ----------------------------------------------------------------

TEST(StateSessionKey, JoinsPartsWithoutEscaping) {
  struct Case {
    std::string node, harness;
    std::optional<std::string> thread;
    std::string key;
  };
  for (const auto& c : std::vector<Case>{
           {"home", "claude", std::nullopt, "claude:home"},
           {"home", "claude", "default", "claude:home:default"},
           {"home", "claude", "", "claude:home"},
           {"web", "codex", "t1", "codex:web:t1"},
           {"a:b", "orv", "x:y", "orv:a:b:x:y"},
           {"caf\xC3\xA9", "grok", std::nullopt, "grok:caf\xC3\xA9"},
       }) {
    std::optional<std::string_view> thread;
    if (c.thread) thread = *c.thread;
    EXPECT_EQ(_session_key(c.node, c.harness, thread), c.key);
  }
}

TEST_F(StateSessions, SessionFileFollowsThePrincipalFileRule) {
  Principal root_user{7LL};
  root_user.root_files = true;
  Principal other{std::string("alice"), "work", "imessage"};
  EXPECT_EQ(_session_file(), root_file);
  EXPECT_EQ(_session_file(&root_user), root_file);
  EXPECT_EQ(_session_file(&user), user_file);
  EXPECT_EQ(_session_file(&other).filename(), "session.json");
  EXPECT_EQ(_session_file(&other).parent_path().parent_path(), state / "channels/imessage/profiles/work/users");
  EXPECT_FALSE(fs::exists(state)) << "working out the place creates nothing";
}

// --- Reading ------------------------------------------------------------------------

TEST_F(StateSessions, LoadReadsEveryFormInFileOrder) {
  struct Case {
    std::string text;
    SessionMap expected;
  };
  const std::vector<Case> cases{
      {R"({"sessions": {"codex:b:t": "x", "claude:a": "y", "orv:c": "z"}})",
       {{"codex:b:t", "x"}, {"claude:a", "y"}, {"orv:c", "z"}}},
      // A bare node is the older one-lane-per-node form of the claude harness.
      {R"({"sessions": {"web": "1", "codex:web": "2"}})", {{"claude:web", "1"}, {"codex:web", "2"}}},
      // Two members under one key: the later value at the place of the first.
      {R"({"sessions": {"home": "1", "codex:x": "2", "claude:home": "3"}})", {{"claude:home", "3"}, {"codex:x", "2"}}},
      // Values of other types are skipped; an empty text is kept as found.
      {R"({"sessions": {"a:b": 5, "c:d": null, "e:f": "", "g:h": ["i"], "j:k": "l"}})", {{"e:f", ""}, {"j:k", "l"}}},
      {R"({"session_id": "old", "other": 1})", {{"claude:home", "old"}}},
      {R"({"session_id": ""})", {}},
      {R"({"session_id": 12})", {}},
      {R"({"sessions": ["x"], "session_id": "old"})", {{"claude:home", "old"}}},
      {R"({"sessions": {}, "session_id": "old"})", {}},
      {R"({"sessions": {"claude:caf\u00e9": "\ud83d\ude00"}})", {{"claude:caf\xC3\xA9", "\xF0\x9F\x98\x80"}}},
      {"[]", {}},
      {"\"text\"", {}},
      {"null", {}},
      {"{not json", {}},
      {"", {}},
      {"{\"sessions\": {\"a:b\": \"\xFF\"}}", {}},
  };
  for (const auto& c : cases) {
    write_file(root_file, c.text);
    EXPECT_EQ(_load_sessions(), c.expected) << c.text;
  }
  fs::remove(root_file);
  EXPECT_TRUE(_load_sessions().empty());
  fs::create_directories(root_file);
  EXPECT_TRUE(_load_sessions().empty()) << "a folder in the file's place reads as no lanes";
}

TEST_F(StateSessions, LoadReturnsAFreshCopy) {
  write_file(root_file, R"({"sessions": {"claude:a": "1"}})");
  SessionMap first = _load_sessions();
  first.emplace_back("claude:b", "2");
  EXPECT_EQ(_load_sessions(), (SessionMap{{"claude:a", "1"}}));
  write_file(root_file, R"({"sessions": {"claude:a": "9"}})");
  EXPECT_EQ(_load_sessions(), (SessionMap{{"claude:a", "9"}})) << "nothing is cached";
}

TEST_F(StateSessions, ReadWorksOutTheLaneKey) {
  write_file(user_file, R"({"sessions": {"claude:home:default": "d", "claude:home:t1": "t", "codex:home:default": "c",)"
                        R"( "claude:home": "two-part", "claude:web:default": ""}})");
  EXPECT_EQ(read_session_id("home", std::nullopt, {.principal = &user}), "d")
      << "a principal that never chose a thread reads its default thread";
  EXPECT_EQ(read_session_id("home", "", {.principal = &user}), "d") << "an empty harness is the current one";
  EXPECT_EQ(read_session_id("home", "claude", {.principal = &user, .thread = "t1"}), "t");
  EXPECT_EQ(read_session_id("home", "claude", {.principal = &user, .thread = ""}), "d");
  EXPECT_EQ(read_session_id("home", "codex", {.principal = &user}), "c");
  EXPECT_EQ(read_session_id("web", "claude", {.principal = &user}), std::nullopt) << "an empty stored id is none";
  EXPECT_EQ(read_session_id("other", "claude", {.principal = &user}), std::nullopt);

  // The node's chosen thread decides the lane.
  write_thread("home", "t1", &user);
  EXPECT_EQ(read_session_id("home", std::nullopt, {.principal = &user}), "t");

  // The principal's stored harness completes the key.
  write_file(state / "profiles/default/users/7/harness", "codex\n");
  write_thread("home", "default", &user);
  EXPECT_EQ(read_session_id("home", std::nullopt, {.principal = &user}), "c");
}

TEST_F(StateSessions, ReadWithoutPrincipalOrInTheRootLayoutUsesTwoPartKeys) {
  write_file(root_file, R"({"sessions": {"claude:home": "root", "claude:home:t1": "threaded"}})");
  Principal root_user{7LL};
  root_user.root_files = true;
  EXPECT_EQ(read_session_id("home"), "root");
  EXPECT_EQ(read_session_id("home", "claude", {.thread = "t1"}), "threaded") << "no principal: the thread as passed";
  EXPECT_EQ(read_session_id("home", "claude", {.principal = &root_user}), "root");
  EXPECT_EQ(read_session_id("home", "claude", {.principal = &root_user, .thread = "t1"}), "root")
      << "the root layout has no threads";
}

TEST_F(StateSessions, NoSecondLookupUnderAnotherKeyForm) {
  // The older per-node form reads as claude:home, which is not the
  // principal's three-part lane.
  write_file(user_file, R"({"sessions": {"home": "old"}})");
  EXPECT_EQ(read_session_id("home", "claude", {.principal = &user}), std::nullopt);
  EXPECT_EQ(read_session_id("home", "claude", {.principal = &user, .thread = ""}), std::nullopt);
}

// --- Writing ------------------------------------------------------------------------

TEST_F(StateSessions, WriteKeepsKeyOrderAndTheOneLineForm) {
  write_session_id("a", "1", "claude", {.principal = &user});
  EXPECT_EQ(read(user_file), R"({"sessions": {"claude:a:default": "1"}})") << "one line, no final newline";
  write_session_id("b", "2", "codex", {.principal = &user});
  write_session_id("c", "3", "orv", {.principal = &user});
  write_session_id("a", "1b", "claude", {.principal = &user});
  EXPECT_EQ(read(user_file),
            R"({"sessions": {"claude:a:default": "1b", "codex:b:default": "2", "orv:c:default": "3"}})")
      << "a replaced id keeps its place, a new lane goes last";
  write_session_id("b", std::nullopt, "codex", {.principal = &user});
  write_session_id("b", "4", "codex", {.principal = &user});
  EXPECT_EQ(read(user_file),
            R"({"sessions": {"claude:a:default": "1b", "orv:c:default": "3", "codex:b:default": "4"}})");
  write_session_id("a", "", "claude", {.principal = &user});
  EXPECT_EQ(read(user_file), R"({"sessions": {"orv:c:default": "3", "codex:b:default": "4"}})")
      << "empty text removes the lane";
  EXPECT_FALSE(fs::exists(user_file.string() + ".tmp"));
}

TEST_F(StateSessions, WriteKeepsTheOrderOfAnExistingFile) {
  write_file(root_file, R"({"sessions": {"z:z": "1", "a:a": "2", "m:m": "3"}})");
  write_session_id("a", "new", "a");
  write_session_id("q", "q1", "q");
  EXPECT_EQ(read(root_file), R"({"sessions": {"z:z": "1", "a:a": "new", "m:m": "3", "q:q": "q1"}})")
      << "members are not sorted";
}

TEST_F(StateSessions, WriteEscapesEverythingOutsideAscii) {
  write_session_id("caf\xC3\xA9", "\xF0\x9F\x98\x80", "claude");
  EXPECT_EQ(read(root_file), R"({"sessions": {"claude:caf\u00e9": "\ud83d\ude00"}})");
  EXPECT_EQ(read_session_id("caf\xC3\xA9", "claude"), "\xF0\x9F\x98\x80");
}

TEST_F(StateSessions, RemovingWithoutAFileCreatesAnEmptyMap) {
  write_session_id("home", std::nullopt, std::nullopt, {.principal = &user});
  EXPECT_EQ(read(user_file), R"({"sessions": {}})");
  EXPECT_TRUE(fs::exists(user_file.parent_path() / "session.lock"));
}

TEST_F(StateSessions, OlderFormsAreConvertedOnTheFirstWrite) {
  struct Case {
    std::string before, after;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"session_id": "old", "cwd": "/x", "n": 3})", R"({"sessions": {"claude:home": "old", "codex:w": "n"}})"},
           {R"({"sessions": {"web": "1", "claude:x": 5, "codex:y": "2"}, "extra": true})",
            R"({"sessions": {"claude:web": "1", "codex:y": "2", "codex:w": "n"}})"},
           {R"({"sessions": {"home": "a", "claude:home": "b"}})", R"({"sessions": {"claude:home": "b", "codex:w": "n"}})"},
           {R"({"other": 1})", R"({"sessions": {"codex:w": "n"}})"},
       }) {
    write_file(root_file, c.before);
    write_session_id("w", "n", "codex");
    EXPECT_EQ(read(root_file), c.after) << c.before;
  }
}

TEST_F(StateSessions, ADamagedFileIsRefusedByEveryWriterAndKeptByteForByte) {
  const std::vector<std::string> damaged{"[]", "[1, 2]", "\"text\"", "null", "7", "{not json", "",
                                         "{\"sessions\": {\"claude:home\": \"\xFF\"}}"};
  struct Writer {
    std::string name;
    std::function<void()> run;
  };
  const std::vector<Writer> writers{
      {"write", [] { write_session_id("home", "new", "claude"); }},
      {"remove", [] { write_session_id("home", std::nullopt, "claude"); }},
      {"compare", [] { compare_session_id("home", std::nullopt, "new", "claude"); }},
      {"compare-remove", [] { compare_session_id("home", std::nullopt, std::nullopt, "claude"); }},
      {"clear", [] { clear_session("home", "claude"); }},
  };
  for (const auto& text : damaged) {
    write_file(root_file, text);
    EXPECT_TRUE(_load_sessions().empty()) << text;
    for (const auto& writer : writers) {
      try {
        writer.run();
        ADD_FAILURE() << writer.name << " replaced " << text;
      } catch (const OSError& e) {
        EXPECT_EQ(std::string(e.what()), "unreadable state file") << writer.name;
      }
      EXPECT_EQ(read(root_file), text) << writer.name;
    }
    // A comparison that does not match writes nothing and so does not fail.
    EXPECT_FALSE(compare_session_id("home", "x", "new", "claude")) << text;
    EXPECT_EQ(read(root_file), text);
  }
}

TEST_F(StateSessions, ALinkedSessionFileIsReadButNeverReplaced) {
  fs::path target = tmp / "elsewhere.json";
  const std::string text = R"({"sessions": {"claude:home": "linked"}})";
  write_file(target, text);
  fs::create_directories(state);
  fs::create_symlink(target, root_file);
  EXPECT_EQ(read_session_id("home", "claude"), "linked");
  EXPECT_EQ(error_of([] { write_session_id("home", "new", "claude"); }), "unreadable state file");
  EXPECT_EQ(error_of([] { compare_session_id("home", "linked", "new", "claude"); }), "unreadable state file");
  EXPECT_TRUE(fs::is_symlink(root_file));
  EXPECT_EQ(read(target), text);
}

TEST_F(StateSessions, AFailedWriteKeepsThePreviousContent) {
  write_session_id("home", "keep", "claude");
  ScopedAtomicWriteFault fault(root_file);
  EXPECT_THROW(write_session_id("home", "lost", "claude"), OSError);
  EXPECT_EQ(read(root_file), R"({"sessions": {"claude:home": "keep"}})");
}

// --- Compare and replace ------------------------------------------------------------

TEST_F(StateSessions, CompareReplacesOnlyWhatItExpected) {
  struct Case {
    std::string label;
    std::optional<std::string> before;  // the file's text; none = no file
    std::optional<std::string> expected, replacement;
    bool result;
    std::optional<std::string> after;  // none = the file must be left alone
  };
  const std::string with_a = R"({"sessions": {"claude:home": "a", "codex:x": "k"}})";
  const std::string with_empty = R"({"sessions": {"claude:home": "", "codex:x": "k"}})";
  const std::vector<Case> cases{
      {"new lane", std::nullopt, std::nullopt, "a", true, R"({"sessions": {"claude:home": "a"}})"},
      {"same id replaced", with_a, "a", "b", true, R"({"sessions": {"claude:home": "b", "codex:x": "k"}})"},
      {"none removes", with_a, "a", std::nullopt, true, R"({"sessions": {"codex:x": "k"}})"},
      {"empty removes", with_a, "a", "", true, R"({"sessions": {"codex:x": "k"}})"},
      {"stored empty counts as none", with_empty, std::nullopt, "b", true,
       R"({"sessions": {"claude:home": "b", "codex:x": "k"}})"},
      {"cleared meanwhile", with_a, std::nullopt, "b", false, std::nullopt},
      {"changed meanwhile", with_a, "z", "b", false, std::nullopt},
      {"empty expected is not none", with_empty, "", "b", false, std::nullopt},
      {"expected an id that is gone", std::nullopt, "a", "b", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(state);
    if (c.before) write_file(root_file, *c.before);
    ino_t inode = c.before ? inode_of(root_file) : 0;
    std::optional<std::string_view> expected, replacement;
    if (c.expected) expected = *c.expected;
    if (c.replacement) replacement = *c.replacement;
    EXPECT_EQ(compare_session_id("home", expected, replacement, "claude"), c.result);
    if (c.after) {
      EXPECT_EQ(read(root_file), *c.after);
    } else if (c.before) {
      EXPECT_EQ(read(root_file), *c.before);
      EXPECT_EQ(inode_of(root_file), inode) << "the file was not even rewritten";
    } else {
      EXPECT_FALSE(fs::exists(root_file));
    }
  }
}

TEST_F(StateSessions, CompareResolvesTheLaneLikeTheOtherOperations) {
  write_session_id("home", "d", std::nullopt, {.principal = &user});
  EXPECT_FALSE(compare_session_id("home", "d", "x", "claude", {.principal = &user, .thread = "t1"}));
  EXPECT_TRUE(compare_session_id("home", "d", "e", std::nullopt, {.principal = &user}));
  EXPECT_EQ(read(user_file), R"({"sessions": {"claude:home:default": "e"}})");
}

TEST_F(StateSessions, OnlyOneOfManyConcurrentComparisonsWins) {
  constexpr int kThreads = 8;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&winners, this, i] {
      std::string id = "id-" + std::to_string(i);
      if (compare_session_id("home", std::nullopt, id, "claude", {.principal = &user})) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  auto stored = read_session_id("home", "claude", {.principal = &user});
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->rfind("id-", 0), 0u);
}

// --- Clearing a lane ------------------------------------------------------------------

class StateSessionsClear : public StateSessions {
 protected:
  fs::path usage_file = state / "profiles/default/users/7/usage.json";
  fs::path interruption_file = state / "profiles/default/users/7/interruption.json";
  const std::string lane = "claude:home:default";
  const std::string other_lane = "codex:web:default";

  // The lane and another lane each with a usage and an interrupted-turn record.
  void write_records() {
    write_file(usage_file, R"({"usage": {"claude:home:default": {"input_tokens": 5}, "codex:web:default": {"input_tokens": 6}}})");
    write_file(interruption_file,
               R"({"interruptions": {"claude:home:default": {"notice_id": "n1", "outcome": "uncertain", "work": "unknown"},)"
               R"( "codex:web:default": {"notice_id": "n2", "outcome": "uncertain", "work": "started"}}})");
  }
  bool has_usage(const std::string& key) { return _load_usage(&user).contains(key); }
  bool has_interruption(const std::string& key) { return _load_interruptions(&user).contains(key); }
};

TEST_F(StateSessionsClear, ForgetsTheLanesIdUsageAndInterruption) {
  write_file(user_file, R"({"sessions": {"codex:web:default": "w", "claude:home:default": "h", "orv:x:default": "x"}})");
  write_records();
  EXPECT_EQ(clear_session("home", std::nullopt, {.principal = &user}), "h")
      << "no thread argument: the current thread of the node, default for a user who never chose";
  EXPECT_EQ(read(user_file), R"({"sessions": {"codex:web:default": "w", "orv:x:default": "x"}})");
  EXPECT_FALSE(has_usage(lane));
  EXPECT_FALSE(has_interruption(lane));
  EXPECT_TRUE(has_usage(other_lane)) << "other lanes keep their records";
  EXPECT_TRUE(has_interruption(other_lane));
}

TEST_F(StateSessionsClear, ALaneWithoutAnIdIsClearedAllTheSame) {
  write_records();
  EXPECT_EQ(clear_session("home", "claude", {.principal = &user}), std::nullopt);
  EXPECT_EQ(read(user_file), R"({"sessions": {}})") << "the session file is written even though nothing changed";
  EXPECT_FALSE(has_usage(lane));
  EXPECT_FALSE(has_interruption(lane));
}

TEST_F(StateSessionsClear, AStoredEmptyIdIsReturnedAsFound) {
  write_file(user_file, R"({"sessions": {"claude:home:default": ""}})");
  EXPECT_EQ(clear_session("home", "claude", {.principal = &user}), std::optional<std::string>(""));
  EXPECT_EQ(read(user_file), R"({"sessions": {}})");
}

TEST_F(StateSessionsClear, TheThreadAndHarnessArePassedOnUnchanged) {
  write_file(user_file, R"({"sessions": {"claude:home:default": "d", "codex:home:t1": "t"}})");
  write_file(state / "profiles/default/users/7/harness", "codex");
  write_file(usage_file, R"({"usage": {"codex:home:t1": {"n": 1}, "claude:home:default": {"n": 2}}})");
  EXPECT_EQ(clear_session("home", "", {.principal = &user, .thread = "t1"}), "t");
  EXPECT_EQ(read(user_file), R"({"sessions": {"claude:home:default": "d"}})");
  EXPECT_FALSE(has_usage("codex:home:t1"));
  EXPECT_TRUE(has_usage("claude:home:default"));
}

TEST_F(StateSessionsClear, ADamagedSessionFileStopsTheClearBeforeTheOtherRecords) {
  for (const std::string& text : {std::string("[]"), std::string("\"s\""), std::string("null"), std::string("nope")}) {
    write_file(user_file, text);
    write_records();
    EXPECT_EQ(error_of([this] { clear_session("home", "claude", {.principal = &user}); }), "unreadable state file");
    EXPECT_EQ(read(user_file), text);
    EXPECT_TRUE(has_usage(lane)) << text;
    EXPECT_TRUE(has_interruption(lane)) << text;
  }
}

TEST_F(StateSessionsClear, AFailedInterruptionClearIsLoggedAndTheClearGoesOn) {
  write_file(user_file, R"({"sessions": {"claude:home:default": "h"}})");
  write_records();
  // The interrupted-turn file cannot be replaced.
  ScopedAtomicWriteFault fault(interruption_file, EISDIR);
  ::testing::internal::CaptureStderr();
  std::optional<std::string> previous = clear_session("home", "claude", {.principal = &user});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(previous, "h");
  EXPECT_EQ(err, "[vardeko] skipped interruption clear: IsADirectoryError\n");
  EXPECT_EQ(read(user_file), R"({"sessions": {}})");
  EXPECT_FALSE(has_usage(lane));
  EXPECT_TRUE(has_interruption(lane));
}

TEST_F(StateSessionsClear, RunsInsideTheCallersTransaction) {
  write_file(user_file, R"({"sessions": {"claude:home:default": "h"}})");
  std::optional<std::string> previous;
  {
    session_transaction txn(&user);
    previous = clear_session("home", "claude", {.principal = &user});
    EXPECT_EQ(read_session_id("home", "claude", {.principal = &user}), std::nullopt);
  }
  EXPECT_EQ(previous, "h");
}

// --- The session transaction ----------------------------------------------------------

TEST_F(StateSessions, WritersInsideTheCallersTransactionPassThrough) {
  std::optional<std::string> seen;
  {
    session_transaction txn(&user);
    write_session_id("home", "a", "claude", {.principal = &user});
    EXPECT_TRUE(compare_session_id("home", "a", "b", "claude", {.principal = &user}));
    seen = read_session_id("home", "claude", {.principal = &user});
  }
  EXPECT_EQ(seen, "b");
}

TEST_F(StateSessions, AWriterWaitsForAnotherThreadsTransaction) {
  Principal other{8LL};
  std::atomic<bool> inside{false};
  std::thread holder([&] {
    session_transaction txn(&other);
    inside = true;
    std::this_thread::sleep_for(400ms);
  });
  ASSERT_TRUE(testing_support::wait_until([&] { return inside.load(); }));
  auto start = std::chrono::steady_clock::now();
  write_session_id("home", "a", "claude", {.principal = &user});
  auto waited = std::chrono::steady_clock::now() - start;
  holder.join();
  EXPECT_GE(waited, 200ms) << "the process-wide lock covers every principal";
  EXPECT_EQ(read_session_id("home", "claude", {.principal = &user}), "a");
}

struct BusyCase {
  std::string name;
  std::function<void(const Principal&)> run;
};
void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class StateSessionsBusy : public StateSessions, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(StateSessionsBusy, AnotherProcessHoldingTheLockMakesWritersFailAfterTheirTimeOut) {
  write_session_id("home", "kept", "claude", {.principal = &user});
  const std::string before = read(user_file);
  LockHolder holder(_session_lock_file(&user));
  EXPECT_TRUE(holder.locked());

  auto start = std::chrono::steady_clock::now();
  try {
    GetParam().run(user);
    ADD_FAILURE() << "expected the busy error";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "Session state is busy");
  }
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 15s);
  EXPECT_EQ(read(user_file), before);

  // Another principal's session state is not held by that lock.
  Principal other{8LL};
  start = std::chrono::steady_clock::now();
  write_session_id("home", "free", "claude", {.principal = &other});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  holder.release();
  GetParam().run(user);
  EXPECT_NE(read(user_file), before) << "once the other process is done the change goes through";
}

INSTANTIATE_TEST_SUITE_P(
    Writers, StateSessionsBusy,
    ::testing::Values(BusyCase{"write", [](const Principal& p) { write_session_id("home", "new", "claude", {.principal = &p}); }},
                      BusyCase{"compare",
                               [](const Principal& p) {
                                 compare_session_id("home", "kept", "new", "claude", {.principal = &p});
                               }},
                      BusyCase{"clear", [](const Principal& p) { clear_session("home", "claude", {.principal = &p}); }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vardeko::state
