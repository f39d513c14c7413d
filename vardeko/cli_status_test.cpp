// `daemon status` over a real state folder, a real second process holding
// daemon.lock and a stand-in systemctl: the text form and the JSON contract
// for each way the daemon can stand.
#include "vardeko/cli_status.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "testing/state_folder.hpp"
#include "vardeko/daemon/install_test_support.hpp"
#include "vardeko/poll_conflict.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* GENERATION = "0123456789abcdef0123456789abcdef";

double now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

enum class Beat { none, fresh, stale, other_pid };

struct Harnesses {
  explicit Harnesses(daemon_install::testing::SystemctlStandIn& systemctl)
      : claude(systemctl.tmp / "pinned" / "claude"), codex(systemctl.tmp / "pinned" / "codex") {
    testing_support::write_file(claude, "#!/bin/sh\nexit 0\n");
    fs::permissions(claude, fs::perms::owner_all);
    testing_support::write_file(codex, "not a program\n");
    opencode = systemctl.bin.add("opencode");
  }
  platform::env::Environment pins() const {
    return {{"VARDEKO_CLAUDE_BIN", claude.string()}, {"VARDEKO_CODEX_BIN", codex.string()}};
  }
  std::string report() const {
    return "harnesses:\n"
           "  claude: " + claude.string() + " (ok, via VARDEKO_CLAUDE_BIN)\n"
           "  codex: " + codex.string() + " (NOT EXECUTABLE, via VARDEKO_CODEX_BIN)\n"
           "  opencode: " + opencode.string() + " (ok, via PATH)\n"
           "  orv: not found \xE2\x80\x94 pin it with VARDEKO_ORV_BIN=<path>\n"
           "  grok: not found \xE2\x80\x94 pin it with VARDEKO_GROK_BIN=<path>\n";
  }
  fs::path claude, codex, opencode;
};

// One state of the service, the daemon and its files.
struct Case {
  std::string name{};
  bool loaded = false;
  bool lock_held = false;
  Beat beat = Beat::none;
  bool conflict = false;
  std::optional<std::string> turngate{};
  bool two_profiles = false;
  std::string head{};  // the text form before the harness report
  Json facts{};       // the JSON form's "daemon"
  bool heartbeat_counts = false;
};

class DaemonStatus : public ::testing::Test {
 protected:
  daemon_install::testing::SystemctlStandIn systemctl;
  Harnesses harnesses{systemctl};

  void arrange(const testing_support::StateFolder& folder, const Case& c,
               std::optional<testing_support::LockHolder>& holder) {
    systemctl.set_active(c.loaded);
    if (c.lock_held) {
      holder.emplace(folder / "daemon.lock");
      ASSERT_TRUE(holder->locked());
    }
    testing_support::write_file(folder / "daemon.lock", "4242\n");
    if (c.beat != Beat::none) {
      Json beat{{"timestamp", c.beat == Beat::stale ? now() - 25 : now() - 1},
                {"pid", c.beat == Beat::other_pid ? 4343 : 4242},
                {"process_generation", GENERATION}};
      testing_support::write_file(folder / "credential-upgrade-heartbeat.json", beat.dump());
    }
    if (c.conflict) poll_conflict::_save({"work"});
    if (c.turngate) testing_support::write_file(folder / "turngate.json", *c.turngate);
    if (c.two_profiles) {
      profiles::Profile off{.slug = "work", .label = "Work", .token_account = "bot-token:work"};
      off.enabled = false;
      profiles::write_registry({{"default", profiles::_default_profile()}, {"work", off}});
    }
  }
};

Json facts(bool loaded, bool running, bool beat, int configured, int enabled, bool conflict, Json turns) {
  return Json{{"loaded", loaded},
              {"process", running ? "running" : "stopped"},
              {"recent_heartbeat", beat},
              {"profiles_configured", configured},
              {"profiles_enabled", enabled},
              {"get_updates_conflict", conflict},
              {"turns", std::move(turns)}};
}

Json turns(int running, int queued, int cap) { return Json{{"running", running}, {"queued", queued}, {"cap", cap}}; }

const std::string NO_CONFLICT = "getUpdates conflict: no\n";
const std::string CONFLICT =
    "getUpdates conflict: yes \xE2\x80\x94 this bot is already in use by another consumer. Create a new bot with "
    "@BotFather for this Mac user.\n";
const std::string SNAPSHOT =
    R"({"running": 1, "queued": 1, "cap": 4, "holders": [)"
    R"({"id": "0a1b2c3d", "status": "running", "profile": "work", "harness": "claude", "thread": "main", "cwd": "/srv/app"},)"
    R"({"id": "deadbeef", "status": "waiting"}]})";

std::vector<Case> cases() {
  return {
      {.name = "never ran, nothing installed",
       .head = "not loaded; profiles: 1 configured, 1 enabled\nprocess: stopped; recent heartbeat: no\n" + NO_CONFLICT +
               "turns: running=0 queued=0 cap=8\n",
       .facts = facts(false, false, false, 1, 1, false, turns(0, 0, 8))},
      {.name = "running with a fresh heartbeat",
       .loaded = true,
       .lock_held = true,
       .beat = Beat::fresh,
       .head = "loaded; profiles: 1 configured, 1 enabled\nprocess: running; recent heartbeat: yes\n" + NO_CONFLICT +
               "turns: running=0 queued=0 cap=8\n",
       .facts = facts(true, true, true, 1, 1, false, turns(0, 0, 8)),
       .heartbeat_counts = true},
      {.name = "running with a stale heartbeat",
       .loaded = true,
       .lock_held = true,
       .beat = Beat::stale,
       .head = "loaded; profiles: 1 configured, 1 enabled\nprocess: running; recent heartbeat: no\n" + NO_CONFLICT +
               "turns: running=0 queued=0 cap=8\n",
       .facts = facts(true, true, false, 1, 1, false, turns(0, 0, 8))},
      {.name = "heartbeat of another process",
       .lock_held = true,
       .beat = Beat::other_pid,
       .head = "not loaded; profiles: 1 configured, 1 enabled\nprocess: running; recent heartbeat: no\n" +
               NO_CONFLICT + "turns: running=0 queued=0 cap=8\n",
       .facts = facts(false, true, false, 1, 1, false, turns(0, 0, 8))},
      {.name = "daemon died mid-turn: loaded, lock free, fresh heartbeat, old snapshot",
       .loaded = true,
       .beat = Beat::fresh,
       .turngate = SNAPSHOT,
       .head = "loaded; profiles: 1 configured, 1 enabled\nprocess: stopped; recent heartbeat: no\n" + NO_CONFLICT +
               "turns: running=1 queued=1 cap=4\n"
               "  running work claude main /srv/app\n"
               "  waiting - - default -\n",
       .facts = facts(true, false, false, 1, 1, false, turns(1, 1, 4))},
      {.name = "conflict recorded, two profiles one disabled",
       .loaded = true,
       .lock_held = true,
       .beat = Beat::fresh,
       .conflict = true,
       .two_profiles = true,
       .head = "loaded; profiles: 2 configured, 1 enabled\nprocess: running; recent heartbeat: yes\n" + CONFLICT +
               "turns: running=0 queued=0 cap=8\n",
       .facts = facts(true, true, true, 2, 1, true, turns(0, 0, 8)),
       .heartbeat_counts = true},
  };
}

TEST_F(DaemonStatus, TextForm) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    testing_support::StateFolder state{"status-text", harnesses.pins()};
    std::optional<testing_support::LockHolder> holder;
    arrange(state, c, holder);
    std::ostringstream out;
    daemon_status(false, out);
    EXPECT_EQ(out.str(), c.head + harnesses.report());
  }
}

TEST_F(DaemonStatus, JsonForm) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    testing_support::StateFolder state{"status-json", harnesses.pins()};
    std::optional<testing_support::LockHolder> holder;
    arrange(state, c, holder);
    std::ostringstream out;
    daemon_status(true, out);
    const Json service{{"registered", false},
                       {"recovery_registered", false},
                       {"process_running", c.lock_held},
                       {"recent_heartbeat", c.heartbeat_counts},
                       {"process_generation", c.heartbeat_counts ? Json(GENERATION) : Json(nullptr)},
                       {"candidate_path", nullptr}};
    const Json expected{{"ok", true},
                        {"contract", "vardeko.daemon.status.v1"},
                        {"daemon", c.facts},
                        {"result",
                         {{"upgrade_protocol_version", 1},
                          {"state", "not_needed"},
                          {"profiles", Json::array()},
                          {"committed", false},
                          {"service", service}}}};
    const std::string text = out.str();
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    ASSERT_EQ(text.back(), '\n');
    EXPECT_EQ(Json::parse(text), expected);
    if (c.heartbeat_counts && !c.conflict) {
      EXPECT_EQ(text,
                R"({"ok": true, "contract": "vardeko.daemon.status.v1", "daemon": {"loaded": true, "process": )"
                R"("running", "recent_heartbeat": true, "profiles_configured": 1, "profiles_enabled": 1, )"
                R"("get_updates_conflict": false, "turns": {"running": 0, "queued": 0, "cap": 8}}, "result": )"
                R"({"upgrade_protocol_version": 1, "state": "not_needed", "profiles": [], "committed": false, )"
                R"("service": {"registered": false, "recovery_registered": false, "process_running": true, )"
                R"("recent_heartbeat": true, "process_generation": "0123456789abcdef0123456789abcdef", )"
                R"("candidate_path": null}}})"
                "\n");
    }
  }
}

}  // namespace
}  // namespace vardeko::cli
