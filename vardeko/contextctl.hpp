#pragma once
// The session context meter: how full a harness session's context window is,
// drawn as a bar with a note that grows more urgent as it fills.
#include <string>

namespace vardeko::contextctl {

// `width` cells, "█" for the filled share of `percent` (clamped to 0..100,
// rounded to the nearest cell) and "░" for the rest.
std::string context_bar(long long percent, long long width = 10);

// "🔴 Nearly full. Compact or clear now." from 90, "🟠 Filling up. Compact
// soon." from 75, "🟡 Half used. Plenty of room." from 50, else "🟢 Lots of room.".
std::string pressure_note(long long percent);

}  // namespace vardeko::contextctl
