#pragma once
// The agent tools' stand-ins (testing/stand-ins/claude, codex, opencode, orv,
// grok over agent-harness) from a test's side: put them first on PATH,
// script each run's event stream, exit status, standard error and delay, and
// read back the runs they recorded (arguments, standard input, folder, chosen
// environment variables).
//
//   testing_support::TempDir tmp;
//   testing_support::AgentStandIns agents(tmp / "agents");
//   testing_support::ScopedEnv env;
//   agents.install(env);                       // PATH and VARDEKO_AGENT_STANDIN
//   agents.reply("claude", {.events = claude_success_events("s-1", "done")});
//   ... run the code under test ...
//   auto runs = agents.calls();                // runs[0].args, runs[0].input
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "testing/support.hpp"

namespace testing_support {

inline constexpr const char* AGENT_HARNESSES[] = {"claude", "codex", "opencode", "orv", "grok"};

// The stand-in programs in the source tree.
inline std::filesystem::path agent_stand_in_folder() {
  return std::filesystem::path(__FILE__).parent_path() / "stand-ins";
}

// What one run answers.
struct AgentReply {
  std::vector<nlohmann::json> events{};  // one JSON object per output line
  std::string raw_out{};                 // written after the events, as it is
  int status = 0;
  std::string err{};
  std::optional<double> sleep_seconds{};  // before answering
  std::optional<double> line_delay{};     // after each output line
  std::optional<int> stdin_lines{};       // read only this many input lines
};

// One recorded run.
struct AgentCall {
  std::string harness{};
  std::string question{};  // the harness for a turn, else harness-<first argument>
  std::vector<std::string> args{};  // without the program name
  std::string input{};              // what it read on standard input
  std::string cwd{};
  std::map<std::string, std::string> env{};  // the recorded variables that were set
  pid_t pid = -1;
  std::optional<pid_t> sleep_pid{};
};

class AgentStandIns {
 public:
  // `folder` holds the programs' bin folder and the reply folder.
  explicit AgentStandIns(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(replies());
    for (const char* harness : AGENT_HARNESSES) {
      std::filesystem::create_symlink(agent_stand_in_folder() / harness, bin() / harness);
    }
  }

  std::filesystem::path bin() const { return folder_ / "bin"; }
  std::filesystem::path replies() const { return folder_ / "replies"; }
  // The stand-in of one harness, as a path to start.
  std::string program(std::string_view harness) const { return (bin() / std::string(harness)).string(); }

  // Puts the stand-ins first on PATH and points them at the reply folder.
  void install(ScopedEnv& env) const {
    env.prepend_path(bin());
    env.set("VARDEKO_AGENT_STANDIN", replies().string());
  }

  // The reply of every run of `question` ("claude", "orv-capabilities", ...).
  void reply(const std::string& question, const AgentReply& reply) const { write_reply(question, reply); }
  // The reply of the n-th run (from 1) of `question` only.
  void reply(const std::string& question, int run, const AgentReply& reply) const {
    write_reply(question + "." + std::to_string(run), reply);
  }
  // The variables each run records when set.
  void record_env(const std::vector<std::string>& names) const {
    std::string text;
    for (const auto& name : names) text += name + "\n";
    write_file(replies() / "record-env", text);
  }

  // Every recorded run, in the order the runs started.
  std::vector<AgentCall> calls() const {
    std::vector<std::filesystem::path> dirs;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(replies() / "calls", ec)) dirs.push_back(entry.path());
    std::sort(dirs.begin(), dirs.end());
    std::vector<AgentCall> out;
    for (const auto& dir : dirs) {
      auto read = [&](const char* name) { return platform::files::read_file_if_exists(dir / name); };
      AgentCall call;
      call.harness = read("harness").value_or("");
      call.question = read("question").value_or("");
      std::string raw = read("args").value_or("");
      for (std::size_t start = 0; start < raw.size();) {
        std::size_t end = raw.find('\0', start);
        call.args.push_back(raw.substr(start, end - start));
        start = end + 1;
      }
      call.input = read("stdin").value_or("");
      call.cwd = read("cwd").value_or("");
      if (!call.cwd.empty() && call.cwd.back() == '\n') call.cwd.pop_back();
      call.pid = std::stoi(read("pid").value_or("-1"));
      if (auto sleeper = read("sleep.pid")) call.sleep_pid = std::stoi(*sleeper);
      for (const auto& entry : std::filesystem::directory_iterator(dir / "env", ec)) {
        call.env[entry.path().filename().string()] = platform::files::read_file(entry.path());
      }
      out.push_back(std::move(call));
    }
    return out;
  }

 private:
  void write_reply(const std::string& stem, const AgentReply& reply) const {
    for (const char* suffix : {".out", ".err", ".status", ".sleep", ".line-delay", ".stdin-lines"}) {
      std::filesystem::remove(replies() / (stem + suffix));
    }
    std::string out;
    for (const auto& event : reply.events) out += event.dump() + "\n";
    out += reply.raw_out;
    write_file(replies() / (stem + ".out"), out);
    write_file(replies() / (stem + ".status"), std::to_string(reply.status));
    if (!reply.err.empty()) write_file(replies() / (stem + ".err"), reply.err);
    if (reply.sleep_seconds) write_file(replies() / (stem + ".sleep"), std::to_string(*reply.sleep_seconds));
    if (reply.line_delay) write_file(replies() / (stem + ".line-delay"), std::to_string(*reply.line_delay));
    if (reply.stdin_lines) write_file(replies() / (stem + ".stdin-lines"), std::to_string(*reply.stdin_lines));
  }

  std::filesystem::path folder_;
};

// --- typical event streams of a finished turn, per harness ----------------------------

inline std::vector<nlohmann::json> claude_success_events(const std::string& session_id, const std::string& reply) {
  return {
      {{"type", "system"}, {"subtype", "init"}, {"session_id", session_id}},
      {{"type", "assistant"},
       {"session_id", session_id},
       {"message", {{"content", nlohmann::json::array({{{"type", "text"}, {"text", reply}}})}}}},
      {{"type", "result"},
       {"subtype", "success"},
       {"is_error", false},
       {"result", reply},
       {"session_id", session_id},
       {"num_turns", 1}},
  };
}

inline std::vector<nlohmann::json> codex_success_events(const std::string& thread_id, const std::string& reply) {
  return {
      {{"type", "thread.started"}, {"thread_id", thread_id}},
      {{"type", "turn.started"}},
      {{"type", "item.completed"}, {"item", {{"id", "item_0"}, {"type", "agent_message"}, {"text", reply}}}},
      {{"type", "turn.completed"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}},
  };
}

inline std::vector<nlohmann::json> opencode_success_events(const std::string& session_id, const std::string& reply) {
  return {
      {{"type", "step_start"}, {"sessionID", session_id}},
      {{"type", "text"}, {"sessionID", session_id}, {"part", {{"type", "text"}, {"text", reply}}}},
      {{"type", "step_finish"}, {"sessionID", session_id}, {"part", {{"type", "step-finish"}, {"reason", "stop"}}}},
  };
}

inline std::vector<nlohmann::json> orv_success_events(const std::string& session_id, const std::string& reply) {
  return {
      {{"type", "turn.started"}, {"sessionId", session_id}},
      {{"type", "message.delta"}, {"sessionId", session_id}, {"text", reply}},
      {{"type", "turn.completed"}, {"sessionId", session_id}, {"reply", reply}, {"finishReason", "end_turn"}},
  };
}

inline std::vector<nlohmann::json> grok_success_events(const std::string& session_id, const std::string& reply) {
  return {
      {{"type", "text"}, {"text", reply}},
      {{"type", "end"}, {"sessionId", session_id}},
  };
}

// What `orv capabilities --json` prints: schema 1, the four route
// capabilities, and image input as asked.
inline nlohmann::json orv_capabilities_document(bool images) {
  return {{"schemaVersion", 1},
          {"capabilities",
           {{"sdkRun", true}, {"routes", true}, {"structuredInput", true}, {"toolsets", true}, {"images", images}}}};
}

}  // namespace testing_support
