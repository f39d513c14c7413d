#pragma once
// What the five agent tools write, in the shapes the bridge reads: one JSON
// event per line on standard output (claude stream-json, codex exec --json,
// opencode run --format json, the orv runtime's machine events, grok's
// streamed events), and the session files the store fallback reads when
// standard output goes quiet (the claude transcript, the codex rollout, the
// grok session folder).
//
// One place for these fixtures: the stand-in programs are scripted with them
// (testing/agent_stand_ins.hpp) and the stream parser and consumer tests read
// the very same events, so a shape that changes here changes for both.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testing_support {

using AgentEvents = std::vector<nlohmann::json>;

inline constexpr const char* AGENT_HARNESSES[] = {"claude", "codex", "opencode", "orv", "grok"};

// The texts of the representative tool turn of every harness: the agent
// thinks, says what it is about to do, runs one command and answers.
inline constexpr const char* TURN_REASONING = "Check the failing test first.";
inline constexpr const char* TURN_NARRATION = "Running the tests now.";
inline constexpr const char* TURN_COMMAND = "make test";
inline constexpr const char* TURN_REPLY = "All 12 tests pass.";

// --- claude: stream-json ------------------------------------------------------------

inline nlohmann::json claude_init(const std::string& session_id) {
  return {{"type", "system"}, {"subtype", "init"}, {"session_id", session_id}};
}
inline nlohmann::json claude_assistant(nlohmann::json content, const std::string& session_id = "") {
  nlohmann::json event = {{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", std::move(content)}}}};
  if (!session_id.empty()) event["session_id"] = session_id;
  return event;
}
inline nlohmann::json claude_text_block(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
inline nlohmann::json claude_thinking_block(const std::string& text) {
  return {{"type", "thinking"}, {"thinking", text}};
}
inline nlohmann::json claude_tool_use_block(const std::string& id, const std::string& name, nlohmann::json input) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}
inline nlohmann::json claude_text(const std::string& text) {
  return claude_assistant(nlohmann::json::array({claude_text_block(text)}));
}
inline nlohmann::json claude_tool_result(const std::string& tool_use_id, const std::string& content) {
  return {{"type", "user"},
          {"message",
           {{"role", "user"},
            {"content",
             nlohmann::json::array({{{"type", "tool_result"}, {"tool_use_id", tool_use_id}, {"content", content}}})}}}};
}
inline nlohmann::json claude_result(const std::string& session_id, const std::string& reply, bool is_error = false) {
  return {{"type", "result"},
          {"subtype", is_error ? "error_during_execution" : "success"},
          {"is_error", is_error},
          {"result", reply},
          {"session_id", session_id},
          {"num_turns", 1},
          {"usage", {{"input_tokens", 1200}, {"cache_read_input_tokens", 3000}, {"output_tokens", 300}}}};
}

inline AgentEvents claude_success_events(const std::string& session_id, const std::string& reply) {
  return {claude_init(session_id), claude_assistant(nlohmann::json::array({claude_text_block(reply)}), session_id),
          claude_result(session_id, reply)};
}

inline AgentEvents claude_tool_turn_events(const std::string& session_id) {
  return {
      claude_init(session_id),
      claude_assistant(nlohmann::json::array({claude_thinking_block(TURN_REASONING), claude_text_block(TURN_NARRATION),
                                              claude_tool_use_block("toolu_1", "Bash", {{"command", TURN_COMMAND}})}),
                       session_id),
      claude_tool_result("toolu_1", "12 passed"),
      claude_assistant(nlohmann::json::array({claude_text_block(TURN_REPLY)}), session_id),
      claude_result(session_id, TURN_REPLY)};
}

// A fan-out turn: two sub-agents started with the Task tool, both finished.
inline AgentEvents claude_fanout_events(const std::string& session_id) {
  return {claude_init(session_id),
          claude_assistant(
              nlohmann::json::array({claude_text_block("Splitting the work in two."),
                                     claude_tool_use_block("task_a", "Task", {{"description", "Search the docs"}}),
                                     claude_tool_use_block("task_b", "Task", {{"description", "Run the tests"}})}),
              session_id),
          claude_tool_result("task_a", "Found 3 pages about the parser."),
          claude_tool_result("task_b", "12 passed"),
          claude_assistant(nlohmann::json::array({claude_text_block(TURN_REPLY)}), session_id),
          claude_result(session_id, TURN_REPLY)};
}

// --- codex: exec --json ---------------------------------------------------------------

inline nlohmann::json codex_agent_message(const std::string& id, const std::string& text) {
  return {{"type", "item.completed"}, {"item", {{"id", id}, {"type", "agent_message"}, {"text", text}}}};
}
inline nlohmann::json codex_turn_completed() {
  return {{"type", "turn.completed"},
          {"usage", {{"input_tokens", 5000}, {"cached_input_tokens", 0}, {"output_tokens", 400}}}};
}

inline AgentEvents codex_success_events(const std::string& thread_id, const std::string& reply) {
  return {{{"type", "thread.started"}, {"thread_id", thread_id}},
          {{"type", "turn.started"}},
          codex_agent_message("item_0", reply),
          codex_turn_completed()};
}

inline AgentEvents codex_tool_turn_events(const std::string& thread_id) {
  return {{{"type", "thread.started"}, {"thread_id", thread_id}},
          {{"type", "turn.started"}},
          {{"type", "item.completed"}, {"item", {{"id", "item_0"}, {"type", "reasoning"}, {"text", TURN_REASONING}}}},
          codex_agent_message("item_1", TURN_NARRATION),
          {{"type", "item.started"},
           {"item",
            {{"id", "item_2"},
             {"type", "command_execution"},
             {"command", TURN_COMMAND},
             {"aggregated_output", ""},
             {"status", "in_progress"}}}},
          {{"type", "item.completed"},
           {"item",
            {{"id", "item_2"},
             {"type", "command_execution"},
             {"command", TURN_COMMAND},
             {"aggregated_output", "12 passed\n"},
             {"exit_code", 0},
             {"status", "completed"}}}},
          codex_agent_message("item_3", TURN_REPLY),
          codex_turn_completed()};
}

inline AgentEvents codex_failed_events(const std::string& thread_id, const std::string& message) {
  return {{{"type", "thread.started"}, {"thread_id", thread_id}},
          {{"type", "turn.started"}},
          {{"type", "turn.failed"}, {"error", {{"message", message}}}}};
}

// --- opencode: run --format json --------------------------------------------------------
// Every part names its session and message; a step ends with its reason
// ("stop" for the end of the answer).

inline nlohmann::json opencode_part_event(const std::string& type, const std::string& session_id, nlohmann::json part) {
  part["sessionID"] = session_id;
  return {{"type", type}, {"timestamp", 1700000000000}, {"sessionID", session_id}, {"part", std::move(part)}};
}
inline nlohmann::json opencode_step_start(const std::string& session_id, const std::string& part_id,
                                          const std::string& message_id) {
  return opencode_part_event("step_start", session_id,
                             {{"id", part_id}, {"messageID", message_id}, {"type", "step-start"}});
}
inline nlohmann::json opencode_text(const std::string& session_id, const std::string& part_id,
                                    const std::string& message_id, const std::string& text) {
  return opencode_part_event("text", session_id,
                             {{"id", part_id}, {"messageID", message_id}, {"type", "text"}, {"text", text}});
}
inline nlohmann::json opencode_tool(const std::string& session_id, const std::string& part_id,
                                    const std::string& message_id, const std::string& tool, nlohmann::json input,
                                    const std::string& output) {
  return opencode_part_event("tool_use", session_id,
                             {{"id", part_id},
                              {"messageID", message_id},
                              {"type", "tool"},
                              {"callID", "call_" + part_id},
                              {"tool", tool},
                              {"state", {{"status", "completed"}, {"input", std::move(input)}, {"output", output}}}});
}
inline nlohmann::json opencode_step_finish(const std::string& session_id, const std::string& part_id,
                                           const std::string& message_id, const std::string& reason) {
  return opencode_part_event("step_finish", session_id,
                             {{"id", part_id}, {"messageID", message_id}, {"type", "step-finish"}, {"reason", reason}});
}

inline AgentEvents opencode_success_events(const std::string& session_id, const std::string& reply) {
  return {opencode_step_start(session_id, "prt_1", "msg_1"), opencode_text(session_id, "prt_2", "msg_1", reply),
          opencode_step_finish(session_id, "prt_3", "msg_1", "stop")};
}

inline AgentEvents opencode_tool_turn_events(const std::string& session_id) {
  return {opencode_step_start(session_id, "prt_1", "msg_1"),
          opencode_text(session_id, "prt_2", "msg_1", TURN_NARRATION),
          opencode_tool(session_id, "prt_3", "msg_1", "bash", {{"command", TURN_COMMAND}}, "12 passed"),
          opencode_step_finish(session_id, "prt_4", "msg_1", "tool-calls"),
          opencode_step_start(session_id, "prt_5", "msg_2"),
          opencode_text(session_id, "prt_6", "msg_2", TURN_REPLY),
          opencode_step_finish(session_id, "prt_7", "msg_2", "stop")};
}

// --- orv: the runtime's machine events ---------------------------------------------------
// Lifecycle events carry the route's identity; the route "anthropic-api"
// expects the provider "anthropic" and the auth "api_key".

inline constexpr const char* ORV_ROUTE = "anthropic-api";

inline nlohmann::json orv_routed(nlohmann::json event) {
  event["route"] = ORV_ROUTE;
  event["provider"] = "anthropic";
  event["auth"] = "api_key";
  return event;
}
inline nlohmann::json orv_session_started(const std::string& session_id) {
  return orv_routed(
      {{"type", "session.started"}, {"sessionId", session_id}, {"model", "sonnet"}, {"toolset", "coding"}});
}
inline nlohmann::json orv_text_delta(const std::string& session_id, const std::string& text) {
  return {{"type", "text_delta"}, {"sessionId", session_id}, {"text", text}};
}
inline nlohmann::json orv_thinking_delta(const std::string& session_id, const std::string& text) {
  return {{"type", "thinking_delta"}, {"sessionId", session_id}, {"text", text}};
}
inline nlohmann::json orv_turn_completed(const std::string& session_id, const std::string& reply) {
  return orv_routed({{"type", "turn.completed"},
                     {"sessionId", session_id},
                     {"reply", reply},
                     {"finishReason", "end_turn"},
                     {"contextTokensUsed", 900},
                     {"contextWindowTokens", 200000}});
}
inline nlohmann::json orv_turn_error(const std::string& session_id, const std::string& code, const std::string& error) {
  return orv_routed({{"type", "turn.error"}, {"sessionId", session_id}, {"code", code}, {"error", error}});
}

inline AgentEvents orv_success_events(const std::string& session_id, const std::string& reply) {
  return {orv_session_started(session_id), orv_text_delta(session_id, reply), orv_turn_completed(session_id, reply)};
}

inline AgentEvents orv_tool_turn_events(const std::string& session_id) {
  nlohmann::json input = {{"command", TURN_COMMAND}};
  return {orv_session_started(session_id),
          orv_thinking_delta(session_id, "Check the failing "),
          orv_thinking_delta(session_id, "test first."),
          orv_text_delta(session_id, "Running the "),
          orv_text_delta(session_id, "tests now."),
          {{"type", "tool_use_start"}, {"sessionId", session_id}, {"block", 0}, {"tool", "bash"}},
          {{"type", "tool_use_input_delta"}, {"sessionId", session_id}, {"block", 0}, {"delta", input.dump()}},
          {{"type", "tool_use_done"}, {"sessionId", session_id}, {"block", 0}, {"tool", "bash"}, {"input", input}},
          {{"type", "tool_result"}, {"sessionId", session_id}, {"block", 0}, {"tool", "bash"}, {"output", "12 passed"}},
          orv_text_delta(session_id, "All 12 tests "),
          orv_text_delta(session_id, "pass."),
          orv_turn_completed(session_id, TURN_REPLY)};
}

// --- grok: streamed events -----------------------------------------------------------------
// Visible text and reasoning come in pieces ("text" and "thought" with the
// piece in "data"); tools as "tool_call" and "tool_call_update"; "usage"
// closes an answer, "end" the turn.

inline nlohmann::json grok_text(const std::string& piece) { return {{"type", "text"}, {"data", piece}}; }
inline nlohmann::json grok_thought(const std::string& piece) { return {{"type", "thought"}, {"data", piece}}; }
inline nlohmann::json grok_end(const std::string& session_id) {
  return {{"type", "end"}, {"sessionId", session_id}, {"stopReason", "end_turn"}, {"num_turns", 1}};
}

inline AgentEvents grok_success_events(const std::string& session_id, const std::string& reply) {
  return {grok_text(reply), {{"type", "usage"}, {"stopReason", "end_turn"}}, grok_end(session_id)};
}

inline AgentEvents grok_tool_turn_events(const std::string& session_id) {
  return {grok_thought("Check the failing "),
          grok_thought("test first."),
          grok_text("Running the "),
          grok_text("tests now."),
          {{"type", "tool_call"},
           {"toolCallId", "call_1"},
           {"toolName", "bash"},
           {"title", "bash"},
           {"rawInput", {{"command", TURN_COMMAND}}},
           {"status", "in_progress"}},
          {{"type", "tool_call_update"}, {"toolCallId", "call_1"}, {"status", "completed"}, {"rawOutput", "12 passed"}},
          grok_text("All 12 tests "),
          grok_text("pass."),
          {{"type", "usage"}, {"stopReason", "end_turn"}},
          grok_end(session_id)};
}

// The typical finished turn of a harness by name.
inline AgentEvents success_events(const std::string& harness, const std::string& session_id, const std::string& reply) {
  if (harness == "codex") return codex_success_events(session_id, reply);
  if (harness == "opencode") return opencode_success_events(session_id, reply);
  if (harness == "orv") return orv_success_events(session_id, reply);
  if (harness == "grok") return grok_success_events(session_id, reply);
  return claude_success_events(session_id, reply);
}

// The representative tool turn of a harness by name.
inline AgentEvents tool_turn_events(const std::string& harness, const std::string& session_id) {
  if (harness == "codex") return codex_tool_turn_events(session_id);
  if (harness == "opencode") return opencode_tool_turn_events(session_id);
  if (harness == "orv") return orv_tool_turn_events(session_id);
  if (harness == "grok") return grok_tool_turn_events(session_id);
  return claude_tool_turn_events(session_id);
}

// What `orv capabilities --json` prints: schema 1, the four route
// capabilities, and image input as asked.
inline nlohmann::json orv_capabilities_document(bool images) {
  return {{"schemaVersion", 1},
          {"capabilities",
           {{"sdkRun", true}, {"routes", true}, {"structuredInput", true}, {"toolsets", true}, {"images", images}}}};
}

// --- session files the harness tools write ---------------------------------------------------

// One file a tool writes: appended to `path`.
struct SessionFile {
  std::filesystem::path path{};
  std::string content{};
};

// An ISO 8601 UTC time stamp, seconds from now (negative: in the past).
inline std::string iso_time(double from_now = 0) {
  auto when = std::chrono::system_clock::now() +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(from_now));
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  return text;
}

inline std::string jsonl(const std::vector<nlohmann::json>& rows) {
  std::string out;
  for (const auto& row : rows) out += row.dump() + "\n";
  return out;
}

// The claude transcript of a finished turn: ~/.claude/projects/<the working
// folder with every character but ASCII letters and digits as "-">/<session>.jsonl,
// the last main-chain assistant message ended by "end_turn" and followed only
// by bookkeeping rows.
inline SessionFile claude_transcript_file(const std::filesystem::path& home, const std::string& cwd,
                                          const std::string& session_id, const std::string& reply,
                                          const std::string& timestamp = iso_time()) {
  std::string project = cwd;
  for (char& c : project) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  std::vector<nlohmann::json> rows{
      {{"type", "user"},
       {"sessionId", session_id},
       {"timestamp", timestamp},
       {"message", {{"role", "user"}, {"content", "the prompt"}}}},
      {{"type", "assistant"},
       {"isSidechain", true},
       {"timestamp", timestamp},
       {"message", {{"role", "assistant"}, {"stop_reason", "end_turn"}, {"content", "a side chain"}}}},
      {{"type", "assistant"},
       {"isSidechain", false},
       {"sessionId", session_id},
       {"timestamp", timestamp},
       {"message",
        {{"role", "assistant"},
         {"stop_reason", "end_turn"},
         {"content", nlohmann::json::array(
                         {{{"type", "thinking"}, {"thinking", "done"}}, {{"type", "text"}, {"text", reply}}})}}}},
      {{"type", "system"}, {"subtype", "turn_duration"}, {"timestamp", timestamp}},
      {{"type", "last-prompt"}, {"sessionId", session_id}}};
  return {home / ".claude" / "projects" / project / (session_id + ".jsonl"), jsonl(rows)};
}

// The codex rollout of a finished task: ~/.codex/sessions/YYYY/MM/DD/
// rollout-<time>-<session>.jsonl, its last row the "task_complete" event.
inline SessionFile codex_rollout_file(const std::filesystem::path& home, const std::string& session_id,
                                      const std::string& reply, const std::string& timestamp = iso_time()) {
  std::string day = timestamp.substr(0, 10);
  std::string stamp = timestamp.substr(0, 19);
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  std::vector<nlohmann::json> rows{
      {{"timestamp", timestamp}, {"type", "session_meta"}, {"payload", {{"id", session_id}}}},
      {{"timestamp", timestamp}, {"type", "event_msg"}, {"payload", {{"type", "agent_message"}, {"message", reply}}}},
      {{"timestamp", timestamp},
       {"type", "event_msg"},
       {"payload", {{"type", "task_complete"}, {"error", nullptr}, {"last_agent_message", "  " + reply + "  "}}}}};
  return {home / ".codex" / "sessions" / day.substr(0, 4) / day.substr(5, 2) / day.substr(8, 2) /
              ("rollout-" + stamp + "-" + session_id + ".jsonl"),
          jsonl(rows)};
}

// The working folder as one percent-encoded path segment (only ASCII letters,
// digits and "_.-~" stay), as grok names its session folders.
inline std::string grok_folder_name(const std::string& cwd) {
  std::string out;
  for (unsigned char c : cwd) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The grok session folder of a finished turn: ~/.grok/sessions/<folder>/
// <session>/ with "events.jsonl" (the last row "turn_ended" "completed") and
// "chat_history.jsonl" (the last assistant row without tool calls).
inline std::vector<SessionFile> grok_session_files(const std::filesystem::path& home, const std::string& cwd,
                                                   const std::string& session_id, const std::string& reply,
                                                   const std::string& timestamp = iso_time()) {
  std::filesystem::path folder = home / ".grok" / "sessions" / grok_folder_name(cwd) / session_id;
  return {{folder / "events.jsonl", jsonl({{{"type", "turn_started"}, {"ts", timestamp}},
                                           {{"type", "turn_ended"}, {"outcome", "completed"}, {"ts", timestamp}}})},
          {folder / "chat_history.jsonl",
           jsonl({{{"type", "user"}, {"content", "the prompt"}},
                  {{"type", "assistant"}, {"content", "Let me look."}, {"tool_calls", nlohmann::json::array({"x"})}},
                  {{"type", "assistant"}, {"content", " " + reply + " "}, {"tool_calls", nlohmann::json::array()}}})}};
}

}  // namespace testing_support
