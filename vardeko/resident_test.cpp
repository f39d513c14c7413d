#include "vardeko/resident.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "vardeko/config/channels.hpp"

namespace vardeko::resident {
namespace {
namespace fs = std::filesystem;
using testing_support::StateFolder;

std::string script(const fs::path& folder, const std::string& name, const std::string& body) {
  fs::path path = folder / name;
  testing_support::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path.string();
}

// Every line of the queue up to its end.
std::vector<std::string> drain(agent::LineQueue& lines) {
  std::vector<std::string> out;
  for (;;) {
    auto item = lines.get(10.0);
    if (!item || std::holds_alternative<agent::StreamEnd>(*item)) return out;
    out.push_back(std::get<std::string>(*item));
  }
}

TEST(ResidentLines, LaneKeysUserLinesAndFingerprints) {
  StateFolder state("resident-keys");
  EXPECT_EQ(lane_key("main", "77", "home", "default", "claude"), "main:77:home:default:claude");
  EXPECT_EQ(lane_key("main", "77", "home", std::nullopt, "claude"), "main:77:home::claude");
  EXPECT_EQ(lane_key("main", "77", "home", "default", "claude", "imessage"),
            "imessage:nvqws3q:g43q:nbxw2zi:mrswmylvnr2a:mnwgc5lemu");
  EXPECT_EQ(lane_key("main", "77", "home", "", "claude", "imessage"), "imessage:nvqws3q:g43q:nbxw2zi::mnwgc5lemu");
  EXPECT_THROW(lane_key("main", "77", "home", "default", "claude", "Telegram"), config::NamespaceError);

  EXPECT_EQ(encode_user_line("Hé\nthere \"q\""),
            "{\"type\": \"user\", \"message\": {\"role\": \"user\", \"content\": [{\"type\": \"text\", "
            "\"text\": \"H\xC3\xA9\\nthere \\\"q\\\"\"}]}}\n");
  EXPECT_EQ(encode_user_line(""),
            "{\"type\": \"user\", \"message\": {\"role\": \"user\", \"content\": [{\"type\": \"text\", \"text\": \"\"}]}}\n");

  std::string plain = fingerprint({"claude", "-p"}, std::string("/w"));
  EXPECT_EQ(plain, "{\"argv\": [\"claude\", \"-p\"], \"cwd\": \"/w\"}");
  EXPECT_EQ(fingerprint({"claude", "-p"}, std::string("/w"), platform::env::Environment{}), plain);
  EXPECT_EQ(fingerprint({"claude", "-p"}, std::string("/w"), platform::env::Environment{{"OTHER", "x"}}), plain);
  EXPECT_EQ(fingerprint({"claude", "-p"}, std::string("/w"),
                        platform::env::Environment{{"VARDEKO_TURN_ACCESS", ""}, {"TARNIX_HOME", ""}}),
            "{\"argv\": [\"claude\", \"-p\"], \"cwd\": \"/w\", \"turn_access\": \"\"}");
  EXPECT_EQ(fingerprint({"claude"}, std::nullopt, platform::env::Environment{{"TARNIX_HOME", "/t"}}),
            "{\"argv\": [\"claude\"], \"cwd\": null, \"tarnix_home\": \"/t\"}");
  EXPECT_NE(fingerprint({"claude", "-p"}, std::string("/other")), plain);
}

TEST(ResidentLines, Eligibility) {
  {
    StateFolder state("resident-eligible");
    EXPECT_TRUE(eligible("claude", std::nullopt, std::nullopt));
    EXPECT_TRUE(eligible("claude", "", ""));
    EXPECT_FALSE(eligible("Claude", std::nullopt, std::nullopt));
    EXPECT_FALSE(eligible("codex", std::nullopt, std::nullopt));
    EXPECT_FALSE(eligible("claude", "seat-1", std::nullopt));
    EXPECT_FALSE(eligible("claude", std::nullopt, "compact"));
  }
  {
    StateFolder off("resident-off", {{"VARDEKO_RESIDENT", "OFF"}});
    EXPECT_FALSE(eligible("claude", std::nullopt, std::nullopt));
  }
  {
    StateFolder node("resident-node", {{"VARDEKO_TARNIX_NODE", "n1"}});
    EXPECT_FALSE(eligible("claude", std::nullopt, std::nullopt));
  }
}

TEST(ResidentPool, SpawnReadersAndThePoolsLifecycle) {
  StateFolder state("resident-pool");
  std::string echo = script(state.tmp.path(), "echo-lines",
                            "printf 'err one\\n' >&2\nwhile IFS= read -r line; do echo \"got $line\"; done\n"
                            "printf 'no newline'\n");
  const std::string key = "test:resident-pool:" + std::to_string(::getpid());
  auto session = spawn(key, {echo}, state.tmp.path().string(), "claude");
  EXPECT_EQ(pool().get(key), session);
  session->proc->write_stdin("a\nbad \xff\n");
  session->proc->close_stdin();
  EXPECT_EQ(drain(*session->lines), (std::vector<std::string>{"got a\n", "got bad \xEF\xBF\xBD\n", "no newline"}));
  ASSERT_TRUE(session->proc->wait(10.0));
  EXPECT_TRUE(testing_support::wait_until([&] { return session->stderr_chunks().size() == 1; }));
  EXPECT_EQ(session->stderr_chunks(), std::vector<std::string>{"err one\n"});
  EXPECT_EQ(pool().get(key), nullptr) << "an ended process leaves the pool";
  EXPECT_EQ(pool().get(key), nullptr);

  // A new session for a key stops the old one.
  std::string sleeper = script(state.tmp.path(), "sleeper", "exec sleep 30\n");
  auto first = spawn(key, {sleeper}, std::nullopt);
  auto second = spawn(key, {sleeper}, std::nullopt);
  EXPECT_TRUE(first->proc->wait(5.0).has_value());
  EXPECT_EQ(pool().get(key), second);
  pool().put(second);
  EXPECT_FALSE(second->proc->poll()) << "putting the same record again stops nothing";

  // Idle eviction counts only what it removed; the cut-off itself stays.
  double used = second->last_used();
  EXPECT_EQ(pool().evict_idle(10, used + 10), 0);
  EXPECT_EQ(pool().evict_idle(10, used + 10.5), 1);
  EXPECT_TRUE(second->proc->wait(5.0).has_value());
  EXPECT_EQ(pool().get(key), nullptr);
  pool().kill(key);
  pool().mark_used(key);
}

TEST(ResidentPool, AStopTakesTheGraceForAChildThatIgnoresTermination) {
  StateFolder state("resident-grace");
  const std::string key = "test:resident-grace:" + std::to_string(::getpid());
  auto session = spawn(key, {testing_support::helper_program().string(), "ignore-term"}, std::nullopt);
  ASSERT_EQ(session->lines->get(10.0).value(), agent::LineItem(std::string("ready\n")));
  auto start = std::chrono::steady_clock::now();
  pool().kill(key);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_EQ(session->proc->wait(5.0), -SIGKILL);
}

}  // namespace
}  // namespace vardeko::resident
