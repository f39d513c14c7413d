#include "vardeko/state/test_support.hpp"
#include "vardeko/state/codex_skills.hpp"
#include "vardeko/state/core.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::state {
namespace {
namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using Headers = std::vector<std::string>;
using testing_support::TempDir;
using testing_support::write_file;

class CodexSkills : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"codex-skills"};
  const TempDir& tmp = folder.tmp;
  fs::path state = folder.state;
  fs::path file = state / "codex-delivered-skills.json";

  std::string read() { return platform::files::read_file(file); }
  std::vector<std::string> session_ids() {
    std::vector<std::string> ids;
    for (const auto& [id, headers] : _load_codex_delivered()) ids.push_back(id);
    return ids;
  }
};

Headers numbered(int from, int to) {
  Headers out;
  for (int i = from; i < to; ++i) out.push_back("SKILL h" + std::to_string(i));
  return out;
}

TEST_F(CodexSkills, TheFileLiesDirectlyInTheStateFolder) {
  EXPECT_EQ(_codex_delivered_file(), file);
  EXPECT_FALSE(fs::exists(state));
}

TEST_F(CodexSkills, WrittenInTheIndentedFormAndReadBack) {
  write_codex_delivered_skills("s1", {"SKILL caf\u00e9 \U0001F600", "SKILL b"});
  write_codex_delivered_skills("s2", {"no"});
  EXPECT_EQ(read(),
            "{\n"
            "  \"sessions\": {\n"
            "    \"s1\": [\n"
            "      \"SKILL caf\\u00e9 \\ud83d\\ude00\",\n"
            "      \"SKILL b\"\n"
            "    ],\n"
            "    \"s2\": []\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(read_codex_delivered_skills("s1"), (Headers{"SKILL caf\u00e9 \U0001F600", "SKILL b"}));
  EXPECT_EQ(read_codex_delivered_skills("s2"), Headers{}) << "an empty list is not none";
  EXPECT_EQ(read_codex_delivered_skills("s3"), std::nullopt);
}

TEST_F(CodexSkills, AnEmptySessionIdDoesNothing) {
  write_codex_delivered_skills("", {"SKILL a"});
  EXPECT_FALSE(fs::exists(file));
  write_codex_delivered_skills("s", {"SKILL a"});
  std::string before = read();
  write_codex_delivered_skills("", {"SKILL b"});
  EXPECT_EQ(read(), before);
  EXPECT_EQ(read_codex_delivered_skills(""), std::nullopt);
}

TEST_F(CodexSkills, HeadersAreCleanedBeforeTheyAreStored) {
  struct Case {
    const char* name;
    Headers given;
    Headers stored;
  };
  const Case cases[] = {
      {"repeats keep their first place", {"SKILL a", "SKILL b", "SKILL a", "SKILL c", "SKILL b"},
       {"SKILL a", "SKILL b", "SKILL c"}},
      {"only text beginning with the exact prefix",
       {"skill a", "SKILL", "SKILLa", " SKILL a", "Skill a", "SKILL  two blanks", "", "SKILL "},
       {"SKILL  two blanks", "SKILL "}},
      {"nothing qualifies", {"x", "skill y"}, {}},
      {"the last 32 of 40", numbered(0, 40), numbered(8, 40)},
      {"the cap applies after repeats are dropped",
       [] {
         Headers h = numbered(0, 32);
         h.insert(h.begin() + 1, "SKILL h0");
         h.push_back("SKILL h31");
         return h;
       }(),
       numbered(0, 32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_codex_delivered_skills("s", c.given);
    EXPECT_EQ(read_codex_delivered_skills("s"), c.stored);
  }
}

TEST_F(CodexSkills, ALaterListReplacesTheEarlierOne) {
  write_codex_delivered_skills("s", {"SKILL a", "SKILL b"});
  write_codex_delivered_skills("s", {"SKILL c"});
  EXPECT_EQ(read_codex_delivered_skills("s"), Headers{"SKILL c"});
}

TEST_F(CodexSkills, TheLeastRecentlyWrittenSessionGoesFirst) {
  for (int i = 0; i < 400; ++i) write_codex_delivered_skills("s" + std::to_string(i), {"SKILL x"});
  ASSERT_EQ(session_ids().size(), 400u);

  // Rewriting a recorded session moves it to the end and removes nothing.
  write_codex_delivered_skills("s0", {"SKILL y"});
  auto ids = session_ids();
  ASSERT_EQ(ids.size(), 400u);
  EXPECT_EQ(ids.front(), "s1");
  EXPECT_EQ(ids.back(), "s0");

  // The 401st session pushes out the least recently written one.
  write_codex_delivered_skills("new", {"SKILL z"});
  ids = session_ids();
  ASSERT_EQ(ids.size(), 400u);
  EXPECT_EQ(read_codex_delivered_skills("s1"), std::nullopt);
  EXPECT_EQ(ids.front(), "s2");
  EXPECT_EQ(ids[ids.size() - 2], "s0");
  EXPECT_EQ(ids.back(), "new");
}

TEST_F(CodexSkills, AFileOverTheSessionCapIsCutFromTheFrontByTheNextWrite) {
  ordered_json sessions = ordered_json::object();
  for (int i = 0; i < 405; ++i) sessions["s" + std::to_string(i)] = ordered_json::array({"SKILL x"});
  write_file(file, ordered_json{{"sessions", sessions}}.dump());
  EXPECT_EQ(session_ids().size(), 405u) << "reading applies no session cap";
  write_codex_delivered_skills("s404", {"SKILL y"});
  auto ids = session_ids();
  ASSERT_EQ(ids.size(), 400u);
  EXPECT_EQ(ids.front(), "s5");
  EXPECT_EQ(ids.back(), "s404");
}

TEST_F(CodexSkills, LoadingKeepsOnlyWellFormedSessionsAndHeaders) {
  ordered_json sessions = ordered_json::object();
  sessions["mixed"] = ordered_json::array({"SKILL a", 5, nullptr, "skill b", "SKILL a", ordered_json::array(), "SKILL c"});
  sessions["not a list"] = "SKILL a";
  sessions["object"] = ordered_json::object();
  sessions[""] = ordered_json::array({"SKILL a"});
  sessions["long"] = numbered(0, 40);
  sessions["empty"] = ordered_json::array();
  write_file(file, ordered_json{{"sessions", sessions}, {"other", 1}}.dump());

  EXPECT_EQ(read_codex_delivered_skills("mixed"), (Headers{"SKILL a", "SKILL a", "SKILL c"}))
      << "repetitions in the file are kept";
  EXPECT_EQ(read_codex_delivered_skills("not a list"), std::nullopt);
  EXPECT_EQ(read_codex_delivered_skills("object"), std::nullopt);
  EXPECT_EQ(read_codex_delivered_skills("long"), numbered(8, 40));
  EXPECT_EQ(read_codex_delivered_skills("empty"), Headers{});
  EXPECT_EQ(session_ids(), (std::vector<std::string>{"mixed", "long", "empty"}));

  write_codex_delivered_skills("new", {"SKILL n"});
  ordered_json doc = ordered_json::parse(read());
  EXPECT_EQ(doc.size(), 1u) << "other top-level members are not written back";
  ordered_json expected = ordered_json::object();
  expected["mixed"] = Headers{"SKILL a", "SKILL a", "SKILL c"};
  expected["long"] = numbered(8, 40);
  expected["empty"] = ordered_json::array();
  expected["new"] = Headers{"SKILL n"};
  EXPECT_EQ(doc["sessions"], expected);
}

TEST_F(CodexSkills, IllShapedSessionsReadAsEmptyAndAreReplaced) {
  for (const char* text : {R"({"sessions": [1]})", R"({"sessions": null})", R"({"x": 1})"}) {
    SCOPED_TRACE(text);
    write_file(file, text);
    EXPECT_TRUE(_load_codex_delivered().empty());
    write_codex_delivered_skills("s", {"SKILL a"});
    EXPECT_EQ(session_ids(), std::vector<std::string>{"s"});
  }
}

// The other sessions' records survive a file that cannot be read back: the
// write refuses instead of replacing it with its own session alone.
TEST_F(CodexSkills, ADamagedFileIsKeptAsideAndTheNewRecordWrittenAlone) {
  struct Case {
    std::string text;
    bool kept;  // bytes that are not JSON are kept under a name of their own
  };
  const Case cases[] = {
      {"not json", true},
      {"{\"sessions\": {\"s\": [\"SKILL \xff\"]}}", true},
      {"", false},
      {"[1, 2]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (const auto& copy : testing_state::damaged_copies(file)) fs::remove(copy);
    write_file(file, c.text);
    EXPECT_EQ(read_codex_delivered_skills("s"), std::nullopt);
    write_codex_delivered_skills("t", {"SKILL a"});
    EXPECT_EQ(read_codex_delivered_skills("t"), Headers{"SKILL a"});
    EXPECT_EQ(nlohmann::json::parse(read())["sessions"].size(), 1u);
    auto copies = testing_state::damaged_copies(file);
    ASSERT_EQ(copies.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(platform::files::read_file(copies[0]), c.text);
    }
  }
}

TEST_F(CodexSkills, ASymbolicLinkIsReadButNotReplaced) {
  fs::create_directories(state);
  const std::string target = R"({"sessions": {"s": ["SKILL a"]}})";
  write_file(tmp / "elsewhere.json", target);
  fs::create_symlink(tmp / "elsewhere.json", file);
  EXPECT_EQ(read_codex_delivered_skills("s"), Headers{"SKILL a"});
  EXPECT_THROW(write_codex_delivered_skills("t", {"SKILL b"}), OSError);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(platform::files::read_file(tmp / "elsewhere.json"), target);
}

TEST_F(CodexSkills, AFailedWriteReachesTheCallerAndReleasesTheLock) {
  write_codex_delivered_skills("s", {"SKILL a"});
  std::string before = read();
  {
    ScopedAtomicWriteFault fault(_codex_delivered_file());
    EXPECT_THROW(write_codex_delivered_skills("t", {"SKILL b"}), OSError);
    EXPECT_EQ(read(), before);
    ASSERT_TRUE(CODEX_DELIVERED_LOCK().try_lock()) << "the lock was released";
    CODEX_DELIVERED_LOCK().unlock();
  }
  write_codex_delivered_skills("t", {"SKILL b"});
  EXPECT_EQ(read_codex_delivered_skills("t"), Headers{"SKILL b"});
}

TEST_F(CodexSkills, TwoThreadsWritingAtOnceKeepBothSessions) {
  constexpr int kPerThread = 40;
  auto writer = [](std::string prefix) {
    for (int i = 0; i < kPerThread; ++i) {
      write_codex_delivered_skills(prefix + std::to_string(i), {"SKILL " + prefix});
    }
  };
  auto a = std::async(std::launch::async, writer, "a");
  auto b = std::async(std::launch::async, writer, "b");
  a.get();
  b.get();
  EXPECT_EQ(session_ids().size(), 2u * kPerThread);
  for (int i = 0; i < kPerThread; ++i) {
    EXPECT_EQ(read_codex_delivered_skills("a" + std::to_string(i)), Headers{"SKILL a"});
    EXPECT_EQ(read_codex_delivered_skills("b" + std::to_string(i)), Headers{"SKILL b"});
  }
}

}  // namespace
}  // namespace vardeko::state
