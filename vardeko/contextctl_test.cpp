#include "vardeko/contextctl.hpp"

#include <gtest/gtest.h>

namespace vardeko::contextctl {
namespace {

std::string bar(int filled, int width = 10) {
  std::string out;
  for (int i = 0; i < filled; ++i) out += "\xE2\x96\x88";
  for (int i = filled; i < width; ++i) out += "\xE2\x96\x91";
  return out;
}

TEST(ContextBar, FilledCellsRoundHalvesToEven) {
  const std::pair<long long, int> cases[] = {{0, 0},  {5, 0},  {6, 1},   {14, 1},   {15, 2},  {25, 2},
                                             {26, 3}, {35, 4}, {45, 4},  {46, 5},   {55, 6},  {75, 8},
                                             {85, 8}, {86, 9}, {95, 10}, {100, 10}, {-20, 0}, {250, 10}};
  for (const auto& [percent, filled] : cases) EXPECT_EQ(context_bar(percent), bar(filled)) << percent;
  EXPECT_EQ(context_bar(50, 4), bar(2, 4));
  EXPECT_EQ(context_bar(50, 0), "");
  EXPECT_EQ(context_bar(50, -3), "");
}

TEST(ContextBar, PressureNotes) {
  EXPECT_EQ(pressure_note(49), "\xF0\x9F\x9F\xA2 Lots of room.");
  EXPECT_EQ(pressure_note(50), "\xF0\x9F\x9F\xA1 Half used. Plenty of room.");
  EXPECT_EQ(pressure_note(74), "\xF0\x9F\x9F\xA1 Half used. Plenty of room.");
  EXPECT_EQ(pressure_note(75), "\xF0\x9F\x9F\xA0 Filling up. Compact soon.");
  EXPECT_EQ(pressure_note(89), "\xF0\x9F\x9F\xA0 Filling up. Compact soon.");
  EXPECT_EQ(pressure_note(90), "\xF0\x9F\x94\xB4 Nearly full. Compact or clear now.");
  EXPECT_EQ(pressure_note(120), "\xF0\x9F\x94\xB4 Nearly full. Compact or clear now.");
}

}  // namespace
}  // namespace vardeko::contextctl
