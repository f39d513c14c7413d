#pragma once
// The `tarnix` stand-in (testing/stand-ins/tarnix) from a test's side: script
// its replies per question and read back the calls it recorded.
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "testing/support.hpp"

namespace testing_support {

// The stand-in program in the source tree.
inline std::filesystem::path tarnix_stand_in_program() {
  return std::filesystem::path(__FILE__).parent_path() / "stand-ins" / "tarnix";
}

struct TarnixReply {
  std::string out{};
  int status = 0;
  std::string err{};
  std::optional<double> sleep_seconds{};
};

struct TarnixCall {
  std::vector<std::string> args{};
  std::optional<std::string> home{};  // TARNIX_HOME as the tool saw it
  std::string input{};                // what it read on standard input
  pid_t pid = -1;
  std::optional<pid_t> sleep_pid{};
};

// A reply folder for the stand-in; the test points TARNIX_STANDIN at it.
// Questions: "list-account", "list", "shared", "login".
class TarnixStandIn {
 public:
  explicit TarnixStandIn(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
  }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path program() const { return tarnix_stand_in_program(); }

  void reply(const std::string& question, const TarnixReply& reply) const {
    clear(question);
    write_file(folder_ / (question + ".out"), reply.out);
    write_file(folder_ / (question + ".status"), std::to_string(reply.status));
    if (!reply.err.empty()) write_file(folder_ / (question + ".err"), reply.err);
    if (reply.sleep_seconds) write_file(folder_ / (question + ".sleep"), std::to_string(*reply.sleep_seconds));
  }
  // The question gets no scripted reply (the stand-in then fails with 3).
  void clear(const std::string& question) const {
    for (const char* suffix : {".out", ".status", ".err", ".sleep"}) {
      std::filesystem::remove(folder_ / (question + suffix));
    }
  }

  // Every recorded call, in the order they started.
  std::vector<TarnixCall> calls() const {
    std::vector<std::filesystem::path> dirs;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder_ / "calls", ec)) dirs.push_back(entry.path());
    std::sort(dirs.begin(), dirs.end());
    std::vector<TarnixCall> out;
    for (const auto& dir : dirs) {
      TarnixCall call;
      std::string raw = platform::files::read_file_if_exists(dir / "args").value_or("");
      for (std::size_t start = 0; start < raw.size();) {
        std::size_t end = raw.find('\0', start);
        call.args.push_back(raw.substr(start, end - start));
        start = end + 1;
      }
      call.home = platform::files::read_file_if_exists(dir / "home");
      call.input = platform::files::read_file_if_exists(dir / "stdin").value_or("");
      call.pid = std::stoi(platform::files::read_file_if_exists(dir / "pid").value_or("-1"));
      if (auto sleeper = platform::files::read_file_if_exists(dir / "sleep.pid")) call.sleep_pid = std::stoi(*sleeper);
      out.push_back(std::move(call));
    }
    return out;
  }

  // The argument lists of every call, in order.
  std::vector<std::vector<std::string>> commands() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : calls()) out.push_back(call.args);
    return out;
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace testing_support
