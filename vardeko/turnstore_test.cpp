#include "vardeko/turnstore.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vardeko::turnstore {
namespace {
using J = nlohmann::ordered_json;

TEST(TurnWatch, KeepsTheFirstSessionIdItIsTold) {
  Watch watch("claude", "/w", std::nullopt, 0);
  watch.note_session("   ");
  EXPECT_EQ(watch.session_id(), std::nullopt);
  watch.note_session("  abc  ");
  EXPECT_EQ(watch.session_id(), "abc");
  watch.note_session("other");
  EXPECT_EQ(watch.session_id(), "abc");

  Watch spaced("claude", "/w", std::string(" s1 "), 0);
  EXPECT_EQ(spaced.session_id(), " s1 ") << "kept as given at construction";
  Watch empty("claude", std::string(""), std::string(""), 0);
  EXPECT_EQ(empty.session_id(), std::nullopt);
  EXPECT_EQ(empty.cwd(), std::nullopt);
}

TEST(TurnWatch, ProbesOnlyWithAFolderASessionAndAKnownHarness) {
  int reads = 0;
  Watch::Reader reader = [&](const Watch& w) {
    ++reads;
    return std::make_shared<const J>(J{{"type", "result"}, {"session_id", *w.session_id()}});
  };
  EXPECT_EQ(Watch("opencode", "/w", std::string("s"), 0, reader).probe(), nullptr);
  EXPECT_EQ(Watch("claude", std::nullopt, std::string("s"), 0, reader).probe(), nullptr);
  EXPECT_EQ(Watch("claude", "/w", std::nullopt, 0, reader).probe(), nullptr);
  EXPECT_EQ(reads, 0);
  auto found = Watch("codex", "/w", std::string("s"), 0, reader).probe();
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["session_id"], "s");
}

}  // namespace
}  // namespace vardeko::turnstore
