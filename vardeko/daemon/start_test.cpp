// `vardeko daemon run` as a child process with its own home and state folder:
// each refused start writes one "vardeko: " line and ends with status 0.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "testing/support.hpp"

namespace vardeko::daemon {
namespace {

namespace fs = std::filesystem;

struct Installation {
  testing_support::TempDir tmp{"daemon-start"};
  fs::path home = tmp / "home";
  fs::path state = tmp / "state";
  Installation() { fs::create_directories(home); }

  platform::env::Environment env() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", home.string()},
            {"VARDEKO_STATE_DIR", state.string()},
            {"VARDEKO_SECRETS_BACKEND", "file"},
            {"VARDEKO_SECRETS_DIR", (tmp / "secrets").string()}};
  }
  platform::process::RunResult run() const {
    return platform::process::run(
        {.argv = {VARDEKO_BINARY, "daemon", "run"}, .env = env(), .timeout = std::chrono::seconds(60)});
  }
  void write(const fs::path& rel, const std::string& text) const { testing_support::write_file(state / rel, text); }
};

// The last line of standard error (log lines may come before it).
std::string last_line(const std::string& err) {
  std::string text = err;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

const char* kRegistry = R"({"version": 1, "profiles": {"default": {"label": "Default", "token_account": "bot-token"}}})";

TEST(DaemonStart, RefusalsEndWithOneLineAndStatusZero) {
  struct Case {
    const char* name;
    std::function<void(const Installation&)> arrange;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"fresh installation", [](const Installation&) {}, "vardeko: no bot token — run: vardeko auth set-token"},
      {"unreadable registry", [](const Installation& i) { i.write("profiles.json", "not json"); },
       "vardeko: won't start: Profile registry cannot be read safely."},
      {"unreadable settings of an unregistered folder",
       [](const Installation& i) {
         i.write("profiles/alpha/settings-v1.json", "{broken");
         i.write("profiles/beta/notes.txt", "ignored");
         i.write("profiles/plain-file", "ignored");
       },
       "vardeko: won't start: the settings file cannot be read"},
      {"settings folders without a settings file",
       [](const Installation& i) { i.write("profiles/alpha/notes.txt", "x"); },
       "vardeko: no bot token — run: vardeko auth set-token"},
  };
  for (const Case& c : cases) {
    Installation inst;
    c.arrange(inst);
    auto r = inst.run();
    EXPECT_EQ(r.status.code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(last_line(r.err), c.line) << c.name << "\n" << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_FALSE(fs::exists(inst.state / "daemon.lock")) << c.name << ": a refusal before the lock leaves none";
  }
}

TEST(DaemonStart, FreshInstallationLogsTheSkippedDefaultProfile) {
  Installation inst;
  auto r = inst.run();
  EXPECT_NE(r.err.find(" default profile skipped: missing\n"), std::string::npos) << r.err;
}

TEST(DaemonStart, ASecondDaemonIsRefusedWithTheFirstOnesPid) {
  Installation inst;
  inst.write("profiles.json", kRegistry);
  auto first = platform::process::spawn({.argv = {VARDEKO_BINARY, "daemon", "run"},
                                         .env = inst.env(),
                                         .stdout_mode = platform::process::Stdio::null,
                                         .stderr_mode = platform::process::Stdio::null});
  const fs::path lock = inst.state / "daemon.lock";
  const std::string pid = std::to_string(first.pid());
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return platform::files::read_file_if_exists(lock).value_or("") == pid + "\n"; }, std::chrono::seconds(30)));
  auto second = inst.run();
  first.stop(std::chrono::seconds(5));
  EXPECT_EQ(second.status.code, 0) << second.err;
  EXPECT_EQ(last_line(second.err),
            "vardeko: another vardeko bridge is already running (pid " + pid + "; lock " + lock.string() + ").");
  EXPECT_EQ(platform::files::read_file(lock), pid + "\n") << "the first daemon's lock file keeps its pid";
}

TEST(DaemonStart, RunTakesNoOptions) {
  Installation inst;
  auto r = platform::process::run(
      {.argv = {VARDEKO_BINARY, "daemon", "run", "--json"}, .env = inst.env(), .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(r.status.code, 2) << r.err;
  EXPECT_NE(r.err.find("No such option: --json"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vardeko::daemon
