#include "vardeko/daemon/install.hpp"

#include <chrono>
#include <system_error>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/poll_conflict.hpp"

namespace vardeko::daemon_install {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds SYSTEMCTL_TIMEOUT{60};

struct SystemctlResult {
  bool ok = false;
  std::string err;
};

// One `systemctl --user ...` call. A program that cannot be started counts as
// a refusal with the reason as its error output.
SystemctlResult systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(SYSTEMCTL), "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    auto result = platform::process::run({.argv = argv, .timeout = SYSTEMCTL_TIMEOUT});
    if (result.timed_out) return {false, "timed out"};
    std::string err = result.err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' ')) err.pop_back();
    return {result.status.success(), err};
  } catch (const std::exception& error) {
    return {false, error.what()};
  }
}

void systemctl_or_fail(const std::vector<std::string>& args) {
  auto result = systemctl(args);
  if (!result.ok) throw DaemonError("systemctl --user " + args.front() + " failed: " + result.err);
}

// A value inside a double-quoted unit word: quotes and backslashes escaped,
// "%" doubled (systemd expands specifiers), "$" doubled where the line is a
// command (systemd expands variables there). Control characters cannot be
// written at all.
std::string quoted(std::string_view value, bool command) {
  std::string out = "\"";
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw DaemonError("daemon install stopped: a service setting holds a control character");
    }
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (c == '$' && command) out += '$';
    out += c;
  }
  return out + "\"";
}

fs::path this_program() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw DaemonError("daemon install stopped: cannot tell where this program lies");
  return path;
}

}  // namespace

const std::vector<std::string>& PINNED_ENV() {
  static const std::vector<std::string> names{
      "PATH",
      "VARDEKO_STATE_DIR",
      "VARDEKO_SECRETS_BACKEND",
      "VARDEKO_SECRETS_DIR",
      "VARDEKO_CLAUDE_BIN",
      "VARDEKO_CODEX_BIN",
      "VARDEKO_OPENCODE_BIN",
      "VARDEKO_ORV_BIN",
      "VARDEKO_GROK_BIN",
  };
  return names;
}

fs::path unit_dir() {
  const auto& context = config::load_context();
  auto xdg = context.get("XDG_CONFIG_HOME");
  fs::path base = (xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) ? fs::path(*xdg) : context.home / ".config";
  return base / "systemd" / "user";
}

fs::path unit_path() { return unit_dir() / SYSTEMD_UNIT; }
fs::path recovery_unit_path() { return unit_dir() / RECOVERY_UNIT; }

std::string render_unit(const fs::path& program) {
  std::string text =
      "[Unit]\n"
      "Description=vardeko chat bridge\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart=" +
      quoted(program.string(), true) +
      " daemon run\n"
      "Restart=always\n"
      "RestartSec=5\n";
  const auto& context = config::load_context();
  for (const auto& name : PINNED_ENV()) {
    auto value = context.get(name);
    if (!value || value->empty()) continue;
    // A pinned value never carries a bot token; one that looks like it is
    // left out rather than written into a file others may read.
    if (bot_credentials::redact(*value) != *value) continue;
    text += "Environment=" + quoted(name + "=" + *value, false) + "\n";
  }
  text +=
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n";
  return text;
}

bool is_loaded() { return systemctl({"is-active", "--quiet", std::string(SYSTEMD_UNIT)}).ok; }

fs::path install(const InstallOptions& options) {
  const fs::path program = options.program ? *options.program : this_program();
  const std::string text = render_unit(program);
  const fs::path path = unit_path();
  try {
    fs::create_directories(path.parent_path());
    platform::files::atomic_write(path, text);
  } catch (const std::exception& error) {
    throw DaemonError(std::string("daemon install stopped: cannot write the service unit: ") + error.what());
  }
  systemctl_or_fail({"daemon-reload"});
  systemctl_or_fail({"enable", "--now", std::string(SYSTEMD_UNIT)});
  return path;
}

void restart() {
  if (!fs::exists(unit_path())) throw DaemonError(std::string(NOT_INSTALLED_MESSAGE));
  systemctl_or_fail({"restart", std::string(SYSTEMD_UNIT)});
}

bool uninstall() {
  const fs::path path = unit_path();
  const bool present = fs::exists(fs::symlink_status(path));
  if (present) {
    // Stopping a unit that is not running is no failure of the removal.
    systemctl({"disable", "--now", std::string(SYSTEMD_UNIT)});
    fs::remove(path);
    systemctl({"daemon-reload"});
  }
  try {
    poll_conflict::clear_all();
  } catch (const std::exception&) {
    // A conflict record that cannot be removed does not undo the removal.
  }
  return present;
}

}  // namespace vardeko::daemon_install
