#pragma once
// `vardeko daemon status`: how the background service stands, read from the
// service manager and from the files the running daemon keeps, without
// talking to the daemon. Lines for people, or with --json one object under
// the contract "vardeko.daemon.status.v1".
#include <iostream>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/turngate/records.hpp"

namespace CLI {
class App;
}

namespace vardeko::cli {

inline constexpr std::string_view DAEMON_STATUS_CONTRACT = "vardeko.daemon.status.v1";

// The daemon facts ("loaded", "process", "recent_heartbeat",
// "profiles_configured", "profiles_enabled", "get_updates_conflict", "turns")
// and the turn gate snapshot they were taken from.
std::pair<nlohmann::ordered_json, turngate::Snapshot> _daemon_status_facts();

// "harnesses:" and one line per harness: where its executable was found and
// whether it runs, or how to pin it.
void _echo_harness_report(std::ostream& out = std::cout);

// The handler of `daemon status`. Everything is gathered before anything is
// written; an error of a collaborator reaches the caller.
void daemon_status(bool as_json = false, std::ostream& out = std::cout);

// The `daemon` group of the root (made when no one made it yet).
CLI::App& daemon_group(CLI::App& root);

// Declares `daemon status` on the root.
void add_daemon_status_command(CLI::App& root);

}  // namespace vardeko::cli
