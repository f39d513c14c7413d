// The command table, the /help card (golden texts) and the /stream parse.
#include "vardeko/processor/commands.hpp"

#include <gtest/gtest.h>

#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/processor/texts.hpp"

namespace vardeko::processor {
namespace {

TEST(CommandTable, RowsInMenuOrder) {
  const CommandRows& rows = BOT_COMMANDS();
  ASSERT_EQ(rows.size(), 41u);
  EXPECT_EQ(rows[0].first, "pw");
  EXPECT_EQ(rows[0].second,
            "unlock for " + UNLOCK_TTL_TEXT() + " \xE2\x80\x94 send /pw alone and I'll prompt for the passcode");
  EXPECT_EQ(rows[1], (std::pair<std::string, std::string>{"lock", "lock this Telegram session now"}));
  EXPECT_EQ(rows.back(), (std::pair<std::string, std::string>{"help", "list the commands"}));
  std::vector<std::string> words;
  for (const auto& row : rows) words.push_back(row.first);
  EXPECT_EQ(words,
            (std::vector<std::string>{"pw",       "lock",    "harness", "login",  "logout",  "node",     "thread",
                                      "skill",    "new",     "kill",    "photos", "context", "chime",    "group",
                                      "status",   "s",       "session", "prune",  "compact", "stop",     "x",
                                      "restart",  "effort",  "ef",      "fanout", "model",   "provider", "stream",
                                      "decision", "timeout", "ack",     "intake", "done",    "settings", "agent_run",
                                      "bot",      "name",    "pic",     "ping",   "whoami",  "help"}));
  // A few descriptions with signs outside ASCII, byte for byte.
  EXPECT_EQ(rows[10].second,
            "collect 2\xE2\x80\x93"
            "40 photos into one input: /photos N");
  EXPECT_EQ(rows[16].second,
            "turns on this folder, or /session <node> for every folder of that node; /session kill <id> \xC2\xB7 "
            "/session prune");
  EXPECT_EQ(rows[29].second, "show/set turn limits: /timeout idle 15m \xC2\xB7 /timeout max 3h");
  EXPECT_EQ(rows[2].second,
            "show/set harness: claude|codex|opencode|vardeko|grok; /harness claude opus xh sets model + effort too");
}

TEST(CommandTable, PwDescriptionForAnyLifetime) {
  EXPECT_EQ(_pw_command_description("1 week"),
            "unlock for 1 week \xE2\x80\x94 send /pw alone and I'll prompt for the passcode");
}

struct Help : ::testing::Test {
  testing_support::StateFolder folder{"help"};
  static std::string name_of(std::string_view profile, std::string_view channel) {
    return "Juno (" + std::string(profile) + "/" + std::string(channel) + ")";
  }
};

const std::string FOOTER =
    "Message me normally and I'll answer from your document store.\n\nUser guide: [https://vardeko.tarnix.app]"
    "(https://vardeko.tarnix.app)\nFor agents: [https://vardeko.tarnix.app/llms.txt]"
    "(https://vardeko.tarnix.app/llms.txt)";

TEST_F(Help, CardWithGivenCommands) {
  std::string card = _help_text("work", {.commands = CommandRows{{"help", "list the commands"}, {"a|b", "pipes | too"}},
                                         .channel = "imessage",
                                         .display_name = name_of});
  EXPECT_EQ(card,
            "**I'm Juno (work/imessage)**\n\n"
            "| Command | What it does |\n"
            "| --- | --- |\n"
            "| `/help` | list the commands |\n"
            "| `/a\\|b` | pipes \\| too |\n\n" +
                FOOTER);
}

TEST_F(Help, EmptyListGivesNoTable) {
  EXPECT_EQ(_help_text("default", {.commands = CommandRows{}, .display_name = name_of}),
            "**I'm Juno (default/telegram)**\n\n" + FOOTER);
}

TEST_F(Help, NoListTablesEveryMenuRow) {
  std::string card = _help_text("default", {.display_name = name_of});
  for (const auto& [command, description] : BOT_COMMANDS()) {
    std::string cell;
    for (char c : description) cell += c == '|' ? std::string("\\|") : std::string(1, c);
    EXPECT_NE(card.find("| `/" + command + "` | " + cell + " |\n"), std::string::npos) << command;
  }
}

TEST_F(Help, WithoutANameLookupTheConfiguredNameIsUsed) {
  testing_support::ScopedEnv env;
  env.set("VARDEKO_ASSISTANT_NAME", "Orla");
  EXPECT_EQ(_help_text("default", {.commands = CommandRows{}}), "**I'm Orla**\n\n" + FOOTER);
}

TEST(StreamCommand, ParseTable) {
  struct Case {
    std::string text;
    StreamCommand expected;
  };
  const Case cases[] = {
      {"/stream", {}},
      {"", {}},
      {"   /stream   ", {}},
      {"/stream concise", {.mode = "concise", .qim = false}},
      {"/stream concise -qim", {.mode = "concise", .qim = true}},
      {"/stream -qim concise", {.mode = "concise", .qim = true}},
      {"/stream \xE2\x80\x94QIM", {.qim = true}},
      {"/stream \xE2\x80\x94\xE2\x80\x94qim", {.qim = true}},
      {"/stream \xE2\x80\x93"
       "decision",
       {.qim = true}},
      {"/stream -qim off", {.qim = false}},
      {"/stream -qim off -decision", {.qim = true}},
      {"/stream off", {.mode = "summary", .qim = false}},
      {"/stream off -qim", {.mode = "summary", .qim = true}},
      {"/stream -qim off off", {.qim = false}},
      {"/stream Measured", {.mode = "concise", .qim = false}},
      {"/stream notes", {.mode = "chatty", .qim = false}},
      {"/stream@MyBot full --decision", {.mode = "full", .qim = true}},
      {"/stream loud -qim", {.rejected = "loud"}},
      {"/stream concise Full", {.rejected = "Full"}},
      {"/stream -qim on", {.rejected = "on"}},
      {"/stream \xE2\x80\x94Loud x", {.rejected = "\xE2\x80\x94Loud"}},
      {"/stream\tconcise\n-qim", {.mode = "concise", .qim = true}},
  };
  for (const auto& c : cases) {
    StreamCommand got = parse_stream_command(c.text);
    EXPECT_EQ(got.mode, c.expected.mode) << c.text;
    EXPECT_EQ(got.qim, c.expected.qim) << c.text;
    EXPECT_EQ(got.rejected, c.expected.rejected) << c.text;
  }
}

}  // namespace
}  // namespace vardeko::processor
