#pragma once
// Which tool uses one event opens and which it closes, by id, so the stream
// consumer can tell when tools are in flight.
#include <string>
#include <vector>

#include "vardeko/agent/stream_events.hpp"

namespace vardeko::agent {

// At most one of the two lists holds ids; ids keep the event's order and
// repeats. Orv block events get the id "orv:<sessionId>:block:<block>"; an id
// that is not text is held in its text form.
struct ToolIds {
  std::vector<std::string> started{};
  std::vector<std::string> finished{};
  bool operator==(const ToolIds&) const = default;
};

ToolIds _tool_ids(const Event& event);

}  // namespace vardeko::agent
