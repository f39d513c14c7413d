#include "vardeko/agent/skills.hpp"

#include <gtest/gtest.h>

#include "vardeko/agent/constants.hpp"

namespace vardeko::agent {
namespace {

const std::string OPEN(SKILL_BLOCK_OPEN);
const std::string CLOSE(SKILL_BLOCK_CLOSE);
const std::string ALPHA = "SKILL alpha (pack directory: /x/alpha)";

TEST(SkillBlocks, MarkerTexts) {
  EXPECT_EQ(OPEN, "<!-- vardeko-invoked-skill -->");
  EXPECT_EQ(CLOSE, "<!-- /vardeko-skill -->");
  EXPECT_EQ(OPEN.size(), 30u);
  EXPECT_EQ(CLOSE.size(), 23u);
}

TEST(SkillBlocks, MarkedForm) {
  struct Case {
    const char* name;
    std::string note;
    SkillBlocks expected;
  };
  const Case cases[] = {
      {"one block, trailing empty line dropped",
       "intro\n" + OPEN + "\n" + ALPHA + "\nbody one\nbody two\n\n" + CLOSE + "\nafter",
       {{ALPHA, ALPHA + "\nbody one\nbody two"}}},
      {"open then close gives nothing", OPEN + "\n" + CLOSE + "\nSKILL beta", {}},
      {"open, empty line, header gives nothing", OPEN + "\n\nSKILL beta\nbody", {}},
      {"no close runs to the end", OPEN + "\nSKILL beta\nb1\nb2", {{"SKILL beta", "SKILL beta\nb1\nb2"}}},
      {"a second open ends the block and starts the next",
       OPEN + "\nSKILL one\nx\n" + OPEN + "\nSKILL two\ny\n" + CLOSE,
       {{"SKILL one", "SKILL one\nx"}, {"SKILL two", "SKILL two\ny"}}},
      {"header alone", OPEN + "\nSKILL solo\n" + CLOSE, {{"SKILL solo", "SKILL solo"}}},
      {"headers between blocks are ignored",
       OPEN + "\nSKILL a\n" + CLOSE + "\n\nSKILL stray\ntext\n" + OPEN + "\nSKILL b\n" + CLOSE,
       {{"SKILL a", "SKILL a"}, {"SKILL b", "SKILL b"}}},
      {"trailing lines of spaces stay", OPEN + "\nSKILL a\nx\n  \n" + CLOSE, {{"SKILL a", "SKILL a\nx\n  "}}},
      {"duplicates stay", OPEN + "\nSKILL a\n" + CLOSE + "\n" + OPEN + "\nSKILL a\n" + CLOSE,
       {{"SKILL a", "SKILL a"}, {"SKILL a", "SKILL a"}}},
      {"CR LF lines are neither markers nor headers", OPEN + "\r\nSKILL a\r\nx\r\n" + CLOSE + "\r\n", {}},
      {"the marker inside a longer line still selects the marked form", "see " + OPEN + " here\n\nSKILL a\nbody", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skill_blocks(c.note), c.expected);
  }
}

TEST(SkillBlocks, UnmarkedForm) {
  struct Case {
    const char* name;
    std::string note;
    SkillBlocks expected;
  };
  const Case cases[] = {
      {"empty note", "", {}},
      {"no headers", "just text\n\nmore", {}},
      {"first line header", "SKILL a\nbody\n\n", {{"SKILL a", "SKILL a\nbody"}}},
      {"a header under a non-empty line starts nothing",
       "intro\n\nSKILL a\nbody\nSKILL b\nmore\n\nSKILL c\nlast\n\nclosing paragraph\n",
       {{"SKILL a", "SKILL a\nbody\nSKILL b\nmore"}, {"SKILL c", "SKILL c\nlast\n\nclosing paragraph"}}},
      {"two identical blocks", "SKILL a\nx\n\nSKILL a\ny", {{"SKILL a", "SKILL a\nx"}, {"SKILL a", "SKILL a\ny"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skill_blocks(c.note), c.expected);
  }
}

TEST(SkillHeader, NamesAndNonHeaders) {
  EXPECT_EQ(_skill_header_name(ALPHA), "alpha");
  EXPECT_EQ(_skill_header_name("SKILL team:lambda/rev.2-x"), "team:lambda/rev.2-x");
  EXPECT_EQ(_skill_header_name("SKILL p (pack directory: /a (b)/c)"), "p");
  for (const char* text : {"", "SKILL  two", "SKILL _under", "SKILL -dash", "SKILL a b", "SKILL a (pack directory: )",
                           " SKILL a", "skill a", "SKILL a (pack directory: /x) tail", "SKILL a\r"}) {
    EXPECT_EQ(_skill_header_name(text), "") << text;
  }
}

}  // namespace
}  // namespace vardeko::agent
