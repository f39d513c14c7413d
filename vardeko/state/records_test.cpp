#include "vardeko/state/test_support.hpp"
#include "vardeko/state/records.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/agent/records.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/state/core.hpp"
#include "vardeko/state/json.hpp"
#include "vardeko/state/store.hpp"

namespace vardeko::state {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ordered_json = nlohmann::ordered_json;
using testing_support::error_of;
using testing_support::LockHolder;
using testing_support::TempDir;
using testing_support::write_file;

class Records : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"state-records"};
  const TempDir& tmp = folder.tmp;
  fs::path state = folder.state;

  Principal user{7LL};
  fs::path user_dir = state / "profiles/default/users/7";

  std::string read(const fs::path& path) { return platform::files::read_file(path); }
  ordered_json read_json(const fs::path& path) { return ordered_json::parse(read(path)); }
  void set_harness(const Principal* principal, std::string_view harness) {
    write_file(_harness_file(principal), harness);
  }
};

ordered_json rec(std::string_view outcome, std::string_view work) {
  ordered_json r = ordered_json::object();
  r["outcome"] = outcome;
  r["work"] = work;
  return r;
}

bool is_uuid4_hex(const std::string& id) {
  return std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
}

// ================================ Interrupted-turn records ================================

TEST_F(Records, InterruptionFileFollowsThePrincipalFileRule) {
  Principal root_user{.user_id = 7LL, .root_files = true};
  EXPECT_EQ(_interruption_file(), state / "interruption.json");
  EXPECT_EQ(_interruption_file(&root_user), state / "interruption.json");
  EXPECT_EQ(_interruption_file(&user), user_dir / "interruption.json");
  EXPECT_FALSE(fs::exists(state)) << "forming the path creates nothing";
}

TEST_F(Records, NoFileReadsNoneAndClearCreatesNothing) {
  EXPECT_EQ(read_interruption("n", "codex", {.principal = &user}), std::nullopt);
  EXPECT_TRUE(_load_interruptions(&user).empty());
  clear_interruption("n", "codex", {.principal = &user});
  EXPECT_FALSE(fs::exists(_interruption_file(&user)));
}

TEST_F(Records, FirstWriteCreatesTheFileWithAFreshNoticeId) {
  write_interruption("n", rec("usage_limit", "started"), "codex", {.principal = &user});
  std::string text = read(user_dir / "interruption.json");
  ordered_json doc = ordered_json::parse(text);
  const auto& stored = doc["interruptions"]["codex:n:default"];
  std::string id = stored["notice_id"].get<std::string>();
  EXPECT_TRUE(is_uuid4_hex(id)) << id;
  EXPECT_EQ(text, R"({"interruptions": {"codex:n:default": {"notice_id": ")" + id +
                      R"(", "outcome": "usage_limit", "work": "started"}}})");
  EXPECT_EQ(read_interruption("n", "codex", {.principal = &user}),
            (InterruptionRecord{.notice_id = id, .outcome = "usage_limit", .work = "started"}));
}

TEST_F(Records, EveryOutcomeAndWorkStateIsAccepted) {
  for (auto outcome : INTERRUPTION_OUTCOMES) {
    for (auto work : INTERRUPTION_WORK) {
      write_interruption("n", rec(outcome, work), "codex");
      auto got = read_interruption("n", "codex");
      ASSERT_TRUE(got) << outcome << "/" << work;
      EXPECT_EQ(got->outcome, outcome);
      EXPECT_EQ(got->work, work);
    }
  }
}

TEST_F(Records, InvalidRecordsWriteNothingAndTakeNoLock) {
  const ordered_json cases[] = {
      rec("timeout", "started"),
      rec("usage_limit", "done"),
      ordered_json{{"outcome", "usage_limit"}},
      ordered_json{{"work", "started"}},
      ordered_json{{"outcome", 1}, {"work", "started"}},
      ordered_json{{"outcome", "usage_limit"}, {"work", nullptr}},
      rec("Usage_Limit", "started"),
      ordered_json::array({"usage_limit", "started"}),
      ordered_json("usage_limit"),
      ordered_json(),
  };
  // Another process holds the principal's lock: a write that took it would
  // wait and then fail as busy.
  LockHolder holder(_session_lock_file(&user));
  EXPECT_TRUE(holder.locked());
  for (const auto& record : cases) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(write_interruption("n", record, "codex", {.principal = &user})) << record.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << record.dump();
  }
  holder.release();
  EXPECT_FALSE(fs::exists(_interruption_file(&user)));
}

TEST_F(Records, NoticeIdsAreKeptOnlyWhenValid) {
  struct Case {
    ordered_json notice_id;
    bool kept;
  };
  const Case cases[] = {
      {"abc123", true},
      {"A", true},
      {std::string(64, 'x'), true},
      {"Ärger\u00e9", true},                        // letters with accents
      {"\u0663\u0664\u0968\u00b2\u2167", true},     // Arabic-Indic and Devanagari digits, superscript two, Roman numeral
      {"\u65e5\u672c", true},                       // ideographs are letters
      {"ab-cd", false},
      {std::string(65, 'x'), false},
      {"", false},
      {"a b", false},
      {"abc_1", false},
      {"\u00e9\u0301", false},                      // a combining accent is neither letter nor digit
      {123456, false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    ordered_json record = rec("uncertain", "unknown");
    record["notice_id"] = c.notice_id;
    write_interruption("n", record, "codex");
    auto got = read_interruption("n", "codex");
    ASSERT_TRUE(got) << c.notice_id.dump();
    if (c.kept) {
      EXPECT_EQ(got->notice_id, c.notice_id.get<std::string>());
    } else {
      EXPECT_TRUE(is_uuid4_hex(got->notice_id)) << c.notice_id.dump() << " -> " << got->notice_id;
    }
  }
}

TEST_F(Records, ExtraMembersAreNotStoredAndMembersKeepTheirOrder) {
  ordered_json record = ordered_json::object();
  record["extra"] = "x";
  record["work"] = "not_started";
  record["notice_id"] = "abc";
  record["outcome"] = "model_capacity";
  write_interruption("n", record, "codex");
  EXPECT_EQ(read(state / "interruption.json"),
            R"({"interruptions": {"codex:n": {"notice_id": "abc", "outcome": "model_capacity", "work": "not_started"}}})");
}

TEST_F(Records, RewritingALaneKeepsItsPlaceWithANewIdentity) {
  write_interruption("a", rec("uncertain", "unknown"), "codex", {.principal = &user});
  write_interruption("b", rec("uncertain", "unknown"), "codex", {.principal = &user});
  auto first = read_interruption("a", "codex", {.principal = &user});
  write_interruption("a", rec("generic_failure", "started"), "codex", {.principal = &user});
  auto second = read_interruption("a", "codex", {.principal = &user});
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->notice_id, second->notice_id);
  EXPECT_EQ(second->outcome, "generic_failure");
  EXPECT_EQ(second->work, "started");
  ordered_json map = _load_interruptions(&user);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin().key(), "codex:a:default");
  EXPECT_EQ(std::next(map.begin()).key(), "codex:b:default");
}

TEST_F(Records, InvalidStoredRecordsReadAsNoneAndStayInTheFile) {
  write_file(state / "interruption.json",
             R"({"interruptions": {"codex:bad": {"notice_id": "x1", "outcome": "unknown", "work": "started", "k": 1},)"
             R"( "codex:noid": {"outcome": "uncertain", "work": "started"}, "codex:num": 5, "codex:ok": {"notice_id": "z9",)"
             R"( "outcome": "uncertain", "work": "started", "more": true}}, "other": 1})");
  EXPECT_EQ(read_interruption("bad", "codex"), std::nullopt);
  EXPECT_EQ(read_interruption("noid", "codex"), std::nullopt);
  EXPECT_EQ(read_interruption("num", "codex"), std::nullopt);
  EXPECT_EQ(read_interruption("ok", "codex"),
            (InterruptionRecord{.notice_id = "z9", .outcome = "uncertain", .work = "started"}));
  ordered_json loaded = _load_interruptions();
  EXPECT_EQ(loaded.size(), 3u) << "only values that are objects are loaded";
  EXPECT_FALSE(loaded.contains("codex:num"));

  write_interruption("new", rec("uncertain", "started"), "codex");
  ordered_json doc = read_json(state / "interruption.json");
  EXPECT_FALSE(doc.contains("other")) << "other top-level members are not written back";
  const auto& map = doc["interruptions"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : map.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"codex:bad", "codex:noid", "codex:ok", "codex:new"}));
  EXPECT_EQ(map["codex:bad"].dump(),
            R"({"notice_id":"x1","outcome":"unknown","work":"started","k":1})")
      << "other lanes' records stay as they were read";
  EXPECT_EQ(map["codex:ok"]["more"], true);
}

TEST_F(Records, TheHarnessOfTheKey) {
  set_harness(&user, "opencode\n");
  write_interruption("n", rec("uncertain", "started"), std::nullopt, {.principal = &user});
  write_interruption("m", rec("uncertain", "started"), "", {.principal = &user});
  write_interruption("n", rec("usage_limit", "started"), "codex", {.principal = &user});
  ordered_json map = _load_interruptions(&user);
  EXPECT_TRUE(map.contains("opencode:n:default"));
  EXPECT_TRUE(map.contains("opencode:m:default")) << "an empty harness is the current harness";
  EXPECT_TRUE(map.contains("codex:n:default"));
  EXPECT_EQ(read_interruption("n", std::nullopt, {.principal = &user})->outcome, "uncertain");
  EXPECT_EQ(read_interruption("n", "codex", {.principal = &user})->outcome, "usage_limit");
}

TEST_F(Records, LaneKeysFollowTheLanesThread) {
  Principal root_user{.user_id = 7LL, .root_files = true};
  write_interruption("n", rec("uncertain", "started"), "codex", {.principal = &user, .thread = "t2"});
  write_interruption("n", rec("uncertain", "started"), "codex", {.principal = &root_user, .thread = "t2"});
  write_interruption("m", rec("uncertain", "started"), "codex", {.thread = "t3"});
  EXPECT_TRUE(_load_interruptions(&user).contains("codex:n:t2"));
  ordered_json root = _load_interruptions();
  EXPECT_TRUE(root.contains("codex:n")) << "the root layout keeps one record per node and harness";
  EXPECT_TRUE(root.contains("codex:m:t3")) << "no principal takes the thread as given";
  EXPECT_EQ(_load_interruptions(&root_user), root);
}

TEST_F(Records, ClearRemovesOnlyTheLanesRecordAndRewritesNothingElse) {
  const std::string original =
      R"({ "interruptions" : {"codex:a": {"notice_id": "x", "outcome": "uncertain", "work": "started"},)"
      R"( "codex:a:t": {"notice_id": "y", "outcome": "uncertain", "work": "started"}} })";
  write_file(state / "interruption.json", original);
  struct stat before {};
  ASSERT_EQ(::stat((state / "interruption.json").c_str(), &before), 0);
  clear_interruption("zzz", "codex");
  clear_interruption("a", "claude");
  EXPECT_EQ(read(state / "interruption.json"), original) << "nothing to clear: not rewritten";
  struct stat after {};
  ASSERT_EQ(::stat((state / "interruption.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  clear_interruption("a", "codex", {.thread = "t"});
  EXPECT_EQ(read(state / "interruption.json"),
            R"({"interruptions": {"codex:a": {"notice_id": "x", "outcome": "uncertain", "work": "started"}}})");
  clear_interruption("a", "codex");
  EXPECT_EQ(read(state / "interruption.json"), R"({"interruptions": {}})");
}

TEST_F(Records, ApplyCodexInterruption) {
  const agent::Interruption usage_limit{.outcome = "usage_limit", .work = "started"};
  struct Case {
    const char* name;
    std::string harness;
    agent::AgentResult result;
    enum { unchanged, cleared, written } effect;
  };
  const Case cases[] = {
      {"another harness", "claude", {.ok = false, .interruption = usage_limit, .prompt_sent = true}, Case::unchanged},
      {"prompt never sent", "codex", {.ok = false, .interruption = usage_limit, .prompt_sent = false},
       Case::unchanged},
      {"prompt never sent, ok", "codex", {.ok = true, .prompt_sent = false}, Case::unchanged},
      {"success", "codex", {.ok = true, .prompt_sent = true}, Case::cleared},
      {"success with an interruption", "codex", {.ok = true, .interruption = usage_limit, .prompt_sent = true},
       Case::cleared},
      {"failure without interruption", "codex", {.ok = false, .prompt_sent = true}, Case::unchanged},
      {"failure with interruption", "codex", {.ok = false, .interruption = usage_limit, .prompt_sent = true},
       Case::written},
      {"failure with an invalid interruption", "codex",
       {.ok = false, .interruption = agent::Interruption{.outcome = "crash", .work = "started"}, .prompt_sent = true},
       Case::unchanged},
      {"harness is not exactly codex", "Codex", {.ok = true, .prompt_sent = true}, Case::unchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state);
    // An earlier turn's record of the same lane, beside another lane's.
    write_interruption("n", ordered_json{{"notice_id", "old"}, {"outcome", "uncertain"}, {"work", "unknown"}},
                       "codex", {.principal = &user, .thread = "t"});
    write_interruption("other", rec("uncertain", "unknown"), "codex", {.principal = &user, .thread = "t"});
    std::string before = read(_interruption_file(&user));

    apply_codex_interruption("n", c.result, c.harness, {.principal = &user, .thread = "t"});
    auto got = read_interruption("n", "codex", {.principal = &user, .thread = "t"});
    switch (c.effect) {
      case Case::unchanged:
        EXPECT_EQ(read(_interruption_file(&user)), before);
        break;
      case Case::cleared:
        EXPECT_EQ(got, std::nullopt);
        EXPECT_TRUE(read_interruption("other", "codex", {.principal = &user, .thread = "t"}));
        break;
      case Case::written:
        ASSERT_TRUE(got);
        EXPECT_EQ(got->outcome, "usage_limit");
        EXPECT_EQ(got->work, "started");
        EXPECT_NE(got->notice_id, "old");
        break;
    }
  }
}

// A writer that starts from the lenient reader must not turn a damaged file
// into one holding only its own record.
TEST_F(Records, ADamagedInterruptionFileIsKeptAsideAndTheNewRecordWrittenAlone) {
  struct Case {
    std::string text;
    bool kept;  // bytes that are not JSON are kept under a name of their own
  };
  const Case cases[] = {
      {"not json", true}, {"{\"interruptions\": {", true}, {"", false}, {"[1, 2]", false}, {"\"text\"", false},
  };
  fs::path file = _interruption_file(&user);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (const auto& copy : testing_state::damaged_copies(file)) fs::remove(copy);
    write_file(file, c.text);
    EXPECT_EQ(read_interruption("n", "codex", {.principal = &user}), std::nullopt);
    clear_interruption("n", "codex", {.principal = &user});
    EXPECT_EQ(read(file), c.text) << "a clear with nothing to clear writes nothing";
    write_interruption("n", rec("uncertain", "started"), "codex", {.principal = &user});
    ordered_json map = _load_interruptions(&user);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin().value()["outcome"], "uncertain");
    auto copies = testing_state::damaged_copies(file);
    ASSERT_EQ(copies.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(read(copies[0]), c.text);
    }
  }
}

TEST_F(Records, EveryDamagedFileGetsACopyOfItsOwn) {
  fs::path file = _interruption_file(&user);
  for (const char* text : {"first damage", "second damage", "third damage"}) {
    write_file(file, text);
    write_interruption("n", rec("uncertain", "started"), "codex", {.principal = &user});
  }
  std::vector<std::string> kept;
  for (const auto& copy : testing_state::damaged_copies(file)) kept.push_back(read(copy));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"first damage", "second damage", "third damage"}));
}

TEST_F(Records, AnIllShapedObjectIsReplacedByTheNewRecord) {
  write_file(state / "interruption.json", R"({"interruptions": [1, 2], "x": 1})");
  write_interruption("n", rec("uncertain", "started"), "codex");
  ordered_json doc = read_json(state / "interruption.json");
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc["interruptions"].size(), 1u);
  EXPECT_TRUE(doc["interruptions"].contains("codex:n"));
}

TEST_F(Records, ASymbolicLinkIsReadButNotReplaced) {
  fs::create_directories(state);
  const std::string target_text = R"({"interruptions": {"codex:n": {"notice_id": "a1", "outcome": "uncertain", "work": "started"}}})";
  write_file(tmp / "elsewhere.json", target_text);
  fs::create_symlink(tmp / "elsewhere.json", state / "interruption.json");
  EXPECT_EQ(read_interruption("n", "codex")->notice_id, "a1");
  EXPECT_THROW(write_interruption("m", rec("uncertain", "started"), "codex"), OSError);
  EXPECT_TRUE(fs::is_symlink(state / "interruption.json"));
  EXPECT_EQ(read(tmp / "elsewhere.json"), target_text);
}

TEST_F(Records, BytesThatAreNotUtf8AreADecodingError) {
  const std::string bad = "{\"interruptions\": {\"codex:n\": {\"notice_id\": \"\xff\"}}}";
  write_file(state / "interruption.json", bad);
  EXPECT_THROW(read_interruption("n", "codex"), DecodeError);
  EXPECT_THROW(_load_interruptions(), ValueError) << "a decoding error is a kind of value error";
  EXPECT_THROW(clear_interruption("n", "codex"), DecodeError);
  EXPECT_EQ(read(state / "interruption.json"), bad);
  // A writer keeps the bytes aside and records anew rather than failing on
  // every later turn.
  write_interruption("n", rec("uncertain", "started"), "codex");
  EXPECT_EQ(read_interruption("n", "codex")->outcome, "uncertain");
  auto copies = testing_state::damaged_copies(state / "interruption.json");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read(copies[0]), bad);
}

TEST_F(Records, TwoThreadsWritingAtOnceKeepBothRecords) {
  constexpr int kPerThread = 25;
  auto writer = [this](std::string prefix) {
    for (int i = 0; i < kPerThread; ++i) {
      write_interruption(prefix + std::to_string(i), rec("uncertain", "started"), "codex", {.principal = &user});
    }
  };
  auto a = std::async(std::launch::async, writer, "a");
  auto b = std::async(std::launch::async, writer, "b");
  a.get();
  b.get();
  ordered_json map = _load_interruptions(&user);
  EXPECT_EQ(map.size(), 2u * kPerThread);
  for (int i = 0; i < kPerThread; ++i) {
    EXPECT_TRUE(map.contains("codex:a" + std::to_string(i) + ":default"));
    EXPECT_TRUE(map.contains("codex:b" + std::to_string(i) + ":default"));
  }
}

TEST_F(Records, AWriterWaitsForAnotherProcessHoldingThePrincipal) {
  LockHolder holder(_session_lock_file(&user));
  EXPECT_TRUE(holder.locked());
  auto writer = std::async(std::launch::async, [this] {
    write_interruption("n", rec("uncertain", "started"), "codex", {.principal = &user});
  });
  EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout) << "the write waits for the other process";
  EXPECT_FALSE(fs::exists(_interruption_file(&user)));
  holder.release();
  writer.get();
  EXPECT_TRUE(read_interruption("n", "codex", {.principal = &user}));
}

TEST_F(Records, BusyInterruptionChangesFailAndLeaveTheFile) {
  write_interruption("n", rec("uncertain", "started"), "codex", {.principal = &user});
  std::string before = read(_interruption_file(&user));
  LockHolder holder(_session_lock_file(&user));
  EXPECT_TRUE(holder.locked());
  auto write = std::async(std::launch::async, [this] {
    return error_of([&] { write_interruption("m", rec("uncertain", "started"), "codex", {.principal = &user}); });
  });
  auto clear = std::async(std::launch::async, [this] {
    return error_of([&] { clear_interruption("n", "codex", {.principal = &user}); });
  });
  EXPECT_EQ(write.get(), "Session state is busy");
  EXPECT_EQ(clear.get(), "Session state is busy");
  holder.release();
  EXPECT_EQ(read(_interruption_file(&user)), before);
}

TEST_F(Records, AnUnsafeSessionLockEndsTheChange) {
  fs::create_directories(user_dir);
  ASSERT_EQ(::mkfifo(_session_lock_file(&user).c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { write_interruption("n", rec("uncertain", "started"), "codex", {.principal = &user}); }),
            "Unsafe session lock");
  EXPECT_FALSE(fs::exists(_interruption_file(&user)));
}

TEST_F(Records, ClearingInsideTheCallersTransactionPassesThrough) {
  write_interruption("n", rec("uncertain", "started"), "codex", {.principal = &user});
  write_usage("n", ordered_json{{"used", 1}}, "codex", {.principal = &user});
  auto started = std::chrono::steady_clock::now();
  {
    session_transaction outer(&user);
    clear_interruption("n", "codex", {.principal = &user});
    clear_usage("n", "codex", {.principal = &user});
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(read_interruption("n", "codex", {.principal = &user}), std::nullopt);
  EXPECT_EQ(read_usage("n", "codex", {.principal = &user}), std::nullopt);
}

TEST_F(Records, AnInvalidPrincipalFailsBeforeAnythingIsWritten) {
  Principal bad{.user_id = std::string("abc"), .profile = "Work!", .channel = "imessage"};
  EXPECT_THROW(write_interruption("n", rec("uncertain", "started"), "codex", {.principal = &bad}), ValueError);
  EXPECT_THROW(write_usage("n", ordered_json{{"used", 1}}, "codex", {.principal = &bad}), ValueError);
  EXPECT_THROW(read_usage("n", "codex", {.principal = &bad}), ValueError);
  EXPECT_FALSE(fs::exists(state / "channels"));
}

// ==================================== Usage records ====================================

TEST_F(Records, UsageFileFollowsThePrincipalFileRule) {
  Principal root_user{.user_id = 7LL, .root_files = true};
  EXPECT_EQ(_usage_file(), state / "usage.json");
  EXPECT_EQ(_usage_file(&root_user), state / "usage.json");
  EXPECT_EQ(_usage_file(&user), user_dir / "usage.json");
}

TEST_F(Records, UsageWithoutAFile) {
  EXPECT_EQ(read_usage("n", "claude", {.principal = &user}), std::nullopt);
  clear_usage("n", "claude", {.principal = &user});
  EXPECT_FALSE(fs::exists(user_dir / "usage.json"));
  write_usage("n", ordered_json{{"used", 1200}, {"window", 200000}, {"model", "m-1"}, {"turns", 3}}, "claude",
              {.principal = &user});
  EXPECT_EQ(read(user_dir / "usage.json"),
            R"({"usage": {"claude:n:default": {"used": 1200, "window": 200000, "model": "m-1", "turns": 3}}})");
  EXPECT_EQ(read_usage("n", "claude", {.principal = &user})->dump(),
            R"({"used":1200,"window":200000,"model":"m-1","turns":3})");
}

TEST_F(Records, UsagePayloadIsStoredExactlyWithAsciiEscapes) {
  ordered_json payload = ordered_json::parse(
      R"({"turns": 2, "model": "caf\u00e9 \ud83d\ude00", "percent": 41, "nested": {"b": [1, 2.5, null], "a": true}})");
  write_usage("n\u00e9", payload, "claude");
  EXPECT_EQ(read(state / "usage.json"),
            R"({"usage": {"claude:n\u00e9": {"turns": 2, "model": "caf\u00e9 \ud83d\ude00", "percent": 41, )"
            R"("nested": {"b": [1, 2.5, null], "a": true}}}})");
  EXPECT_EQ(*read_usage("n\u00e9", "claude"), payload);
  // The same record again is still written.
  fs::remove(state / "usage.json");
  write_usage("n\u00e9", payload, "claude");
  EXPECT_TRUE(fs::exists(state / "usage.json"));
}

TEST_F(Records, UsageOrderAndReplacement) {
  write_usage("a", ordered_json{{"used", 1}}, "claude");
  write_usage("b", ordered_json{{"used", 2}}, "claude");
  write_usage("a", ordered_json{{"used", 3}}, "claude");
  EXPECT_EQ(read(state / "usage.json"), R"({"usage": {"claude:a": {"used": 3}, "claude:b": {"used": 2}}})");
}

TEST_F(Records, UsageHarnessAndThreadOfTheKey) {
  set_harness(&user, "grok");
  write_usage("n", ordered_json{{"used", 1}}, std::nullopt, {.principal = &user});
  write_usage("n", ordered_json{{"used", 2}}, "", {.principal = &user});
  write_usage("n", ordered_json{{"used", 3}}, "codex", {.principal = &user, .thread = "t"});
  ordered_json map = _load_usage(&user);
  EXPECT_EQ(map.dump(), R"({"grok:n:default":{"used":2},"codex:n:t":{"used":3}})");
  EXPECT_EQ((*read_usage("n", "", {.principal = &user}))["used"], 2);
}

TEST_F(Records, ClearingOneThreadLeavesTheOtherLaneOfTheNode) {
  for (bool clear_threaded : {true, false}) {
    SCOPED_TRACE(clear_threaded);
    fs::remove_all(state);
    write_usage("n", ordered_json{{"used", 1}}, "claude");
    write_usage("n", ordered_json{{"used", 2}}, "claude", {.thread = "t"});
    write_usage("n", ordered_json{{"used", 3}}, "codex");
    write_usage("m", ordered_json{{"used", 4}}, "claude");
    clear_usage("n", "claude", {.thread = clear_threaded ? std::optional<std::string>("t") : std::nullopt});
    ordered_json map = _load_usage();
    EXPECT_EQ(map.contains("claude:n:t"), !clear_threaded);
    EXPECT_EQ(map.contains("claude:n"), clear_threaded);
    EXPECT_TRUE(map.contains("codex:n"));
    EXPECT_TRUE(map.contains("claude:m"));
  }
}

TEST_F(Records, DamagedUsageFilesAreKeptAndTheSkippedWriteIsLogged) {
  const std::string damaged[] = {"not json", "[1]", "", "\"usage\"", "{\"usage\": {\"claude:n\": {\"model\": \"\xff\"}}}"};
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    write_file(state / "usage.json", text);
    EXPECT_EQ(read_usage("n", "claude"), std::nullopt);
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(write_usage("n", ordered_json{{"used", 1}}, "claude"));
    EXPECT_NO_THROW(clear_usage("n", "claude"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[vardeko] skipped usage write: OSError\n")
        << "the error's message is not logged, and an empty clear logs nothing";
    EXPECT_EQ(read(state / "usage.json"), text);
  }
}

TEST_F(Records, ASymbolicLinkInPlaceOfUsageIsReadButNotReplaced) {
  fs::create_directories(state);
  const std::string target_text = R"({"usage": {"claude:n": {"used": 9}}})";
  write_file(tmp / "elsewhere.json", target_text);
  fs::create_symlink(tmp / "elsewhere.json", state / "usage.json");
  EXPECT_EQ((*read_usage("n", "claude"))["used"], 9);
  ::testing::internal::CaptureStderr();
  write_usage("n", ordered_json{{"used", 10}}, "claude");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[vardeko] skipped usage write: OSError\n");
  EXPECT_TRUE(fs::is_symlink(state / "usage.json"));
  EXPECT_EQ(read(tmp / "elsewhere.json"), target_text);
}

TEST_F(Records, IllShapedUsageMembers) {
  write_file(state / "usage.json", R"({"usage": [1], "keep": 1})");
  EXPECT_EQ(read_usage("n", "claude"), std::nullopt);
  write_usage("n", ordered_json{{"used", 1}}, "claude");
  EXPECT_EQ(read(state / "usage.json"), R"({"usage": {"claude:n": {"used": 1}}})");

  write_file(state / "usage.json", R"({"usage": {"claude:a": 5, "claude:b": {"used": 2}, "claude:c": null}})");
  EXPECT_EQ(read_usage("a", "claude"), std::nullopt);
  EXPECT_EQ(_load_usage().dump(), R"({"claude:b":{"used":2}})");
  clear_usage("b", "claude");
  EXPECT_EQ(read(state / "usage.json"), R"({"usage": {}})") << "a clear that changes the file drops them too";
}

TEST_F(Records, BusyUsageChangesAreLoggedAndSkipped) {
  write_usage("n", ordered_json{{"used", 1}}, "claude", {.principal = &user});
  std::string before = read(_usage_file(&user));
  LockHolder holder(_session_lock_file(&user));
  EXPECT_TRUE(holder.locked());
  ::testing::internal::CaptureStderr();
  auto write = std::async(std::launch::async, [this] {
    write_usage("n", ordered_json{{"used", 2}}, "claude", {.principal = &user});
  });
  auto clear = std::async(std::launch::async, [this] { clear_usage("n", "claude", {.principal = &user}); });
  EXPECT_NO_THROW(write.get());
  EXPECT_NO_THROW(clear.get());
  std::string err = ::testing::internal::GetCapturedStderr();
  holder.release();
  EXPECT_NE(err.find("[vardeko] session-map lock busy; skipped usage write\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[vardeko] session-map lock busy; skipped usage clear\n"), std::string::npos) << err;
  EXPECT_EQ(read(_usage_file(&user)), before);
}

TEST_F(Records, OperatingSystemErrorsOfUsageChangesAreLoggedByKind) {
  write_usage("n", ordered_json{{"used", 1}}, "claude", {.principal = &user});
  std::string before = read(_usage_file(&user));

  // The transaction's lock file is not a regular file.
  fs::remove(_session_lock_file(&user));
  ASSERT_EQ(::mkfifo(_session_lock_file(&user).c_str(), 0600), 0);
  ::testing::internal::CaptureStderr();
  write_usage("n", ordered_json{{"used", 2}}, "claude", {.principal = &user});
  clear_usage("n", "claude", {.principal = &user});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[vardeko] skipped usage write: OSError\n[vardeko] skipped usage clear: OSError\n");
  EXPECT_EQ(read(_usage_file(&user)), before);
  fs::remove(_session_lock_file(&user));

  // The atomic write fails (a folder in the target's place would fail the rename).
  ScopedAtomicWriteFault fault(_usage_file(&user), EISDIR);
  ::testing::internal::CaptureStderr();
  write_usage("n", ordered_json{{"used", 3}}, "claude", {.principal = &user});
  clear_usage("n", "claude", {.principal = &user});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[vardeko] skipped usage write: IsADirectoryError\n"
            "[vardeko] skipped usage clear: IsADirectoryError\n");
  EXPECT_EQ(read(_usage_file(&user)), before);
}

TEST_F(Records, AUsagePayloadThatCannotBeWrittenReachesTheCaller) {
  ordered_json payload = ordered_json::object();
  payload["model"] = std::string("bad \xff");
  EXPECT_ANY_THROW(write_usage("n", payload, "claude", {.principal = &user}));
  EXPECT_FALSE(fs::exists(_usage_file(&user)));
  EXPECT_NO_THROW(session_transaction(&user, 0ms)) << "the transaction was left";
}

TEST_F(Records, TwoThreadsWritingUsageAtOnceKeepBothRecords) {
  constexpr int kPerThread = 25;
  auto writer = [this](std::string prefix) {
    for (int i = 0; i < kPerThread; ++i) {
      write_usage(prefix + std::to_string(i), ordered_json{{"used", i}}, "claude", {.principal = &user});
    }
  };
  auto a = std::async(std::launch::async, writer, "a");
  auto b = std::async(std::launch::async, writer, "b");
  a.get();
  b.get();
  ordered_json map = _load_usage(&user);
  EXPECT_EQ(map.size(), 2u * kPerThread);
  EXPECT_EQ(map["claude:a7:default"]["used"], 7);
  EXPECT_EQ(map["claude:b24:default"]["used"], 24);
}

}  // namespace
}  // namespace vardeko::state
