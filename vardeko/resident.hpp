#pragma once
// The end-of-stream marker of agent children's output line queues. The output
// pumps of one-shot and resident children put this one marker on a child's
// queue after its last line; readers recognise it by its kind, never by
// content, so a queue filled by either path ends on the same marker.
#include "vardeko/agent/stream_terminal.hpp"

namespace vardeko::resident {

using StreamEndMarker = agent::StreamEnd;
inline constexpr const StreamEndMarker& STREAM_END = agent::STREAM_END;

}  // namespace vardeko::resident
