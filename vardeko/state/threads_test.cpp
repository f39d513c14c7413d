#include "vardeko/state/test_support.hpp"
#include "vardeko/state/threads.hpp"

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::state {
namespace {
namespace fs = std::filesystem;
using testing_support::write_file;

class Threads : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"threads"};
  fs::path state = folder.state;
  Principal user{9LL};
  fs::path user_dir = state / "profiles/default/users/9";
  std::string read(const fs::path& p) { return platform::files::read_file(p); }
};

TEST_F(Threads, NothingStored) {
  EXPECT_EQ(read_active(&user), "");
  EXPECT_EQ(read_thread("n", &user), std::nullopt);
  EXPECT_EQ(current_thread("n", &user), "default");
  EXPECT_NO_THROW(clear_active(&user));
}

TEST_F(Threads, ActiveNodeReadsOnlyANonEmptyString) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"active": "site"})", "site"}, {R"({"active": " spaced "})", " spaced "},
      {R"({"active": ""})", ""},         {R"({"active": 3})", ""},
      {R"({"active": null})", ""},       {R"(["site"])", ""},
      {"not json", ""},                  {R"({"other": "x", "active": "b"})", "b"},
  };
  for (const auto& [content, expected] : cases) {
    write_file(user_dir / "active.json", content);
    EXPECT_EQ(read_active(&user), expected) << content;
  }
}

TEST_F(Threads, ActiveNodeWrittenInCompactFormAndCleared) {
  write_file(user_dir / "active.json", R"({"other": 1, "active": "old"})");
  write_active("caf\xC3\xA9", &user);
  EXPECT_EQ(read(user_dir / "active.json"), R"({"active": "caf\u00e9"})");
  EXPECT_EQ(read_active(&user), "caf\xC3\xA9");
  clear_active(&user);
  EXPECT_FALSE(fs::exists(user_dir / "active.json"));
}

TEST_F(Threads, RootLayoutAndNoPrincipalShareTheStateFolderFiles) {
  Principal rooted{9LL, "default", "telegram", true};
  write_active("root-node", &rooted);
  EXPECT_EQ(read_active(nullptr), "root-node");
  EXPECT_TRUE(fs::exists(state / "active.json"));
  write_thread("n", "t", nullptr);
  EXPECT_EQ(read_thread("n", &rooted), "t");
  EXPECT_EQ(read_active(&user), "") << "the per-user folder is separate";
}

TEST_F(Threads, LoaderKeepsOnlyNonEmptyStringThreadsInFileOrder) {
  write_file(user_dir / "thread.json", R"({"threads": {"b": "x", "a": "", "c": 5, "d": "y"}, "extra": 1})");
  EXPECT_EQ(_load_threads(&user), (ThreadMap{{"b", "x"}, {"d", "y"}}));
  EXPECT_EQ(current_thread("a", &user), "default");
  EXPECT_EQ(current_thread("c", &user), "default");
  write_thread("e", "z", &user);
  EXPECT_EQ(read(user_dir / "thread.json"), R"({"threads": {"b": "x", "d": "y", "e": "z"}})");
  write_thread("b", "changed", &user);
  EXPECT_EQ(read(user_dir / "thread.json"), R"({"threads": {"b": "changed", "d": "y", "e": "z"}})");
}

TEST_F(Threads, ExplicitDefaultAndEmptyThreadNames) {
  write_thread("n", "default", &user);
  EXPECT_EQ(read_thread("n", &user), "default");
  write_thread("m", "", &user);
  EXPECT_EQ(read_thread("m", &user), std::nullopt);
  EXPECT_EQ(current_thread("m", &user), "default");
}

TEST_F(Threads, ThreadsOfTheWrongShapeReadAsNone) {
  for (const char* content : {R"({"threads": ["a"]})", R"([1, 2])"}) {
    write_file(user_dir / "thread.json", content);
    EXPECT_TRUE(_load_threads(&user).empty()) << content;
  }
}

TEST_F(Threads, ADamagedThreadFileIsKeptAsideAndTheNewEntryWrittenAlone) {
  // Bytes that cannot be parsed may still hold other nodes' threads that a
  // person could recover: they are kept beside the file, and thread changes
  // work again at once.
  struct Case {
    std::string text;
    bool kept;
  };
  const Case cases[] = {{"{\"threads\": {\"a\": \"x\"", true}, {"caf\xE9", true}, {"", false}, {"[1, 2]", false}};
  fs::path file = user_dir / "thread.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (const auto& copy : testing_state::damaged_copies(file)) fs::remove(copy);
    write_file(file, c.text);
    write_thread("n", "t", &user);
    EXPECT_EQ(read(file), R"({"threads": {"n": "t"}})");
    auto copies = testing_state::damaged_copies(file);
    ASSERT_EQ(copies.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(read(copies[0]), c.text);
    }
  }
}

TEST_F(Threads, LaneThreadRules) {
  Principal rooted{9LL, "default", "telegram", true};
  EXPECT_EQ(_lane_thread("n", nullptr, "t"), "t");
  EXPECT_EQ(_lane_thread("n", nullptr, std::nullopt), std::nullopt);
  EXPECT_EQ(_lane_thread("n", nullptr, ""), "");
  EXPECT_EQ(_lane_thread("n", &rooted, "t"), std::nullopt);
  EXPECT_EQ(_lane_thread("n", &user, "t"), "t");
  EXPECT_EQ(_lane_thread("n", &user, std::nullopt), "default");
  write_thread("n", "feature", &user);
  EXPECT_EQ(_lane_thread("n", &user, ""), "feature");
}

}  // namespace
}  // namespace vardeko::state
