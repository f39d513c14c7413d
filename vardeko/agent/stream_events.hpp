#pragma once
// Reading a harness's standard output: one JSON object per line is one event,
// and on an orv route the runtime's machine events are checked against the
// contract and against the turn's own route.
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::agent {

// One decoded line of a harness's standard output: a JSON object whose
// `type` names the kind of event. Keys keep the order of the line.
using Event = nlohmann::ordered_json;

// The event of `line`, or none when the line (white space around it aside) is
// not exactly one JSON object. Bytes that are not UTF-8 read as U+FFFD; a key
// given twice keeps its last value. Never throws.
std::optional<Event> _safe_json(std::string_view line);

// Whether an orv machine event is well formed for the turn's route. A route
// id outside the route table makes every lifecycle event invalid.
bool _valid_orv_machine_event(const Event& event, std::string_view route_id);

// Whether the event names exactly the turn's route, provider and auth.
bool _orv_turn_error_route_matches(const Event& event, std::string_view route_id);

}  // namespace vardeko::agent
