#pragma once
// The agent tools' stand-ins (testing/stand-ins/claude, codex, opencode, orv,
// grok over agent-harness) from a test's side: put them first on PATH,
// script each run as one scenario (its output lines with their delays,
// standard error, exit status, whether it ignores the termination signal,
// leaves a grandchild holding its output, reads its input or never does,
// writes the tool's session files), and read back the runs they recorded
// (arguments, standard input, folder, chosen environment variables, the ids
// of the processes they started). The event shapes come from
// testing/agent_events.hpp, shared with the stream parser tests.
//
//   testing_support::TempDir tmp;
//   testing_support::AgentStandIns agents(tmp / "agents");
//   testing_support::ScopedEnv env;
//   agents.install(env);                       // PATH and VARDEKO_AGENT_STANDIN
//   agents.reply("claude", {.events = claude_success_events("s-1", "done")});
//   ... run the code under test ...
//   auto runs = agents.calls();                // runs[0].args, runs[0].input
//
// A claude started with "--input-format stream-json" is resident: it reads
// one JSON user line per turn and answers the n-th line with the reply of
// the n-th run of "claude", staying alive until its input ends.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "testing/agent_events.hpp"
#include "testing/support.hpp"

namespace testing_support {

// The stand-in programs in the source tree.
inline std::filesystem::path agent_stand_in_folder() {
  return std::filesystem::path(__FILE__).parent_path() / "stand-ins";
}

// One step of a run's scenario.
struct AgentStep {
  enum class Kind { out, err, wait, grandchild, file, exit };
  Kind kind = Kind::out;
  std::string text{};            // out, err: written as it is; file: the content
  double seconds = 0;            // wait, grandchild
  std::filesystem::path path{};  // file: appended to this path
  int status = 0;                // exit

  // One event as one output line.
  static AgentStep line(const nlohmann::json& event) { return {.kind = Kind::out, .text = event.dump() + "\n"}; }
  static AgentStep lines(const AgentEvents& events) {
    std::string text;
    for (const auto& event : events) text += event.dump() + "\n";
    return {.kind = Kind::out, .text = std::move(text)};
  }
  static AgentStep out(std::string text) { return {.kind = Kind::out, .text = std::move(text)}; }
  static AgentStep err(std::string text) { return {.kind = Kind::err, .text = std::move(text)}; }
  static AgentStep wait(double seconds) { return {.kind = Kind::wait, .seconds = seconds}; }
  // A process that outlives the run by `seconds` and holds its standard
  // output open.
  static AgentStep grandchild(double seconds) { return {.kind = Kind::grandchild, .seconds = seconds}; }
  static AgentStep file(const SessionFile& file) {
    return {.kind = Kind::file, .text = file.content, .path = file.path};
  }
  static AgentStep exit(int status) { return {.kind = Kind::exit, .status = status}; }
};

// What one run does, in this order: waits `sleep_seconds`, writes `err`,
// writes `events` (each followed by `line_delay` when given) and `raw_out`,
// runs `steps`, and exits with `status`.
struct AgentReply {
  std::vector<nlohmann::json> events{};  // one JSON object per output line
  std::string raw_out{};                 // written after the events, as it is
  int status = 0;
  std::string err{};
  std::optional<double> sleep_seconds{};  // before answering
  std::optional<double> line_delay{};     // after each output line
  std::optional<int> stdin_lines{};       // read only this many input lines
  std::vector<AgentStep> steps{};         // after the output above
  bool ignore_term = false;               // the run and its children ignore SIGTERM
  bool read_input = true;                 // false: never reads its standard input
};

// One recorded run.
struct AgentCall {
  std::string harness{};
  std::string question{};           // the harness for a turn, else harness-<first argument>
  std::vector<std::string> args{};  // without the program name
  std::string input{};              // what it read on standard input
  std::string cwd{};
  std::map<std::string, std::string> env{};  // the recorded variables that were set
  pid_t pid = -1;
  std::optional<pid_t> sleep_pid{};
  std::optional<pid_t> grandchild_pid{};
};

// Whether a process has ended: gone, or a zombie nobody reaped yet.
inline bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = platform::files::read_file_if_exists("/proc/" + std::to_string(pid) + "/stat").value_or("");
  std::size_t close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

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
  // Processes that runs left behind do not outlive the test.
  ~AgentStandIns() {
    for (const auto& call : calls()) {
      if (call.grandchild_pid) ::kill(*call.grandchild_pid, SIGKILL);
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
      auto read_pid = [&](const char* name) -> std::optional<pid_t> {
        auto text = read(name);
        if (!text || text->empty()) return std::nullopt;
        return std::stoi(*text);
      };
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
      call.pid = read_pid("pid").value_or(-1);
      call.sleep_pid = read_pid("sleep.pid");
      call.grandchild_pid = read_pid("grandchild.pid");
      for (const auto& entry : std::filesystem::directory_iterator(dir / "env", ec)) {
        call.env[entry.path().filename().string()] = platform::files::read_file(entry.path());
      }
      out.push_back(std::move(call));
    }
    return out;
  }

 private:
  void write_reply(const std::string& stem, const AgentReply& reply) const {
    for (const char* suffix : {".steps", ".status", ".stdin", ".ignore-term"}) {
      std::filesystem::remove(replies() / (stem + suffix));
    }
    for (int i = 0; std::filesystem::remove(replies() / (stem + ".part." + std::to_string(i))); ++i) {
    }

    std::vector<AgentStep> steps;
    if (reply.sleep_seconds) steps.push_back(AgentStep::wait(*reply.sleep_seconds));
    if (!reply.err.empty()) steps.push_back(AgentStep::err(reply.err));
    if (reply.line_delay) {
      for (const auto& event : reply.events) {
        steps.push_back(AgentStep::line(event));
        steps.push_back(AgentStep::wait(*reply.line_delay));
      }
    } else if (!reply.events.empty()) {
      steps.push_back(AgentStep::lines(reply.events));
    }
    if (!reply.raw_out.empty()) steps.push_back(AgentStep::out(reply.raw_out));
    steps.insert(steps.end(), reply.steps.begin(), reply.steps.end());

    std::string script;
    int parts = 0;
    auto part = [&](const std::string& content) {
      std::string name = std::filesystem::path(stem + ".part." + std::to_string(parts++)).filename().string();
      write_file(replies() / name, content);
      return name;
    };
    for (const auto& step : steps) {
      switch (step.kind) {
        case AgentStep::Kind::out:
          script += "out " + part(step.text) + "\n";
          break;
        case AgentStep::Kind::err:
          script += "err " + part(step.text) + "\n";
          break;
        case AgentStep::Kind::wait:
          script += "sleep " + std::to_string(step.seconds) + "\n";
          break;
        case AgentStep::Kind::grandchild:
          script += "grandchild " + std::to_string(step.seconds) + "\n";
          break;
        case AgentStep::Kind::file:
          script += "file " + part(step.text) + " " + step.path.string() + "\n";
          break;
        case AgentStep::Kind::exit:
          script += "exit " + std::to_string(step.status) + "\n";
          break;
      }
    }
    write_file(replies() / (stem + ".steps"), script);
    write_file(replies() / (stem + ".status"), std::to_string(reply.status));
    if (!reply.read_input) {
      write_file(replies() / (stem + ".stdin"), "none");
    } else if (reply.stdin_lines) {
      write_file(replies() / (stem + ".stdin"), std::to_string(*reply.stdin_lines));
    }
    if (reply.ignore_term) write_file(replies() / (stem + ".ignore-term"), "");
  }

  std::filesystem::path folder_;
};

}  // namespace testing_support
