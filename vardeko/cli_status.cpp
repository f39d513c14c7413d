#include "vardeko/cli_status.hpp"

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/json_writer.hpp"
#include "vardeko/config/harness.hpp"
#include "vardeko/credential_upgrade_service.hpp"
#include "vardeko/daemon/install.hpp"
#include "vardeko/poll_conflict.hpp"
#include "vardeko/profiles/profiles.hpp"
#include "vardeko/turngate/file.hpp"

namespace vardeko::cli {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view DAEMON_GROUP_HELP = "Run the bridge daemon or show how it stands.";
constexpr std::string_view DAEMON_STATUS_HELP = "Show whether the bridge daemon is loaded, running and healthy.";

std::string or_dash(const std::string& value, std::string_view dash) {
  return value.empty() ? std::string(dash) : value;
}

const std::string& pin_variable(const std::string& harness) {
  for (const auto& [name, pin] : config::HARNESS_BIN_PINS()) {
    if (name == harness) return pin.env_var;
  }
  static const std::string none;
  return none;
}

}  // namespace

std::pair<Json, turngate::Snapshot> _daemon_status_facts() {
  Json service = credential_upgrade_service::service_status();
  turngate::Snapshot snapshot = turngate::read_snapshot();
  const bool loaded = daemon_install::is_loaded();
  const auto configured = profiles::profile_count();
  const auto enabled = profiles::enabled_profiles().size();
  const bool conflict = poll_conflict::any_conflict();

  Json facts;
  facts["loaded"] = loaded;
  facts["process"] = service["process_running"] == true ? "running" : "stopped";
  facts["recent_heartbeat"] = service["recent_heartbeat"] == true;
  facts["profiles_configured"] = configured;
  facts["profiles_enabled"] = enabled;
  facts["get_updates_conflict"] = conflict;
  Json turns;
  turns["running"] = snapshot.running;
  turns["queued"] = snapshot.queued;
  turns["cap"] = snapshot.cap;
  facts["turns"] = std::move(turns);
  return {std::move(facts), std::move(snapshot)};
}

void _echo_harness_report(std::ostream& out) {
  out << "harnesses:\n";
  for (const auto& entry : config::harness_report()) {
    if (!entry.path) {
      out << "  " << entry.harness << ": not found \xE2\x80\x94 pin it with " << pin_variable(entry.harness)
          << "=<path>\n";
      continue;
    }
    out << "  " << entry.harness << ": " << *entry.path << " ("
        << (config::harness_installed(entry.harness) ? "ok" : "NOT EXECUTABLE") << ", via " << entry.source << ")\n";
  }
  out << std::flush;
}

void daemon_status(bool as_json, std::ostream& out) {
  auto [facts, snapshot] = _daemon_status_facts();
  if (as_json) {
    Json envelope;
    envelope["ok"] = true;
    envelope["contract"] = DAEMON_STATUS_CONTRACT;
    envelope["daemon"] = facts;
    envelope["result"] = credential_upgrade_service::status();
    out << platform::json::dumps(envelope, {.ensure_ascii = true, .trailing_newline = true}) << std::flush;
    return;
  }
  out << (facts["loaded"] == true ? "loaded" : "not loaded") << "; profiles: " << facts["profiles_configured"].dump()
      << " configured, " << facts["profiles_enabled"].dump() << " enabled\n";
  out << "process: " << facts["process"].get<std::string>()
      << "; recent heartbeat: " << (facts["recent_heartbeat"] == true ? "yes" : "no") << "\n";
  out << poll_conflict::status_line() << "\n";
  out << "turns: running=" << snapshot.running << " queued=" << snapshot.queued << " cap=" << snapshot.cap << "\n";
  for (const auto& holder : snapshot.holders) {
    out << "  " << holder.status << " " << or_dash(holder.profile, "-") << " " << or_dash(holder.harness, "-") << " "
        << or_dash(holder.thread, "default") << " " << or_dash(holder.cwd, "-") << "\n";
  }
  _echo_harness_report(out);
}

CLI::App& daemon_group(CLI::App& root) {
  for (CLI::App* sub : root.get_subcommands([](const CLI::App* app) { return app->get_name() == "daemon"; })) {
    return *sub;
  }
  return *root.add_subcommand("daemon", std::string(DAEMON_GROUP_HELP));
}

void add_daemon_status_command(CLI::App& root) {
  CLI::App* status = daemon_group(root).add_subcommand("status", std::string(DAEMON_STATUS_HELP));
  auto as_json = std::make_shared<bool>(false);
  status->add_flag("--json", *as_json);
  status->callback([as_json] { daemon_status(*as_json); });
}

}  // namespace vardeko::cli
