// What the chat sees while a turn runs, for each stream mode: the exact
// progress lines of representative event streams of every harness, relayed
// through the relays a one-shot run builds for the mode and the consumption
// loop, on a simulated clock with the installation's default pacing.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <nlohmann/json.hpp>

#include "testing/agent_events.hpp"
#include "testing/state_folder.hpp"
#include "vardeko/agent/consume.hpp"
#include "vardeko/agent/turn_relays.hpp"
#include "vardeko/config/timeouts.hpp"

namespace vardeko::agent {
namespace {
namespace ts = testing_support;

struct Shown {
  std::vector<std::string> chat;
  std::optional<std::string> kind;
  std::vector<std::string> log;
};

struct Turn {
  std::string harness = "claude";
  ts::AgentEvents events{};
  bool fanout = false;
  bool qim = false;      // the done check stops the turn at its first tool round
  double spacing = 100;  // seconds between two events: every pace has passed
  double end_after = 1;  // seconds from the last event to the end of the output
};

// Runs one turn on a simulated clock: event i arrives at (i + 1) * spacing,
// the end of the output `end_after` after the last event.
Shown show(const Turn& turn, const std::string& mode) {
  double t = 0;
  std::deque<std::pair<double, LineItem>> items;
  for (std::size_t i = 0; i < turn.events.size(); ++i) {
    items.emplace_back(static_cast<double>(i + 1) * turn.spacing, turn.events[i].dump() + "\n");
  }
  items.emplace_back(static_cast<double>(turn.events.size()) * turn.spacing + turn.end_after, STREAM_END);
  GetItem get = [&](double timeout) -> std::optional<LineItem> {
    if (!items.empty() && items.front().first <= t + timeout) {
      t = std::max(t, items.front().first);
      LineItem item = items.front().second;
      items.pop_front();
      return item;
    }
    t += timeout;
    return std::nullopt;
  };
  Shown shown;
  TurnRelays relays({.on_progress =
                         [&](const std::string& text) {
                           shown.chat.push_back(text);
                           return true;
                         },
                     .stream_mode = mode,
                     .clock = [&] { return t; },
                     .fanout = turn.fanout,
                     .one_shot = true});
  ConsumeOptions loop;
  loop.start = t;
  relays.wire(loop);
  loop.clock = [&] { return t; };
  loop.poll = 1.0;
  loop.progress_mode = mode;
  loop.harness = turn.harness;
  loop.silence_notice = static_cast<double>(config::timeouts().AGENT_SILENCE_NOTICE);
  if (turn.harness == "orv") loop.expected_orv_route = ts::ORV_ROUTE;
  if (turn.qim) loop.on_tool_round = [](const std::vector<ToolRelayCall>&) { return std::string("stop"); };
  shown.kind = _consume(
                   get, [] {}, loop)
                   .kind;
  return shown;
}

using Lines = std::vector<std::string>;
const char* const MODES[] = {"summary", "concise", "chatty", "full"};

const std::string THINK = "\U0001F9E0 Check the failing test first.";
const std::string STEP = "\u25B8 Running the tests now.";
const std::string SAID = "Running the tests now.";
const std::string REPLY = "All 12 tests pass.";
std::string tool_line(const std::string& label) { return "\U0001F527 **" + label + "** \u00B7 `make test`"; }

struct Row {
  std::string name;
  Turn turn;
  std::map<std::string, Lines> chat;  // by stream mode; "summary" always shows nothing
  std::optional<std::string> kind{};
};

// In "concise" the narration before a tool becomes a step line; "chatty"
// relays the narration and paced reasoning lines; "full" adds tool lines
// and gives reasoning at once through the auxiliary relay. A final answer
// reaches the chat as narration in the live modes; the turn's reply itself
// is the driver's to send.
TEST(StreamModeLines, TheExactLinesOfEachModeForEveryHarness) {
  ts::StateFolder state("stream-modes");
  const std::vector<Row> rows{
      {"claude",
       {.harness = "claude", .events = ts::claude_tool_turn_events("S")},
       // Reasoning waits for the reasoning relay's next pass; narration goes at once.
       {{"concise", {STEP}}, {"chatty", {SAID, THINK, REPLY}}, {"full", {THINK, SAID, tool_line("Bash"), REPLY}}}},
      {"codex",
       {.harness = "codex", .events = ts::codex_tool_turn_events("S")},
       {{"concise", {STEP}}, {"chatty", {THINK, SAID, REPLY}}, {"full", {THINK, SAID, tool_line("Shell"), REPLY}}}},
      {"opencode",
       {.harness = "opencode", .events = ts::opencode_tool_turn_events("S")},
       {{"concise", {STEP}}, {"chatty", {SAID, REPLY}}, {"full", {SAID, tool_line("Bash"), REPLY}}}},
      {"orv",
       {.harness = "orv", .events = ts::orv_tool_turn_events("S")},
       {{"concise", {STEP}}, {"chatty", {THINK, SAID, REPLY}}, {"full", {THINK, SAID, tool_line("Bash"), REPLY}}}},
      {"grok",
       {.harness = "grok", .events = ts::grok_tool_turn_events("S")},
       {{"concise", {STEP}}, {"chatty", {THINK, SAID, REPLY}}, {"full", {THINK, SAID, tool_line("Bash"), REPLY}}}},
      {"claude fan-out",
       {.harness = "claude", .events = ts::claude_fanout_events("S"), .fanout = true},
       {{"concise",
         {"\u25B8 Splitting the work in two.", "\U0001F9E9 1/2 done \u2014 Search the docs",
          "\U0001F9E9 2/2 done \u2014 Run the tests"}},
        {"chatty",
         {"Splitting the work in two.", "\U0001F9E9 1/2 done \u2014 Search the docs",
          "\U0001F9E9 2/2 done \u2014 Run the tests", REPLY}},
        {"full",
         {"Splitting the work in two.",
          "\U0001F527 **Subagent** \u00B7 `Search the docs`\n\U0001F527 **Subagent** \u00B7 `Run the tests`",
          "\U0001F9E9 1/2 done \u2014 Search the docs", "\U0001F527 Found 3 pages about the parser.",
          "\U0001F9E9 2/2 done \u2014 Run the tests", "\U0001F527 12 passed", REPLY}}}},
      {"orv continuing in another session",
       {.harness = "orv",
        .events = {ts::orv_session_started("s1"),
                   ts::orv_routed({{"type", "turn.continuing"}, {"sessionId", "s1"}, {"activeSessionId", "s2"}}),
                   ts::orv_text_delta("s2", "Done."), ts::orv_turn_completed("s2", "Done.")}},
       {{"concise", {"\U0001F4AD Continuing safely\u2026"}},
        {"chatty", {"\U0001F4AD Continuing safely\u2026", "Done."}},
        {"full", {"\U0001F4AD Continuing safely\u2026", "Done."}}}},
      {"a quiet turn",
       {.harness = "claude", .events = {ts::claude_init("S")}, .end_after = 1000},
       {{"concise", {"still running \u2014 no output for 15m. Send /stop to cancel."}},
        {"chatty", {"still running \u2014 no output for 15m. Send /stop to cancel."}},
        {"full", {"still running \u2014 no output for 15m. Send /stop to cancel."}}}},
      // With the done check, the first event with tool calls stops the turn
      // before its own narration is relayed; narration held from earlier
      // events is still relayed when the turn finishes.
      {"codex stopped by the done check",
       {.harness = "codex", .events = ts::codex_tool_turn_events("S"), .qim = true},
       {{"concise", {}}, {"chatty", {THINK, SAID}}, {"full", {THINK, SAID}}},
       "qim_done"},
      {"claude stopped by the done check",
       {.harness = "claude", .events = ts::claude_tool_turn_events("S"), .qim = true},
       {{"concise", {}}, {"chatty", {}}, {"full", {}}},
       "qim_done"},
  };
  testing::internal::CaptureStderr();
  for (const auto& row : rows) {
    for (const char* mode : MODES) {
      SCOPED_TRACE(row.name + " / " + mode);
      Shown shown = show(row.turn, mode);
      EXPECT_EQ(shown.kind, row.kind);
      Lines expected = std::string(mode) == "summary" ? Lines{} : row.chat.at(mode);
      EXPECT_EQ(shown.chat, expected);
    }
  }
  testing::internal::GetCapturedStderr();
}

// The mode as the setting spells it: older names and stray case or spaces
// select the same relays.
TEST(StreamModeLines, OlderNamesShowTheSameLines) {
  ts::StateFolder state("stream-modes-aliases");
  Turn turn{.harness = "claude", .events = ts::claude_tool_turn_events("S")};
  EXPECT_EQ(show(turn, "measured").chat, Lines{STEP});
  EXPECT_EQ(show(turn, " Concise ").chat, Lines{STEP});
  EXPECT_EQ(show(turn, "notes").chat, (Lines{SAID, THINK, REPLY}));
}

}  // namespace
}  // namespace vardeko::agent
