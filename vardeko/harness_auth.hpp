#pragma once
// Pending harness sign-ins of the whole process: each sign-in flow that waits
// for the user holds its sign-in program. A restart or a stop of the bridge
// cancels every one of them.
#include <memory>
#include <string>
#include <vector>

#include "vardeko/procs.hpp"

namespace vardeko::harness_auth {

// Records a pending sign-in flow under `key` with its sign-in process,
// replacing (and stopping) one that was recorded under the same key.
void _register_pending(const std::string& key, std::shared_ptr<procs::Process> process);

// The keys of the pending flows, in key order.
std::vector<std::string> pending_keys();

// Cancels every pending sign-in: takes and clears all flows under the
// registry's lock, then kills each flow's sign-in process group.
void shutdown();

}  // namespace vardeko::harness_auth
