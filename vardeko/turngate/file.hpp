#pragma once
// turngate.json: the gate's state for other processes. Only the daemon writes
// it (after every change of the gate, and empty at a reset); `daemon status`
// and the credential upgrade service read it back without a gate.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/turngate/records.hpp"

namespace vardeko::turngate {

// The file's text: one line of pure-ASCII JSON, members in record order.
std::string _snapshot_text(const Snapshot& snap);

// Replaces the file through the state store's atomic writer; a failure to
// write is swallowed so that no admission or release fails on the folder.
void _write_snapshot_file(const Snapshot& snap);

// The file as a Snapshot; never fails: a missing or damaged file reads as the
// empty snapshot with this process's MAX_TURNS as its cap.
Snapshot read_snapshot();

// One holder element; none when it is no object, lacks an id or has a status
// other than "running" and "waiting".
std::optional<Holder> _holder_from_dict(const nlohmann::json& raw);

}  // namespace vardeko::turngate
