#include "vardeko/contextctl.hpp"

#include <algorithm>
#include <cmath>

namespace vardeko::contextctl {

std::string context_bar(long long percent, long long width) {
  if (width <= 0) return "";
  long long clamped = std::clamp(percent, 0LL, 100LL);
  // nearbyint rounds an exact half to the even neighbour: 75 fills 8 of 10.
  auto filled =
      static_cast<long long>(std::nearbyint(static_cast<double>(clamped) * static_cast<double>(width) / 100.0));
  filled = std::clamp(filled, 0LL, width);
  std::string bar;
  for (long long i = 0; i < filled; ++i) bar += "\xE2\x96\x88";
  for (long long i = filled; i < width; ++i) bar += "\xE2\x96\x91";
  return bar;
}

std::string pressure_note(long long percent) {
  if (percent >= 90) return "\xF0\x9F\x94\xB4 Nearly full. Compact or clear now.";
  if (percent >= 75) return "\xF0\x9F\x9F\xA0 Filling up. Compact soon.";
  if (percent >= 50) return "\xF0\x9F\x9F\xA1 Half used. Plenty of room.";
  return "\xF0\x9F\x9F\xA2 Lots of room.";
}

}  // namespace vardeko::contextctl
