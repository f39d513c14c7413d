#pragma once
// What the tests of settings changes and reads share: a private state folder
// with a registered bot, a recorded installation observation, the owner in
// the secret store's environment override, access files as the registry
// writes them, and a desktop home whose `tarnix` stand-in lists nodes.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "testing/tarnix_stand_in.hpp"
#include "vardeko/access/store.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::bot_settings::resolution_testing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class SettingsWorld {
 protected:
  testing_support::StateFolder folder{
      "settings", {{"VARDEKO_TARNIX_BIN", testing_support::tarnix_stand_in_program().string()}}};
  fs::path state = folder.state;
  testing_support::ScopedEnv env;
  testing_support::TarnixStandIn tool{folder.tmp / "tool"};

  SettingsWorld() {
    for (const char* name : {"VARDEKO_ASSISTANT_NAME", "VARDEKO_TARNIX_HOME", "VARDEKO_WRENGAL_HOME", "TARNIX_HOME",
                             "VARDEKO_OWNER_CHAT_ID", "TELEGRAM_ALLOW_CHAT_IDS", "VARDEKO_SECRETS_DIR"}) {
      env.unset(name);
    }
    env.set("VARDEKO_SECRETS_BACKEND", "file");
    env.set("TARNIX_STANDIN", tool.folder().string());
  }

  // A registered bot with this Telegram id.
  void bot(const std::string& slug = "default", long long bot_id = 111) const {
    profiles::upsert_profile(slug, {.bot_id = bot_id});
  }
  // The observation a daemon that has since stopped recorded.
  void observe(const Json& defaults = Json::object()) const {
    Json o = {{"schema_version", 1},     {"contract", "bot-settings.v1"}, {"recorded_at", 1700000000},
              {"assistant_name_pin", ""}, {"timeout_max_origin", "default"}, {"defaults", defaults}};
    testing_support::write_file(state / "installation-observation.json", o.dump(2) + "\n");
  }
  void owner(long long id) { env.set("VARDEKO_OWNER_CHAT_ID", std::to_string(id)); }
  // Stored as the registry writes current Telegram data.
  void access(const std::string& doc) const {
    Json data = Json::parse(doc);
    if (!data.contains("telegram_access_version")) data["telegram_access_version"] = 2;
    access::_write(data);
  }

  fs::path settings_file(const std::string& profile = "default") const {
    return state / "profiles" / profile / "settings-v1.json";
  }
  bool has_settings(const std::string& profile = "default") const { return fs::exists(settings_file(profile)); }
  std::string bytes(const std::string& profile = "default") const {
    return platform::files::read_file(settings_file(profile));
  }
  Json stored(const std::string& profile = "default") const { return Json::parse(bytes(profile)); }
  void put_settings(const Json& record, const std::string& profile = "default") const {
    testing_support::write_file(settings_file(profile), record.dump(2) + "\n");
  }
  // A saved record of this bot with the given members.
  static Json record(long long bot_id = 111, const Json& members = Json::object()) {
    Json r = {{"schema_version", 1}, {"bot_id", bot_id}, {"revision", "r0"}, {"defaults", Json::object()},
              {"required", Json::object()}, {"bot", Json::object()}, {"users", Json::object()},
              {"receipts", Json::array()}};
    for (const auto& [k, v] : members.items()) r[k] = v;
    return r;
  }

  // A desktop home whose tool lists the local nodes `names` (folders made
  // under the home), and the shared node "lent".
  fs::path list_nodes(const std::vector<std::string>& names) {
    fs::path home = folder.tmp / "desk";
    fs::create_directories(home);
    home = fs::canonical(home);
    env.set("VARDEKO_TARNIX_HOME", home.string());
    Json nodes = Json::array();
    for (const auto& name : names) {
      fs::create_directories(home / name);
      nodes.push_back({{"id", name}, {"domains", {(home / name).string()}}});
    }
    fs::create_directories(home / "lent");
    nodes.push_back({{"id", "lent"}, {"domains", {(home / "lent").string()}}, {"shared", true}});
    tool.reply("list-account", {.out = Json{{"nodes", nodes}}.dump()});
    return home;
  }

  static long long now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// Runs `body` in a forked child process; its exit status is 0 when `body`
// returned and 1 when it threw. The child never returns into the test. It
// starts without the test's descriptors, so a pipe the test holds open (such
// as a lock holder's standard input) closes when the test closes it.
inline pid_t fork_child(const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close_range(3, ~0U, 0);
    int status = 0;
    try {
      body();
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  return pid;
}

// The exit status of a forked child, or -1 when it did not exit normally.
inline int wait_child(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The code of the SettingsError `f` throws, or "<none>" / "<other>".
template <typename F>
std::string code_of(F&& f) {
  try {
    f();
  } catch (const SettingsError& e) {
    return e.code();
  } catch (...) {
    return "<other>";
  }
  return "<none>";
}

}  // namespace vardeko::bot_settings::resolution_testing
