// The systemd user unit against a stand-in systemctl: the unit's exact text,
// the calls made, and the service state they leave.
#include "vardeko/daemon/install.hpp"

#include <gtest/gtest.h>

#include "testing/state_folder.hpp"
#include "vardeko/daemon/install_test_support.hpp"
#include "vardeko/poll_conflict.hpp"

namespace vardeko::daemon_install {
namespace {

namespace fs = std::filesystem;
using Commands = std::vector<std::vector<std::string>>;
using testing::SystemctlStandIn;

template <typename F>
std::string daemon_error_of(F&& f) {
  try {
    f();
  } catch (const DaemonError& error) {
    return error.what();
  }
  return "<no DaemonError>";
}

TEST(DaemonUnit, RendersThePinnedSettingsQuotedAndNoToken) {
  testing_support::StateFolder folder{"unit", {{"PATH", "/usr/local/bin:/usr/bin"},
                                               {"VARDEKO_CLAUDE_BIN", "/opt/claude 100%/claude"},
                                               {"VARDEKO_SECRETS_DIR", "/srv/se\"cr\\ets"},
                                               {"VARDEKO_CODEX_BIN", ""},
                                               {"VARDEKO_ORV_BIN", "123456:AAHsecretTOKENvalue"},
                                               {"VARDEKO_BOT_TOKEN", "123456:AAHsecretTOKENvalue"},
                                               {"TELEGRAM_BOT_TOKEN", "123456:AAHsecretTOKENvalue"}}};
  const std::string expected =
      "[Unit]\n"
      "Description=vardeko chat bridge\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart=\"/opt/my $HOME/50%/vardeko\" daemon run\n"
      "Restart=always\n"
      "RestartSec=5\n"
      "Environment=\"PATH=/usr/local/bin:/usr/bin\"\n"
      "Environment=\"VARDEKO_STATE_DIR=" +
      folder.state.string() +
      "\"\n"
      "Environment=\"VARDEKO_SECRETS_DIR=/srv/se\\\"cr\\\\ets\"\n"
      "Environment=\"VARDEKO_CLAUDE_BIN=/opt/claude 100%%/claude\"\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n";
  // "$" and "%" of the command line are doubled so systemd expands neither.
  std::string text = render_unit("/opt/my $HOME/50%/vardeko");
  std::string want = expected;
  want.replace(want.find("$HOME/50%"), 9, "$$HOME/50%%");
  EXPECT_EQ(text, want);
  EXPECT_EQ(text.find("AAHsecret"), std::string::npos);
}

TEST(DaemonUnit, AValueWithALineBreakIsRefused) {
  testing_support::StateFolder folder{"unit-nl", {{"VARDEKO_GROK_BIN", "/opt/grok\nExecStartPre=/bin/evil"}}};
  EXPECT_EQ(daemon_error_of([] { render_unit("/usr/bin/vardeko"); }),
            "daemon install stopped: a service setting holds a control character");
}

TEST(DaemonUnit, LivesInTheUserUnitFolder) {
  {
    testing_support::StateFolder folder{"unit-home"};
    EXPECT_EQ(unit_path(), folder.home / ".config/systemd/user/vardeko-bridge.service");
    EXPECT_EQ(recovery_unit_path(), folder.home / ".config/systemd/user/vardeko-credential-upgrade.service");
  }
  testing_support::StateFolder folder{"unit-xdg", {{"XDG_CONFIG_HOME", "/tmp/xdg-conf"}}};
  EXPECT_EQ(unit_path(), fs::path("/tmp/xdg-conf/systemd/user/vardeko-bridge.service"));
}

TEST(DaemonInstall, WritesTheUnitReloadsAndStartsIt) {
  testing_support::StateFolder folder{"install"};
  SystemctlStandIn systemctl;
  EXPECT_FALSE(is_loaded());
  const fs::path written = install({.program = "/usr/bin/vardeko"});
  EXPECT_EQ(written, unit_path());
  EXPECT_EQ(folder.read(written), render_unit("/usr/bin/vardeko"));
  EXPECT_TRUE(is_loaded());
  EXPECT_EQ(systemctl.commands(), (Commands{{"--user", "is-active", "--quiet", "vardeko-bridge.service"},
                                            {"--user", "daemon-reload"},
                                            {"--user", "enable", "--now", "vardeko-bridge.service"},
                                            {"--user", "is-active", "--quiet", "vardeko-bridge.service"}}));
}

TEST(DaemonInstall, AFailedStartIsADaemonErrorWithSystemctlsReason) {
  testing_support::StateFolder folder{"install-fail"};
  SystemctlStandIn systemctl;
  systemctl.fail("enable", "Failed to enable unit: access denied\n");
  EXPECT_EQ(daemon_error_of([] { install({.program = "/usr/bin/vardeko"}); }),
            "systemctl --user enable failed: Failed to enable unit: access denied");
  EXPECT_FALSE(is_loaded());
}

TEST(DaemonRestart, NeedsTheUnitAndReportsSystemctlsRefusal) {
  testing_support::StateFolder folder{"restart"};
  SystemctlStandIn systemctl;
  EXPECT_EQ(daemon_error_of([] { restart(); }), "daemon isn't installed \xE2\x80\x94 run `vardeko install` first.");
  EXPECT_TRUE(systemctl.commands().empty());

  install({.program = "/usr/bin/vardeko"});
  restart();
  EXPECT_EQ(systemctl.commands().back(), (std::vector<std::string>{"--user", "restart", "vardeko-bridge.service"}));
  systemctl.fail("restart", "Job for vardeko-bridge.service failed.\n");
  EXPECT_EQ(daemon_error_of([] { restart(); }),
            "systemctl --user restart failed: Job for vardeko-bridge.service failed.");
}

TEST(DaemonUninstall, RemovesTheUnitAndForgetsConflicts) {
  testing_support::StateFolder folder{"uninstall"};
  SystemctlStandIn systemctl;
  install({.program = "/usr/bin/vardeko"});
  poll_conflict::_save({"default", "work"});
  ASSERT_TRUE(poll_conflict::any_conflict());
  const auto before = systemctl.commands().size();

  EXPECT_TRUE(uninstall());
  EXPECT_FALSE(fs::exists(unit_path()));
  EXPECT_FALSE(fs::exists(folder / "getupdates-conflict.json"));
  EXPECT_FALSE(systemctl.active());
  auto commands = systemctl.commands();
  EXPECT_EQ(Commands(commands.begin() + static_cast<long>(before), commands.end()),
            (Commands{{"--user", "disable", "--now", "vardeko-bridge.service"}, {"--user", "daemon-reload"}}));

  // Nothing installed: no systemctl call, and a conflict recorded meanwhile
  // is forgotten all the same.
  poll_conflict::_save({"default"});
  EXPECT_FALSE(uninstall());
  EXPECT_FALSE(fs::exists(folder / "getupdates-conflict.json"));
  EXPECT_EQ(systemctl.commands().size(), commands.size());
}

}  // namespace
}  // namespace vardeko::daemon_install
