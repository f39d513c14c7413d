#include "vardeko/bot_settings/store.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/json_writer.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/profiles/profiles.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/state/store.hpp"

namespace vardeko::bot_settings {
namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::error_of;
using testing_support::write_file;

constexpr long long BOT = 111;

// A state folder with the bot profile "alpha" set up as bot 111.
struct Bot : testing_support::StateFolder {
  Bot() { profiles::upsert_profile("alpha", {.bot_id = BOT}); }
  fs::path file() const { return _path("alpha"); }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The code of the SettingsError `f` throws, or "<no error>" / "<other error>".
template <typename F>
std::string code_of(F&& f) {
  try {
    f();
  } catch (const SettingsError& e) {
    return e.code();
  } catch (const std::exception& e) {
    return std::string("<other error> ") + e.what();
  }
  return "<no error>";
}

// Member order set aside: the file is sorted, records keep their own order.
nlohmann::json unordered(const ordered_json& value) { return nlohmann::json::parse(value.dump()); }

ordered_json saved(const Bot& bot) { return ordered_json::parse(platform::files::read_file(bot.file())); }

std::vector<fs::path> leftovers(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".tmp") found.push_back(entry.path());
  }
  return found;
}

// --- Paths -----------------------------------------------------------------------

TEST(StorePaths, AreBelowTheProfileFolderAndCreateNothing) {
  testing_support::StateFolder s;
  EXPECT_EQ(_path("alpha"), s.state / "profiles" / "alpha" / "settings-v1.json");
  EXPECT_EQ(_preview_dir("alpha"), s.state / "profiles" / "alpha" / "settings-previews");
  EXPECT_EQ(_user_dir("alpha", "42"), s.state / "profiles" / "alpha" / "users" / "42");
  EXPECT_FALSE(fs::exists(s.state));
}

// --- The JSON writer ---------------------------------------------------------------

TEST(JsonText, SortedAtEveryDepthIndentedAsciiWithOneFinalNewline) {
  ordered_json body = ordered_json::object();
  body["zeta"] = 1;
  body["alpha"] = {{"b", true}, {"a", nullptr}};
  body["empty_map"] = ordered_json::object();
  body["empty_list"] = ordered_json::array();
  body["list"] = ordered_json::array({ordered_json{{"y", 2}, {"x", "caf\xC3\xA9"}}, "tab\there"});
  body["Upper"] = "quote \" back \\ del \x7f emoji \xF0\x9F\x98\x80";
  const std::string expected =
      "{\n"
      "  \"Upper\": \"quote \\\" back \\\\ del \\u007f emoji \\ud83d\\ude00\",\n"
      "  \"alpha\": {\n"
      "    \"a\": null,\n"
      "    \"b\": true\n"
      "  },\n"
      "  \"empty_list\": [],\n"
      "  \"empty_map\": {},\n"
      "  \"list\": [\n"
      "    {\n"
      "      \"x\": \"caf\\u00e9\",\n"
      "      \"y\": 2\n"
      "    },\n"
      "    \"tab\\there\"\n"
      "  ],\n"
      "  \"zeta\": 1\n"
      "}\n";
  EXPECT_EQ(_json_text(body), expected);
}

TEST(AtomicJson, PrivateFolderPrivateFileNoTemporaryLeft) {
  testing_support::StateFolder s;
  ::umask(022);
  fs::path target = s.state / "profiles" / "alpha" / "settings-v1.json";
  _atomic_json(target, ordered_json{{"b", 1}, {"a", 2}});
  EXPECT_EQ(platform::files::read_file(target), "{\n  \"a\": 2,\n  \"b\": 1\n}\n");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(target.parent_path()), 0700u) << "the file's own folder is private";
  EXPECT_EQ(mode_of(s.state / "profiles"), 0755u) << "ancestors get the default mode";
  EXPECT_TRUE(leftovers(target.parent_path()).empty());

  // An existing folder keeps its mode; a replaced file is private again.
  fs::permissions(target.parent_path(), fs::perms(0750));
  ::chmod(target.c_str(), 0644);
  _atomic_json(target, ordered_json{{"c", 3}});
  EXPECT_EQ(mode_of(target.parent_path()), 0750u);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(platform::files::read_file(target), "{\n  \"c\": 3\n}\n");
}

TEST(AtomicJson, ABodyThatCannotBeWrittenTouchesNothing) {
  testing_support::StateFolder s;
  fs::path target = s.state / "profiles" / "alpha" / "settings-v1.json";
  EXPECT_THROW(_atomic_json(target, ordered_json{{"name", "bad \xFF bytes"}}), platform::json::JsonWriteError);
  EXPECT_FALSE(fs::exists(target.parent_path())) << "not even the folder";
}

TEST(AtomicJson, AFailedReplaceKeepsTheOldFileAndRemovesTheTemporary) {
  testing_support::StateFolder s;
  fs::path target = s.state / "profiles" / "alpha" / "settings-v1.json";
  _atomic_json(target, ordered_json{{"v", 1}});
  {
    ScopedJsonWriteFault fault(target);
    try {
      _atomic_json(target, ordered_json{{"v", 2}});
      ADD_FAILURE() << "the write should fail";
    } catch (const OSError& e) {
      EXPECT_EQ(e.error_number(), 28);
    }
  }
  EXPECT_EQ(platform::files::read_file(target), "{\n  \"v\": 1\n}\n");
  EXPECT_TRUE(leftovers(target.parent_path()).empty());
}

TEST(AtomicJson, UsesATemporaryNamedByTheProcessId) {
  testing_support::StateFolder s;
  fs::path target = s.state / "profiles" / "alpha" / "settings-v1.json";
  fs::create_directories(target.parent_path());
  // A folder squatting on this process's temporary name makes the write fail
  // before the target is touched: the name is the target's plus ".<pid>.tmp".
  fs::path temp = target.parent_path() / ("settings-v1.json." + std::to_string(::getpid()) + ".tmp");
  fs::create_directories(temp / "inside");
  EXPECT_THROW(_atomic_json(target, ordered_json{{"v", 1}}), OSError);
  EXPECT_FALSE(fs::exists(target));
}

// --- Reading ----------------------------------------------------------------------

TEST(LoadStore, NoFileMeansNoneNotActiveAndNothingCreated) {
  testing_support::StateFolder s;
  EXPECT_EQ(_load_store("alpha"), std::nullopt);
  EXPECT_FALSE(active("alpha"));
  EXPECT_FALSE(fs::exists(s.state));
}

TEST(LoadStore, UnreadableFilesAreStoreInvalidAndStillActive) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1, 2]", "a list"},
      {R"({"schema_version": 2})", "another schema"},
      {R"({"bot_id": 111})", "no schema"},
      {R"({"schema_version": "1"})", "schema as text"},
      {R"({"schema_version": true})", "schema as a boolean"},
      {"{\"schema_version\": 1, \"x\": \"\xFF\"}", "bytes that are not UTF-8"},
      {"{\"schema_version\": 1,", "text that is not JSON"},
      {"", "an empty file"},
  };
  for (const auto& [text, label] : cases) {
    testing_support::StateFolder s;
    write_file(_path("alpha"), text);
    try {
      _load_store("alpha");
      ADD_FAILURE() << label << ": no error";
    } catch (const SettingsError& e) {
      EXPECT_EQ(e.code(), "store_invalid") << label;
      EXPECT_EQ(e.message(), "Bot settings cannot be read. They were left unchanged.") << label;
      EXPECT_TRUE(e.fields().empty()) << label;
    }
    EXPECT_TRUE(active("alpha")) << label;
    EXPECT_EQ(platform::files::read_file(_path("alpha")), text) << label << ": left as it was";
  }
  {
    testing_support::StateFolder s;
    fs::create_directories(_path("alpha"));  // a folder where the file belongs
    EXPECT_EQ(code_of([] { _load_store("alpha"); }), "store_invalid");
    EXPECT_TRUE(active("alpha"));
  }
}

TEST(LoadStore, AProfileFolderThatIsAFileHoldsNoSettings) {
  testing_support::StateFolder s;
  write_file(s.state / "profiles" / "alpha", "not a folder");
  EXPECT_EQ(_load_store("alpha"), std::nullopt);
  EXPECT_FALSE(active("alpha"));
}

TEST(LoadStore, AcceptsSchemaOneWhateverElseItHolds) {
  testing_support::StateFolder s;
  write_file(_path("alpha"), R"({"schema_version": 1, "anything": [1]})");
  auto record = _load_store("alpha");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["anything"], ordered_json::array({1}));
  EXPECT_TRUE(active("alpha"));
}

// --- The turn snapshot ------------------------------------------------------------

TEST(TurnSnapshot, AnAbsentFileStaysAbsentUntilTheSnapshotCloses) {
  Bot bot;
  {
    turn_snapshot snap;
    EXPECT_EQ(_load_store("alpha"), std::nullopt);
    write_file(bot.file(), R"({"schema_version": 1, "revision": "r1"})");
    EXPECT_EQ(_load_store("alpha"), std::nullopt);
    EXPECT_FALSE(active("alpha"));
  }
  EXPECT_EQ(_settings_snapshot(), std::nullopt);
  auto record = _load_store("alpha");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["revision"], "r1");
}

TEST(TurnSnapshot, TheFirstErrorIsServedAgainEvenAfterARepair) {
  Bot bot;
  write_file(bot.file(), "[]");
  turn_snapshot snap;
  EXPECT_EQ(code_of([] { _load_store("alpha"); }), "store_invalid");
  write_file(bot.file(), R"({"schema_version": 1})");
  EXPECT_EQ(code_of([] { _load_store("alpha"); }), "store_invalid");
  EXPECT_TRUE(active("alpha"));
  _drop_snapshot("alpha");
  EXPECT_TRUE(_load_store("alpha").has_value());
}

TEST(TurnSnapshot, ReadsServeSeparateRecordsOfTheFirstText) {
  Bot bot;
  write_file(bot.file(), R"({"schema_version": 1, "defaults": {"harness": "codex"}})");
  turn_snapshot snap;
  auto first = _load_store("alpha");
  write_file(bot.file(), R"({"schema_version": 1, "defaults": {"harness": "grok"}})");
  auto second = _load_store("alpha");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  (*first)["defaults"]["harness"] = "orv";
  auto third = _load_store("alpha");
  EXPECT_EQ((*second)["defaults"]["harness"], "codex");
  EXPECT_EQ((*third)["defaults"]["harness"], "codex");
  const auto& cached = _settings_snapshot()->at("alpha");
  ASSERT_TRUE(std::holds_alternative<std::string>(cached));
}

TEST(TurnSnapshot, NestedScopesJoinAndOnlyTheOutermostCloses) {
  Bot bot;
  write_file(bot.file(), R"({"schema_version": 1, "revision": "r1"})");
  {
    turn_snapshot outer;
    _load_store("alpha");
    {
      turn_snapshot inner;
      EXPECT_EQ(_settings_snapshot()->size(), 1u) << "the inner scope joined";
    }
    ASSERT_TRUE(_settings_snapshot().has_value());
    EXPECT_EQ(_settings_snapshot()->count("alpha"), 1u);
    try {
      turn_snapshot inner;
      throw std::runtime_error("turn failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(_settings_snapshot().has_value());
  }
  EXPECT_FALSE(_settings_snapshot().has_value());
  try {
    turn_snapshot outer;
    _load_store("alpha");
    throw std::runtime_error("turn failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "turn failed");
  }
  EXPECT_FALSE(_settings_snapshot().has_value()) << "closed on failure too";
}

TEST(TurnSnapshot, BelongsToItsThread) {
  Bot bot;
  write_file(bot.file(), R"({"schema_version": 1, "revision": "r1"})");
  turn_snapshot snap;
  _load_store("alpha");
  write_file(bot.file(), R"({"schema_version": 1, "revision": "r2"})");
  std::optional<ordered_json> seen;
  bool had_snapshot = true;
  std::thread([&] {
    had_snapshot = _settings_snapshot().has_value();
    seen = _load_store("alpha");
  }).join();
  EXPECT_FALSE(had_snapshot);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["revision"], "r2");
  EXPECT_EQ((*_load_store("alpha"))["revision"], "r1");
}

TEST(TurnSnapshot, DropForgetsOneProfileOnlyAndIsHarmlessWithoutSnapshot) {
  Bot bot;
  profiles::upsert_profile("beta", {.bot_id = 222});
  write_file(_path("alpha"), R"({"schema_version": 1, "revision": "a1"})");
  write_file(_path("beta"), R"({"schema_version": 1, "revision": "b1"})");
  _drop_snapshot("alpha");  // nothing open: nothing happens
  turn_snapshot snap;
  _load_store("alpha");
  _load_store("beta");
  write_file(_path("alpha"), R"({"schema_version": 1, "revision": "a2"})");
  write_file(_path("beta"), R"({"schema_version": 1, "revision": "b2"})");
  _drop_snapshot("alpha");
  EXPECT_EQ((*_load_store("alpha"))["revision"], "a2");
  EXPECT_EQ((*_load_store("beta"))["revision"], "b1");
}

// A change made while the thread has a turn snapshot open starts from the
// file as saved: another process's change made after the snapshot's first
// read must survive it.
TEST(TurnSnapshot, AChangeStartsFromTheSavedFileNotTheSnapshot) {
  Bot bot;
  ordered_json record = _blank(BOT, ordered_json::object());
  record["defaults"]["harness"] = "codex";
  _save("alpha", record);

  turn_snapshot snap;
  auto turn_view = _load_store("alpha");
  ASSERT_TRUE(turn_view);

  // Another process saves meanwhile.
  ordered_json other = saved(bot);
  other["users"]["7"] = {{"stream", "full"}};
  other["revision"] = "0123456789abcdef0123456789abcdef";
  write_file(bot.file(), _json_text(other));

  {
    _locked lock;
    auto fresh = _load_store("alpha");
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)["revision"], "0123456789abcdef0123456789abcdef");
    _layer(*fresh, "default")["stream"] = "chatty";
    _save("alpha", *fresh);
  }
  ordered_json after = saved(bot);
  EXPECT_EQ(after["users"]["7"]["stream"], "full") << "the other process's change is kept";
  EXPECT_EQ(after["defaults"]["stream"], "chatty");
  EXPECT_EQ(after["defaults"]["harness"], "codex");
  // The saving thread's next read sees its own save.
  EXPECT_EQ((*_load_store("alpha"))["revision"], after["revision"]);
}

TEST(TurnSnapshot, AReadUnderTheLockLeavesTheSnapshotAsItWas) {
  Bot bot;
  write_file(bot.file(), R"({"schema_version": 1, "revision": "r1"})");
  turn_snapshot snap;
  EXPECT_EQ((*_load_store("alpha"))["revision"], "r1");
  write_file(bot.file(), R"({"schema_version": 1, "revision": "r2"})");
  {
    _locked lock;
    EXPECT_EQ((*_load_store("alpha"))["revision"], "r2");
    // A change refused here writes nothing ...
  }
  // ... and the turn keeps reading its own frozen copy.
  EXPECT_EQ((*_load_store("alpha"))["revision"], "r1");
}

TEST(TurnSnapshot, AProfileFirstReadUnderTheLockIsNotCached) {
  Bot bot;
  turn_snapshot snap;
  {
    _locked lock;
    EXPECT_EQ(_load_store("alpha"), std::nullopt);
  }
  EXPECT_EQ(_settings_snapshot()->count("alpha"), 0u);
  write_file(bot.file(), R"({"schema_version": 1, "revision": "r1"})");
  EXPECT_EQ((*_load_store("alpha"))["revision"], "r1");
}

// --- Records, saving and layers -------------------------------------------------

TEST(Blank, ANewUnsavedRecord) {
  testing_support::StateFolder s;
  ordered_json provenance = {{"activated", true}, {"origins", ordered_json::object()}, {"at", 1700000000}};
  ordered_json record = _blank(BOT, provenance);
  EXPECT_EQ(record["schema_version"], 1);
  EXPECT_EQ(record["bot_id"], BOT);
  EXPECT_EQ(record["migration"], provenance);
  for (const char* layer : {"defaults", "required", "bot", "users"}) EXPECT_EQ(record[layer], ordered_json::object());
  EXPECT_EQ(record["receipts"], ordered_json::array());
  std::string revision = record["revision"];
  EXPECT_EQ(revision.size(), 32u);
  EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(_blank(BOT, provenance)["revision"], record["revision"]);
  EXPECT_FALSE(fs::exists(s.state / "profiles"));
}

TEST(Save, WritesTheSortedPrivateFileWithANewRevisionEveryTime) {
  Bot bot;
  ordered_json record = _blank(BOT, ordered_json::object());
  std::set<std::string> revisions{record["revision"].get<std::string>()};
  for (int i = 0; i < 3; ++i) {
    _save("alpha", record);
    revisions.insert(record["revision"].get<std::string>());
    EXPECT_EQ(unordered(saved(bot)), unordered(record));
  }
  EXPECT_EQ(revisions.size(), 4u) << "every save draws a new revision, even with nothing else changed";
  std::string text = platform::files::read_file(bot.file());
  EXPECT_EQ(text, _json_text(record));
  EXPECT_EQ(text.rfind("{\n  \"bot\": {},\n  \"bot_id\": 111,\n", 0), 0u) << text;
  EXPECT_EQ(mode_of(bot.file()), 0600u);
  EXPECT_EQ(mode_of(bot.file().parent_path()), 0700u);
  EXPECT_TRUE(active("alpha"));
}

TEST(Save, RefusesAnotherBotAndLeavesFileAndRecord) {
  Bot bot;
  ordered_json first = _blank(BOT, ordered_json::object());
  _save("alpha", first);
  const std::string before = platform::files::read_file(bot.file());
  ordered_json other_bot = _blank(222, ordered_json::object());
  ordered_json no_bot = _blank(BOT, ordered_json::object());
  no_bot.erase("bot_id");
  ordered_json text_bot = _blank(BOT, ordered_json::object());
  text_bot["bot_id"] = "111";
  for (ordered_json* record : {&other_bot, &no_bot, &text_bot}) {
    const ordered_json copy = *record;
    try {
      _save("alpha", *record);
      ADD_FAILURE() << "saved " << copy.dump();
    } catch (const SettingsError& e) {
      EXPECT_EQ(e.code(), "target_changed");
      EXPECT_EQ(e.message(), "This profile is no longer the same bot.");
    }
    EXPECT_EQ(*record, copy) << "revision untouched";
  }
  EXPECT_EQ(platform::files::read_file(bot.file()), before);
}

TEST(Save, ABotThatIsNotSetUpIsNotReadyAndNothingIsWritten) {
  testing_support::StateFolder s;
  profiles::upsert_profile("nobot", {});
  const std::vector<std::string> slugs = {"nobot", "missing", "Bad Slug"};
  for (const auto& slug : slugs) {
    ordered_json record = _blank(BOT, ordered_json::object());
    try {
      _save(slug, record);
      ADD_FAILURE() << slug;
    } catch (const SettingsError& e) {
      EXPECT_EQ(e.code(), "not_ready") << slug;
      EXPECT_EQ(e.message(), "This bot needs setup before its settings can be saved.") << slug;
    }
    EXPECT_FALSE(fs::exists(_path(slug))) << slug;
  }
}

TEST(VerifiedBotId, GivesTheBotIdOrNotReadyWithTheProfileErrorAsCause) {
  Bot bot;
  EXPECT_EQ(_verified_bot_id("alpha"), BOT);
  try {
    _verified_bot_id("missing");
    ADD_FAILURE();
  } catch (const SettingsError& e) {
    EXPECT_EQ(e.code(), "not_ready");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(error_of([&] { std::rethrow_exception(e.cause()); }), "no profile 'missing'.");
  }
}

TEST(Save, InsideASnapshotTheNextReadSeesTheSave) {
  Bot bot;
  ordered_json record = _blank(BOT, ordered_json::object());
  _save("alpha", record);
  turn_snapshot snap;
  ordered_json read = *_load_store("alpha");
  _layer(read, "bot")["name"] = "Ada";
  _save("alpha", read);
  EXPECT_EQ((*_load_store("alpha"))["bot"]["name"], "Ada");
}

TEST(Save, AFailedWriteKeepsTheFileAndTheSnapshotEntry) {
  Bot bot;
  ordered_json record = _blank(BOT, ordered_json::object());
  _save("alpha", record);
  const std::string before = platform::files::read_file(bot.file());
  turn_snapshot snap;
  _load_store("alpha");
  {
    ScopedJsonWriteFault fault(bot.file());
    ordered_json changed = record;
    changed["defaults"]["harness"] = "grok";
    EXPECT_THROW(_save("alpha", changed), OSError);
  }
  EXPECT_EQ(platform::files::read_file(bot.file()), before);
  EXPECT_EQ(_settings_snapshot()->count("alpha"), 1u);
  EXPECT_TRUE(leftovers(bot.file().parent_path()).empty());
}

TEST(Layer, PicksTheScopesMapOfTheRecordItself) {
  Bot bot;
  ordered_json record = _blank(BOT, ordered_json::object());
  const std::vector<std::pair<std::string, std::string>> shared = {
      {"default", "defaults"}, {"required", "required"}, {"bot", "bot"}};
  for (const auto& [scope, member] : shared) {
    _layer(record, scope)["k"] = scope;
    EXPECT_EQ(record[member]["k"], scope);
  }
  // Every other scope is a person's own.
  for (const std::string scope : {"personal", "users", "anything"}) {
    _layer(record, scope, "42")[scope] = true;
    EXPECT_EQ(record["users"]["42"][scope], true) << scope;
  }
  _layer(record, "personal", "43");
  EXPECT_EQ(record["users"]["43"], ordered_json::object()) << "an empty map for a new user";
  _save("alpha", record);
  EXPECT_EQ(saved(bot)["users"]["43"], ordered_json::object());
}

TEST(Layer, APersonalScopeNeedsAUserAndABrokenRecordIsInvalid) {
  testing_support::StateFolder s;
  ordered_json record = _blank(BOT, ordered_json::object());
  for (const std::optional<std::string_view>& user : {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
    try {
      _layer(record, "personal", user);
      ADD_FAILURE();
    } catch (const SettingsError& e) {
      EXPECT_EQ(e.code(), "invalid_request");
      EXPECT_EQ(e.message(), "A personal setting needs a user.");
    }
  }
  EXPECT_EQ(record["users"], ordered_json::object());
  ordered_json missing = record;
  missing.erase("defaults");
  EXPECT_EQ(code_of([&] { _layer(missing, "default"); }), "store_invalid");
  ordered_json listed = record;
  listed["users"] = ordered_json::array();
  EXPECT_EQ(code_of([&] { _layer(listed, "personal", "1"); }), "store_invalid");
  ordered_json user_list = record;
  user_list["users"]["1"] = ordered_json::array();
  EXPECT_EQ(code_of([&] { _layer(user_list, "personal", "1"); }), "store_invalid");
}

// --- The store lock -----------------------------------------------------------------

TEST(StoreLock, IsReentrantAndKnowsWhenHeld) {
  testing_support::StateFolder s;
  EXPECT_FALSE(StoreLock::held());
  {
    _locked outer;
    EXPECT_TRUE(StoreLock::held());
    {
      _locked inner;
      access::transaction also;  // the access registry's own transaction nests too
      EXPECT_TRUE(StoreLock::held());
    }
    EXPECT_TRUE(StoreLock::held());
    bool other_thread_holds = true;
    std::thread([&] { other_thread_holds = StoreLock::held(); }).join();
    EXPECT_FALSE(other_thread_holds);
  }
  EXPECT_FALSE(StoreLock::held());
}

TEST(StoreLock, IsTheAccessRegistrysLockAcrossProcesses) {
  testing_support::StateFolder s;
  testing_support::LockHolder holder(access::_lock_file("telegram"));
  ASSERT_TRUE(holder.locked());
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    _locked lock;
    entered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(entered) << "the store lock waits while another process holds access.lock";
  holder.release();
  EXPECT_TRUE(testing_support::wait_until([&] { return entered.load(); }, std::chrono::seconds(10)));
  waiter.join();
}

// Two processes changing one bot's settings at once, each from inside a turn
// snapshot: every change of both is kept.
TEST(StoreLock, TwoProcessesChangingAtOnceKeepEveryChange) {
  Bot bot;
  ordered_json record = _blank(BOT, ordered_json::object());
  _save("alpha", record);
  constexpr int kChanges = 20;
  auto child = [&](const std::string& user) -> pid_t {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int status = 0;
    try {
      turn_snapshot snap;
      _load_store("alpha");  // the turn's view, soon out of date
      for (int i = 0; i < kChanges; ++i) {
        _locked lock;
        ordered_json current = _load_store("alpha").value();
        _layer(current, "personal", user)["k" + std::to_string(i)] = i;
        _save("alpha", current);
      }
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  };
  pid_t a = child("1001");
  pid_t b = child("1002");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  for (pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ordered_json after = saved(bot);
  for (const char* user : {"1001", "1002"}) {
    ASSERT_TRUE(after["users"].contains(user)) << after.dump();
    EXPECT_EQ(after["users"][user].size(), static_cast<std::size_t>(kChanges)) << user << " " << after.dump();
  }
  EXPECT_TRUE(leftovers(bot.file().parent_path()).empty());
}

// --- Reaching the conversation state -----------------------------------------

TEST(StoreSeam, TheStateModuleSeesWhetherTheStoreIsInForce) {
  Bot bot;
  install_store();
  EXPECT_FALSE(state::catalog_store_active("alpha"));
  EXPECT_EQ(state::_catalog_value(nullptr, "harness", "alpha"), std::nullopt) << "no file: not served";
  ordered_json record = _blank(BOT, ordered_json::object());
  record["defaults"]["harness"] = "codex";
  record["bot"]["name"] = "Ada";
  _save("alpha", record);
  EXPECT_TRUE(state::catalog_store_active("alpha"));
  EXPECT_EQ(state::_catalog_value(nullptr, "harness", "alpha"), nlohmann::json("codex"));
  EXPECT_EQ(state::_catalog_value(nullptr, "name", "alpha"), nlohmann::json("Ada"));
  write_file(bot.file(), "not json");
  EXPECT_TRUE(state::catalog_store_active("alpha")) << "an unreadable store is still in force";
  EXPECT_EQ(code_of([] { state::_catalog_value(nullptr, "harness", "alpha"); }), "store_invalid");
}

TEST(StoreSeam, AValueOfNothingIsNotTheSameAsNotServed) {
  Bot bot;
  install_store();
  ordered_json record = _blank(BOT, ordered_json::object());
  _save("alpha", record);
  auto name = state::_catalog_value(nullptr, "name", "alpha");
  ASSERT_TRUE(name.has_value()) << "the store serves the bot";
  EXPECT_TRUE(name->is_null()) << "and holds no name";
}

TEST(StoreSeam, ARecordOfAnotherBotAnswersTargetChanged) {
  Bot bot;
  install_store();
  ordered_json record = _blank(BOT, ordered_json::object());
  _save("alpha", record);
  profiles::upsert_profile("alpha", {.bot_id = 999});
  EXPECT_EQ(code_of([] { state::_catalog_value(nullptr, "harness", "alpha"); }), "target_changed");
}

TEST(StoreSeam, TheLocalAdministratorsChangesGoToTheBotOrItsDefaults) {
  Bot bot;
  testing_support::ScopedEnv env;
  env.unset("VARDEKO_ASSISTANT_NAME");
  install_store();
  // Neither a settings file nor a ready service: declined, nothing written.
  EXPECT_FALSE(state::_write_catalog("name", "Ada", "alpha"));
  EXPECT_FALSE(fs::exists(bot.file()));
  record_installation_observation();
  EXPECT_TRUE(state::_write_catalog("name", "Ada", "alpha"));
  EXPECT_TRUE(state::_write_catalog("stream", "full", "alpha"));
  ordered_json after = saved(bot);
  EXPECT_EQ(after["bot"]["name"], "Ada");
  EXPECT_EQ(after["defaults"]["stream"], "full");
  EXPECT_FALSE(after["defaults"].contains("name"));
}

}  // namespace
}  // namespace vardeko::bot_settings
