// install, restart and uninstall against a stand-in systemctl; the restart
// notice goes through the loopback Bot API server with the token from the
// vault stand-in.
#include "vardeko/cli_service.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "testing/state_folder.hpp"
#include "testing/telegram_server.hpp"
#include "vardeko/access/store.hpp"
#include "vardeko/bot_credentials/test_support.hpp"
#include "vardeko/cli.hpp"
#include "vardeko/cli_status.hpp"
#include "vardeko/cli_test_support.hpp"
#include "vardeko/daemon/install.hpp"
#include "vardeko/daemon/install_test_support.hpp"
#include "vardeko/keychain.hpp"
#include "vardeko/poll_conflict.hpp"
#include "vardeko/profiles/profiles.hpp"
#include "vardeko/state/turns_switches.hpp"
#include "vardeko/voice/settings.hpp"

namespace vardeko::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using bot_credentials::testing_vault::VaultHome;

using testing::capture;

std::string harness_report() {
  std::ostringstream out;
  _echo_harness_report(out);
  return out.str();
}

constexpr long long OWNER = 5151;

// The default profile bound to a vault credential whose token the loopback
// server accepts; its owner stored and granted in the access registry.
class ServiceCommands : public ::testing::Test {
 protected:
  ServiceCommands() {
    vault.env.set("VARDEKO_SECRETS_BACKEND", "file")
        .set("VARDEKO_SECRETS_DIR", (vault.tmp / "secrets").string())
        .unset("VARDEKO_OWNER_CHAT_ID")
        .unset("TELEGRAM_ALLOW_CHAT_IDS");
    vault.answer_ok("status", bot_credentials::testing_vault::unlocked_status("user-501"));
    vault.answer_ok("lookup", Json{{"found", true}, {"value", server.token()}});
    const std::string id = bot_credentials::new_credential_id();
    profiles::Profile p = bot_credentials::testing_vault::managed("default", "Default", id,
                                                                   bot_credentials::new_reference(id), "user-501");
    p.bot_id = server.bot_id();
    p.api_base = server.base_url();
    profiles::write_registry({{"default", p}});
    keychain::set_owner(OWNER);
    grant_owner(OWNER);
  }

  void grant_owner(long long user, bool denied = false) const {
    Json users = Json::object();
    users[std::to_string(user)]["profiles"]["default"] = {{"role", "owner"}, {"nodes", {"*"}}};
    Json data{{"telegram_access_version", 2}, {"users", users}};
    if (denied) data["profile_denials"] = {{"default", {std::to_string(user)}}};
    access::_write(data);
  }
  fs::path state() const { return vault.home / ".vardeko"; }
  std::string logs_line() const { return "logs: " + (state() / "bridge.log").string() + "\n"; }
  std::vector<testing_support::TelegramCall> sends() const { return server.calls("sendMessage"); }
  bool restarted() const {
    for (const auto& args : systemctl.commands()) {
      if (args.size() > 1 && args[1] == "restart") return true;
    }
    return false;
  }

  // Reading the restart echo installs the bot settings store; put the seam back after.
  testing_support::ScopedCatalogStore catalog;
  VaultHome vault;
  testing_support::TelegramServer server;
  daemon_install::testing::SystemctlStandIn systemctl;
};

TEST_F(ServiceCommands, RestartIsRefusedWhenTheServiceIsNotLoaded) {
  auto outcome = capture([] { restart(); });
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "error: daemon is not loaded \xE2\x80\x94 run `vardeko install` first.\n");
  EXPECT_TRUE(sends().empty());
  EXPECT_FALSE(restarted());
}

TEST_F(ServiceCommands, RestartTellsTheOwnerFirstWhenRestartEchoIsOn) {
  capture([] { install(false, false, {.program = "/usr/bin/vardeko"}); });
  ASSERT_TRUE(systemctl.active());
  auto outcome = capture([] { restart(); });
  EXPECT_EQ(outcome.exit_status, std::nullopt) << outcome.err;
  EXPECT_EQ(outcome.out, "restart beacon sent.\ndaemon restarted.\n" + logs_line());
  EXPECT_EQ(outcome.err, "");
  ASSERT_EQ(sends().size(), 1u);
  EXPECT_EQ(sends()[0].token, server.token());
  EXPECT_EQ(sends()[0].field("chat_id"), std::to_string(OWNER));
  EXPECT_EQ(sends()[0].field("text"), "\xF0\x9F\x94\x84 Daemon restarting - back in a moment.");
  EXPECT_TRUE(restarted());
}

TEST_F(ServiceCommands, NoNoticeWithoutEchoOrAnAuthorizedOwner) {
  capture([] { install(false, false, {.program = "/usr/bin/vardeko"}); });
  const std::string quiet = "daemon restarted.\n" + logs_line();

  state::write_restart_echo("default", "off");
  auto echo_off = capture([] { restart(); });
  EXPECT_EQ(echo_off.out, quiet);
  EXPECT_EQ(echo_off.err, "");

  state::write_restart_echo("default", "on");
  grant_owner(OWNER, /*denied=*/true);  // the owner was denied the bot since
  auto not_owner = capture([] { restart(); });
  EXPECT_EQ(not_owner.out, quiet);
  EXPECT_EQ(not_owner.err, "");
  EXPECT_TRUE(sends().empty());

  fs::remove_all(vault.tmp / "secrets");  // no stored owner at all
  auto no_owner = capture([] { restart(); });
  EXPECT_EQ(no_owner.out, quiet);
  EXPECT_EQ(no_owner.err, "warning: restart beacon skipped: no default owner.\n");
  EXPECT_TRUE(sends().empty());
}

TEST_F(ServiceCommands, AFailedNoticeIsAWarningAndTheRestartGoesOn) {
  capture([] { install(false, false, {.program = "/usr/bin/vardeko"}); });
  server.script("sendMessage", testing_support::TelegramReply::error(400, "Bad Request: chat not found"));
  auto outcome = capture([] { restart(); });
  EXPECT_EQ(outcome.exit_status, std::nullopt);
  EXPECT_EQ(outcome.out, "daemon restarted.\n" + logs_line());
  EXPECT_EQ(outcome.err.rfind("warning: restart beacon failed: ", 0), 0u) << outcome.err;
  EXPECT_NE(outcome.err.find("chat not found"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find(server.token()), std::string::npos);
  EXPECT_TRUE(restarted());
}

TEST_F(ServiceCommands, AFailedRestartEndsWithTheMaskedReason) {
  capture([] { install(false, false, {.program = "/usr/bin/vardeko"}); });
  state::write_restart_echo("default", "off");
  systemctl.fail("restart", "Job failed; see https://api.telegram.org/bot" + server.token() + "/getMe\n");
  auto outcome = capture([] { restart(); });
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "error: systemctl --user restart failed: Job failed; see https://api.telegram.org/bot<redacted-token>/getMe\n");
}

TEST_F(ServiceCommands, ASecondInstallWhileRunningNoticesTheOwnerBeforeInstalling) {
  auto first = capture([] { install(false, false, {.program = "/usr/bin/vardeko"}); });
  EXPECT_EQ(first.out, "daemon installed and loaded: " + daemon_install::unit_path().string() + "\n" + logs_line() +
                           harness_report());
  EXPECT_TRUE(sends().empty()) << "nothing was loaded before the first install";

  auto second = capture([] { install(false, false, {.program = "/usr/bin/vardeko"}); });
  EXPECT_EQ(second.out, "restart beacon sent.\ndaemon installed and loaded: " + daemon_install::unit_path().string() +
                            "\n" + logs_line() + harness_report());
  EXPECT_EQ(sends().size(), 1u);
  // The unit never holds the token.
  EXPECT_EQ(platform::files::read_file(daemon_install::unit_path()).find(server.token()), std::string::npos);
}

TEST_F(ServiceCommands, AFailedInstallEndsWithTheServiceManagersReason) {
  systemctl.fail("enable", "Failed to connect to bus\n");
  auto outcome = capture([] { install(false, false, {.program = "/usr/bin/vardeko"}); });
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "error: systemctl --user enable failed: Failed to connect to bus\n");
}

TEST_F(ServiceCommands, UninstallTwice) {
  capture([] { install(false, false, {.program = "/usr/bin/vardeko"}); });
  poll_conflict::_save({"default"});
  auto first = capture([] { uninstall(); });
  EXPECT_EQ(first.out, "daemon removed.\n");
  EXPECT_EQ(first.exit_status, std::nullopt);
  EXPECT_FALSE(fs::exists(state() / "getupdates-conflict.json"));
  EXPECT_FALSE(fs::exists(daemon_install::unit_path()));
  auto second = capture([] { uninstall(); });
  EXPECT_EQ(second.out, "daemon was not installed.\n");
  EXPECT_TRUE(sends().empty()) << "uninstall sends no notice";
}

// --- the voice step of install ---------------------------------------------------

struct VoiceCase {
  std::string name{};
  bool enable = false;
  bool disable = false;
  std::string system = "Linux";
  enum { absent, file, dangling_link } settings = absent;
  bool setup_fails = false;
  bool off_fails = false;
  bool expect_setup = false;
  bool expect_off = false;
  std::string tail{};  // stdout after the harness report
  std::string err{};
  std::optional<int> exit_status{};
};

TEST(InstallVoice, TheVoiceChoiceOfEachFlagAndSystem) {
  const std::string enabled =
      "Checking ffmpeg and ffprobe...\nRunning bundled voice self-test...\n"
      "Voice enabled. Self-test passed in 1.50 s.\nModel downloaded and SHA-256 verified.\n";
  const std::vector<VoiceCase> cases = {
      {.name = "linux without flags", .tail = ""},
      {.name = "mac, first install", .system = "Darwin", .expect_setup = true, .tail = enabled},
      {.name = "mac, settings present", .system = "Darwin", .settings = VoiceCase::file, .tail = ""},
      {.name = "mac, dangling settings link", .system = "Darwin", .settings = VoiceCase::dangling_link, .tail = ""},
      {.name = "--voice on linux", .enable = true, .settings = VoiceCase::file, .expect_setup = true, .tail = enabled},
      {.name = "--no-voice on mac",
       .disable = true,
       .system = "Darwin",
       .expect_off = true,
       .tail = "Voice off. This choice is saved for later installs.\n"},
      {.name = "--no-voice failing",
       .disable = true,
       .off_fails = true,
       .expect_off = true,
       .tail = "",
       .err = "error: bridge ready; could not turn voice off: voice.json is not writable\n",
       .exit_status = 1},
      {.name = "--voice failing",
       .enable = true,
       .setup_fails = true,
       .expect_setup = true,
       .tail = "Checking ffmpeg and ffprobe...\n",
       .err = "bridge ready; voice setup failed: Homebrew is missing; install Homebrew and retry voice setup\n"
              "Voice choices preserved. Retry separately: vardeko voice setup --yes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::StateFolder folder{"voice"};
    daemon_install::testing::SystemctlStandIn systemctl;
    if (c.settings == VoiceCase::file) testing_support::write_file(voice::settings_path(), "{}");
    if (c.settings == VoiceCase::dangling_link) {
      fs::create_directories(folder.state);
      fs::create_symlink(folder.tmp / "missing.json", voice::settings_path());
    }
    int setups = 0, offs = 0;
    std::vector<std::string> reasons;
    InstallSteps steps{
        .voice_off =
            [&] {
              ++offs;
              if (c.off_fails) throw voice::VoiceError("voice.json is not writable");
            },
        .voice_setup =
            [&](const voice_setup::SetupOptions& options) {
              ++setups;
              EXPECT_TRUE(options.install_missing);
              options.progress("Checking ffmpeg and ffprobe...");
              if (c.setup_fails) throw voice::VoiceError("brew: command not found");
              options.progress("Running bundled voice self-test...");
              return voice_setup::SetupResult{.seconds = 1.5, .downloaded = true};
            },
        .public_failure =
            [&](std::string_view reason) {
              reasons.emplace_back(reason);
              return std::string("Homebrew is missing; install Homebrew and retry voice setup");
            },
        .system_name = c.system,
        .program = "/usr/bin/vardeko",
    };
    auto outcome = capture([&] { install(c.enable, c.disable, steps); });
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_EQ(outcome.out, "daemon installed and loaded: " + daemon_install::unit_path().string() + "\nlogs: " +
                               (folder / "bridge.log").string() + "\n" + harness_report() + c.tail);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(setups, c.expect_setup ? 1 : 0);
    EXPECT_EQ(offs, c.expect_off ? 1 : 0);
    if (c.setup_fails) {
      EXPECT_EQ(reasons, std::vector<std::string>{"brew: command not found"});
    }
  }
}

// --- through the built program -------------------------------------------------------

struct Program {
  testing_support::StateFolder folder{"program"};
  daemon_install::testing::SystemctlStandIn systemctl;
  platform::process::RunResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), VARDEKO_BINARY);
    auto env = platform::env::snapshot();
    env["VARDEKO_STATE_DIR"] = folder.state.string();
    env["HOME"] = folder.home.string();
    env.erase("XDG_CONFIG_HOME");
    return platform::process::run({.argv = args, .env = env, .timeout = std::chrono::seconds(60)});
  }
};

TEST(ServiceProgram, BothVoiceFlagsAreAUsageErrorBeforeAnything) {
  Program p;
  auto r = p.run({"install", "--voice", "--no-voice"});
  EXPECT_EQ(r.status.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Usage: vardeko install [OPTIONS]\nTry 'vardeko install --help' for help.\n\n"
                   "Error: choose either --voice or --no-voice\n");
  EXPECT_TRUE(p.systemctl.commands().empty());
}

TEST(ServiceProgram, InstallRestartUninstallRoundTrip) {
  Program p;
  auto installed = p.run({"install"});
  EXPECT_EQ(installed.status.code, 0) << installed.err;
  const fs::path unit = p.folder.home / ".config/systemd/user/vardeko-bridge.service";
  EXPECT_EQ(installed.out.rfind("daemon installed and loaded: " + unit.string() + "\n", 0), 0u) << installed.out;
  const std::string unit_text = p.folder.read(unit);
  EXPECT_NE(unit_text.find(std::string("ExecStart=\"") + VARDEKO_BINARY + "\" daemon run\n"), std::string::npos)
      << unit_text;

  auto restarted = p.run({"restart"});
  EXPECT_EQ(restarted.status.code, 0) << restarted.err;
  EXPECT_EQ(restarted.out, "daemon restarted.\nlogs: " + (p.folder / "bridge.log").string() + "\n");

  EXPECT_EQ(p.run({"uninstall"}).out, "daemon removed.\n");
  auto again = p.run({"uninstall"});
  EXPECT_EQ(again.out, "daemon was not installed.\n");
  EXPECT_EQ(again.status.code, 0);
  auto refused = p.run({"restart"});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_EQ(refused.err, "error: daemon is not loaded \xE2\x80\x94 run `vardeko install` first.\n");
  EXPECT_EQ(p.run({"uninstall", "--now"}).status.code, 2);
}

TEST(ServiceProgram, DaemonStatusThroughTheCommandTree) {
  Program p;
  auto json = p.run({"daemon", "status", "--json"});
  EXPECT_EQ(json.status.code, 0) << json.err;
  auto parsed = Json::parse(json.out);
  EXPECT_EQ(parsed["contract"], "vardeko.daemon.status.v1");
  EXPECT_EQ(parsed["daemon"]["loaded"], false);
  auto text = p.run({"daemon", "status"});
  EXPECT_EQ(text.status.code, 0) << text.err;
  EXPECT_EQ(text.out.rfind("not loaded; profiles: ", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("\nharnesses:\n"), std::string::npos);
  auto group = p.run({"daemon"});
  EXPECT_NE(group.status.code, 0);
  EXPECT_NE(group.err.find("status"), std::string::npos) << group.err;
  EXPECT_EQ(group.out, "");
  EXPECT_EQ(p.run({"daemon", "status", "--verbose"}).status.code, 2);
}

}  // namespace
}  // namespace vardeko::cli
