// The built program used as a person does on a fresh machine: save the bot
// token and the owner, start the daemon, say hello from the owner's private
// chat and get the agent's answer, see a second daemon refused, then stop the
// first. Real children throughout: the vault stand-in remembering what it was
// given, the loopback Bot API server as the bot's API base and the claude
// stand-in on PATH.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "testing/agent_stand_ins.hpp"
#include "testing/support.hpp"
#include "testing/telegram_server.hpp"
#include "vardeko/bot_credentials/test_support.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::daemon {
namespace {

namespace fs = std::filesystem;
using bot_credentials::testing_vault::json;
using bot_credentials::testing_vault::unlocked_status;
using bot_credentials::testing_vault::VaultHome;
using testing_support::TelegramCall;

constexpr std::int64_t kOwner = 5550001;

struct FreshMachine {
  FreshMachine() : agents(vault.tmp / "agents") {
    vault.env.set("VARDEKO_SECRETS_BACKEND", "file")
        .set("VARDEKO_SECRETS_DIR", (vault.tmp / "secrets").string())
        .unset("VARDEKO_TURN_PROFILE");
    vault.answer_ok("status", unlocked_status("user-501"));
    vault.answer_ok("lookup", json{{"found", false}});
    vault.answer_ok("create", json{{"created", true}});
    vault.script("keep", "");  // a lookup answers what a create stored
    agents.install(vault.env);
    agents.reply("claude", {.events = testing_support::claude_success_events("s-person", "Hello back")});
    profiles::set_api_base("default", server.base_url());
  }

  platform::env::Environment env() const {
    auto env = platform::env::snapshot();
    env["HOME"] = vault.home.string();
    env["VARDEKO_STATE_DIR"] = state().string();
    return env;
  }
  fs::path state() const { return vault.home / ".vardeko"; }
  fs::path daemon_log() const { return vault.tmp / "daemon.log"; }

  platform::process::RunResult run(const std::vector<std::string>& args, std::optional<std::string> input = {}) const {
    std::vector<std::string> argv{VARDEKO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::process::run(
        {.argv = argv, .env = env(), .input = std::move(input), .timeout = std::chrono::seconds(30)});
  }

  // `vardeko daemon run` in the background, its standard error in a file as
  // a terminal would keep it; the shell execs, so the child is the daemon.
  platform::process::Child start_daemon() const {
    return platform::process::spawn(
        {.argv = {"/bin/sh", "-c", "exec \"$0\" daemon run 2>\"$1\"", VARDEKO_BINARY, daemon_log().string()},
         .env = env(),
         .stdout_mode = platform::process::Stdio::null,
         .stderr_mode = platform::process::Stdio::null});
  }
  std::string log() const { return platform::files::read_file_if_exists(daemon_log()).value_or(""); }

  VaultHome vault;
  testing_support::TelegramServer server;
  testing_support::AgentStandIns agents;
};

std::string last_line(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

bool sent_to_owner(const TelegramCall& call, const std::string& text) {
  return call.method == "sendMessage" && call.field("chat_id") == std::to_string(kOwner) && call.field("text") == text;
}

TEST(PersonOnAFreshMachine, SavesTokenAndOwnerThenTheDaemonAnswersHello) {
  FreshMachine machine;

  auto token = machine.run({"auth", "set-token"}, machine.server.token() + "\n");
  ASSERT_EQ(token.status.code, 0) << token.out << token.err;
  EXPECT_EQ(token.out.find(machine.server.token()), std::string::npos) << "the token is never shown";
  auto owner = machine.run({"auth", "set-owner", std::to_string(kOwner)});
  ASSERT_EQ(owner.status.code, 0) << owner.err;
  EXPECT_EQ(owner.out.rfind("owner set to chat id " + std::to_string(kOwner) + ".\n", 0), 0u) << owner.out;

  auto daemon = machine.start_daemon();
  const fs::path lock = machine.state() / "daemon.lock";
  const std::string pid = std::to_string(daemon.pid());
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return platform::files::read_file_if_exists(lock).value_or("") == pid + "\n"; },
      std::chrono::seconds(20)))
      << machine.log();
  ASSERT_TRUE(machine.server.wait_for_call("getUpdates", 0, std::chrono::seconds(20))) << machine.log();

  const std::int64_t update = machine.server.push_text(kOwner, "hello");
  const std::string next_offset = std::to_string(update + 1);
  bool answered = machine.server.wait_until(
      [&](const std::vector<TelegramCall>& calls) {
        bool replied = std::any_of(calls.begin(), calls.end(), [](const auto& c) { return sent_to_owner(c, "Hello back"); });
        bool moved_on = std::any_of(calls.begin(), calls.end(), [&](const auto& c) {
          return c.method == "getUpdates" && c.field("offset") == next_offset;
        });
        return replied && moved_on;
      },
      std::chrono::seconds(30));
  std::string seen;
  for (const auto& call : machine.server.calls()) {
    seen += call.method + " " + call.field("chat_id").value_or("") + " " + call.field("offset").value_or("") + " " +
            call.field("text").value_or("") + "\n";
  }
  EXPECT_TRUE(answered) << "calls:\n" << seen << "daemon log:\n" << machine.log();
  auto runs = machine.agents.calls();
  ASSERT_FALSE(runs.empty()) << machine.log();
  EXPECT_EQ(runs.front().harness, "claude");
  EXPECT_NE(runs.front().input.find("hello"), std::string::npos) << "the agent was told the message";

  auto second = machine.run({"daemon", "run"});
  EXPECT_EQ(second.status.code, 0) << second.err;
  EXPECT_EQ(last_line(second.err),
            "vardeko: another vardeko bridge is already running (pid " + pid + "; lock " + lock.string() + ").");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(platform::files::read_file(lock), pid + "\n") << "the refused start leaves the first one's lock";

  auto ended = daemon.stop(std::chrono::seconds(10));
  // The daemon handles no termination signal: it ends at once, well inside
  // the grace, so it is never killed.
  EXPECT_EQ(ended.signal, std::optional<int>(SIGTERM)) << machine.log();
  EXPECT_TRUE(testing_support::process_ended(daemon.pid()));
  for (const auto& run : machine.agents.calls()) {
    EXPECT_TRUE(testing_support::wait_until([&] { return testing_support::process_ended(run.pid); },
                                            std::chrono::seconds(5)))
        << "the agent run " << run.pid << " outlived the daemon";
  }
}

}  // namespace
}  // namespace vardeko::daemon
