#include "vardeko/agent/codex_skills.hpp"

#include <gtest/gtest.h>

#include "testing/state_folder.hpp"
#include "vardeko/agent/constants.hpp"
#include "vardeko/state/codex_skills.hpp"
#include "vardeko/state/core.hpp"

namespace vardeko::agent {
namespace {

using Headers = std::vector<std::string>;
using testing_support::StateFolder;

const std::string LEAD = "INVOKED SKILL director brief (bridge-stated; follow it for the owner's message below):";
const std::string BRIEF =
    "BOT CHANNEL director brief (bridge-stated; the session-start developer note can be stale). This brief replaces "
    "earlier BOT CHANNEL and PERSONA blocks, including those in the session-start note. Use only the current channel "
    "context below. Earlier retrieved bot sections are history; read them again only when this context permits it. "
    "This brief yields to the safety note, the seated identity, node guardrails, and apex-to-node directives.\n";

std::string marked(const std::string& header, const std::string& body) {
  return std::string(SKILL_BLOCK_OPEN) + "\n" + header + "\n" + body + "\n" + std::string(SKILL_BLOCK_CLOSE);
}

const std::string A = "SKILL alpha (pack directory: /p/alpha)";
const std::string B = "SKILL beta";
const std::string V = "SKILL vardeko";

std::string note_of(std::initializer_list<std::pair<std::string, std::string>> blocks) {
  std::string note = "Persona line.";
  for (const auto& [header, body] : blocks) note += "\n\n" + marked(header, body);
  return note;
}

TEST(CodexSkillDelivery, FixedTexts) {
  EXPECT_EQ(std::string(CODEX_INVOKED_SKILL_LEAD), LEAD);
  EXPECT_EQ(LEAD.size(), 86u);
  EXPECT_EQ(std::string(BOT_CHANNEL_BRIEF), BRIEF);
  EXPECT_EQ(BRIEF.size(), 438u);
  EXPECT_EQ(std::string(NO_BOT_CONTEXT).size(), 53u);
}

TEST(CodexSkillDelivery, PrefixOfBlocks) {
  EXPECT_EQ(_codex_skill_prefix({}), "");
  EXPECT_EQ(_codex_skill_prefix({{A, A + "\nbody a"}, {B, B + "\nbody b"}}),
            LEAD + "\n" + A + "\nbody a\n\n" + B + "\nbody b");
}

TEST(CodexSkillDelivery, ResumePlanAgainstTheRecord) {
  StateFolder state("codex-skills");
  std::string note_ab = note_of({{A, "body a"}, {B, "body b"}});

  // No record, no blocks: nothing to send or record.
  EXPECT_EQ(_codex_resume_skill_plan("plain note", "s0"), std::make_pair(std::string(), std::optional<Headers>()));

  // No record: everything but the always-on skill is sent.
  auto only_vardeko = _codex_resume_skill_plan(note_of({{V, "always"}}), "s1");
  EXPECT_EQ(only_vardeko.first, "");
  EXPECT_EQ(only_vardeko.second, Headers{V});
  auto capital = _codex_resume_skill_plan(note_of({{"SKILL Vardeko", "v"}}), "s1");
  EXPECT_EQ(capital.first, LEAD + "\nSKILL Vardeko\nv") << "only the exact name is always on";

  // Record [A], note A and B: only B is sent; both are recorded.
  state::write_codex_delivered_skills("s2", {A});
  auto plan = _codex_resume_skill_plan(note_ab, "s2");
  EXPECT_EQ(plan.first, LEAD + "\n" + B + "\nbody b");
  EXPECT_EQ(plan.second, (Headers{A, B}));

  // Everything received: nothing sent again.
  state::write_codex_delivered_skills("s3", {A, B});
  EXPECT_EQ(_codex_resume_skill_plan(note_ab, "s3").first, "");

  // A record and a note without blocks: record an empty list.
  auto none = _codex_resume_skill_plan("no skills", "s3");
  EXPECT_EQ(none.first, "");
  EXPECT_EQ(none.second, Headers{});

  // Another pack directory is another header: sent again.
  state::write_codex_delivered_skills("s4", {"SKILL alpha (pack directory: /old/alpha)"});
  EXPECT_EQ(_codex_resume_skill_plan(note_of({{A, "body a"}}), "s4").first, LEAD + "\n" + A + "\nbody a");

  // The same block twice, not yet received: both texts are sent.
  state::write_codex_delivered_skills("s5", {});
  auto twice = _codex_resume_skill_plan(note_of({{B, "one"}, {B, "two"}}), "s5");
  EXPECT_EQ(twice.first, LEAD + "\n" + B + "\none\n\n" + B + "\ntwo");
  EXPECT_EQ(twice.second, (Headers{B, B}));
}

TEST(CodexSkillDelivery, RecordingReplacesTheSessionsEntry) {
  StateFolder state("codex-skills");
  EXPECT_EQ(_codex_fresh_skill_headers("no blocks"), std::nullopt);
  auto fresh = _codex_fresh_skill_headers(note_of({{A, "a"}, {B, "b"}, {A, "a again"}}));
  EXPECT_EQ(fresh, (Headers{A, B, A}));

  _record_codex_delivered_skills(std::nullopt, Headers{A});
  _record_codex_delivered_skills("", Headers{A});
  _record_codex_delivered_skills("s1", std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(state / "codex-delivered-skills.json"));

  _record_codex_delivered_skills("s1", fresh);
  EXPECT_EQ(state::read_codex_delivered_skills("s1"), (Headers{A, B}));
  // A later turn with only A: B drops out and is sent again when it returns.
  _record_codex_delivered_skills("s1", Headers{A});
  EXPECT_EQ(state::read_codex_delivered_skills("s1"), Headers{A});
  EXPECT_EQ(_codex_resume_skill_plan(note_of({{A, "a"}, {B, "b"}}), "s1").first, LEAD + "\n" + B + "\nb");
  _record_codex_delivered_skills("s1", Headers{});
  EXPECT_EQ(state::read_codex_delivered_skills("s1"), Headers{});
}

TEST(CodexSkillDelivery, AFailedRecordIsLoggedAndForgotten) {
  StateFolder state("codex-skills");
  _record_codex_delivered_skills("s1", Headers{A});
  state::ScopedAtomicWriteFault fault(state / "codex-delivered-skills.json");
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(_record_codex_delivered_skills("s1", Headers{B}));
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(logged.starts_with("[vardeko.agent] codex skill delivery record failed: ")) << logged;
  EXPECT_TRUE(logged.ends_with("\n"));
  EXPECT_EQ(state::read_codex_delivered_skills("s1"), Headers{A}) << "the earlier entry stays";
}

TEST(CodexSkillDelivery, BotChannelSlotAndBrief) {
  std::string slot = "BOT CHANNEL: @helper_bot speaks as Ana.\nSecond line.";
  std::string note = "Intro.\n\n" + slot + "\n\nPERSONA block.";
  EXPECT_EQ(_bot_channel_slot(note), slot);
  EXPECT_EQ(_bot_channel_slot(""), "");
  EXPECT_EQ(_bot_channel_slot("Intro.\n\n\nBOT CHANNEL x"), "") << "three line feeds leave one in front";
  EXPECT_EQ(_bot_channel_slot("Intro.\n\n BOT CHANNEL x"), "");
  EXPECT_EQ(_bot_channel_slot("BOT CHANNEL first"), "BOT CHANNEL first");

  EXPECT_EQ(codex_resume_bot_prefix(note), BRIEF + slot);
  EXPECT_EQ(codex_resume_bot_prefix("Intro.\n\nBOT CHANNEL: cannot store a bot record here."), "");
  EXPECT_EQ(codex_resume_bot_prefix("Intro.\n\nBOT CHANNEL: no bot record yet."), "");
  EXPECT_EQ(codex_resume_bot_prefix("No channel."), "");
  EXPECT_EQ(codex_resume_bot_prefix(note, {.bot_context = ""}),
            BRIEF + "No bot note or character file is active on this turn.");
  EXPECT_EQ(codex_resume_bot_prefix("", {.bot_context = "no bot record yet"}), BRIEF + "no bot record yet");
}

}  // namespace
}  // namespace vardeko::agent
