#pragma once
// Tests of the vault client: a private home folder with the runtime folder
// and launcher laid out the way the desktop app installs them, the native
// vault stand-in (testing/stand-ins/tarnix_secrets_rpc.cpp) installed as the
// tool, its scripted answers and the calls it recorded.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/json_writer.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::bot_credentials::testing_vault {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

inline fs::path stand_in_program() { return fs::path(TARNIX_SECRETS_RPC); }

inline void set_mode(const fs::path& path, unsigned mode) {
  fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

// One run of the stand-in as it recorded it.
struct RpcCall {
  std::vector<std::string> argv{};  // argv[0] included
  std::string input{};
  std::vector<std::string> env{};  // "NAME=value"
  std::vector<int> fds{};
  pid_t pid = -1, pgid = -1, sid = -1;
  std::optional<pid_t> grandchild{};

  json request() const { return json::parse(input); }
  bool has_env(std::string_view name) const {
    std::string lead = std::string(name) + "=";
    return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(lead, 0) == 0; });
  }
};

// True once `pid` no longer runs (gone, or a zombie nobody has reaped yet).
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// A home folder of its own (canonical, private) installed as the load
// context's, with ".tarnix-runtime/bin/tarnix" (the stand-in, mode 755) and
// the launcher ".local/bin/tarnix" linking to it; TARNIX_SECRETS_DIR and
// VARDEKO_TARNIX_BIN unset, TARNIX_RPC_STANDIN naming the answer folder.
class VaultHome {
 public:
  VaultHome()
      : home(make_home(tmp)),
        runtime(home / ".tarnix-runtime"),
        tool(runtime / "bin" / "tarnix"),
        launcher(home / ".local" / "bin" / "tarnix"),
        rpc(fs::canonical(tmp.path()) / "rpc"),
        load_(context(home)) {
    env.unset("TARNIX_SECRETS_DIR").unset("VARDEKO_TARNIX_BIN").set("TARNIX_RPC_STANDIN", rpc.string());
    fs::create_directories(rpc);
    fs::create_directories(tool.parent_path());
    set_mode(runtime, 0755);
    set_mode(tool.parent_path(), 0755);
    fs::copy_file(stand_in_program(), tool);
    set_mode(tool, 0755);
    fs::create_directories(launcher.parent_path());
    set_mode(home / ".local", 0755);
    set_mode(launcher.parent_path(), 0755);
    fs::create_symlink(tool, launcher);
  }

  // Code under test may install the bot settings store; the seam is put back.
  testing_support::ScopedCatalogStore catalog;
  testing_support::TempDir tmp{"vault"};
  testing_support::ScopedEnv env;
  fs::path home, runtime, tool, launcher, rpc;

  // A file of the answer folder ("reply", "lookup.reply", "delay", ...).
  void script(const std::string& name, std::string_view content) const {
    testing_support::write_file(rpc / name, content);
  }
  void unscript(const std::string& name) const { fs::remove(rpc / name); }
  // "<op>.reply" (or "reply" for an empty op) holding `reply` as JSON.
  void answer(const std::string& op, const json& reply) const {
    script(op.empty() ? "reply" : op + ".reply", reply.dump());
  }
  void answer_ok(const std::string& op, const json& result) const {
    answer(op, json{{"protocol_version", 1}, {"ok", true}, {"result", result}});
  }

  // The requests the vault tool read, in the order it was run.
  std::vector<json> requests() const {
    std::vector<json> out;
    for (const auto& call : calls()) out.push_back(call.request());
    return out;
  }

  std::vector<RpcCall> calls() const {
    std::vector<fs::path> dirs;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(rpc / "calls", ec)) dirs.push_back(entry.path());
    std::sort(dirs.begin(), dirs.end());
    std::vector<RpcCall> out;
    for (const auto& dir : dirs) {
      RpcCall call;
      std::string raw = read(dir / "args");
      for (std::size_t start = 0; start < raw.size();) {
        std::size_t end = raw.find('\0', start);
        call.argv.push_back(raw.substr(start, end - start));
        start = end + 1;
      }
      call.input = read(dir / "stdin");
      for (const auto& line : lines(read(dir / "env"))) call.env.push_back(line);
      for (const auto& line : lines(read(dir / "fds"))) call.fds.push_back(std::stoi(line));
      std::istringstream ids(read(dir / "ids"));
      ids >> call.pid >> call.pgid >> call.sid;
      if (auto g = platform::files::read_file_if_exists(dir / "grandchild.pid")) call.grandchild = std::stoi(*g);
      out.push_back(std::move(call));
    }
    return out;
  }

 private:
  static fs::path make_home(const testing_support::TempDir& tmp) {
    fs::path home = fs::canonical(tmp.path()) / "home";
    fs::create_directories(home);
    set_mode(home, 0700);
    return home;
  }
  static config::LoadContext context(const fs::path& home) {
    config::LoadContext c;
    c.home = home;
    c.env.emplace("VARDEKO_STATE_DIR", (home / ".vardeko").string());
    return c;
  }
  static std::string read(const fs::path& path) { return platform::files::read_file_if_exists(path).value_or(""); }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  config::ScopedLoadContext load_;
};

// A vault status result that passes every test of the provider.
inline json unlocked_status(const std::string& context = "user-501") {
  return json{{"protocol_version", 1},
              {"state", "unlocked"},
              {"context", context},
              {"capabilities", json::array({"status", "lookup", "create", "discard", "backup"})}};
}

// The code of the CredentialError that `f` throws, or "<none>".
template <typename F>
std::string code_of(F&& f) {
  try {
    f();
  } catch (const CredentialError& e) {
    return std::string(e.code());
  }
  return "<none>";
}

// A profile bound to the vault credential `id`/`reference` of `context`.
inline profiles::Profile managed(const std::string& slug, const std::string& label, const std::string& id,
                                 const json& reference, const std::string& context) {
  profiles::Profile p;
  p.slug = slug;
  p.label = label;
  p.token_account = profiles::token_account(slug);
  p.bot_id = 4242;
  p.credential_id = id;
  p.credential = profiles::JsonValue(reference);
  p.owned_revisions = {profiles::JsonValue(reference)};
  p.credential_context = context;
  return p;
}

}  // namespace vardeko::bot_credentials::testing_vault
