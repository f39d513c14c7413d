#include "vardeko/ctxprobe.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vardeko::ctxprobe {
namespace {

TEST(ClaudeWindow, ByModel) {
  const std::vector<std::pair<std::optional<std::string_view>, long long>> cases{
      {std::nullopt, CLAUDE_DEFAULT_WINDOW},
      {"", CLAUDE_DEFAULT_WINDOW},
      {"opus", CLAUDE_LONG_WINDOW},   // the alias expands to an opus-5 id
      {"fable", CLAUDE_LONG_WINDOW},
      {"sonnet", CLAUDE_DEFAULT_WINDOW},
      {"haiku", CLAUDE_DEFAULT_WINDOW},
      {"claude-sonnet-5", CLAUDE_LONG_WINDOW},
      {"claude-sonnet-4-6", CLAUDE_DEFAULT_WINDOW},
      {"claude-haiku-4-5-20251001", CLAUDE_DEFAULT_WINDOW},
      {"sonnet[1m]", CLAUDE_LONG_WINDOW},
      {"SONNET[1M]", CLAUDE_LONG_WINDOW},
      {"haiku[1m]", CLAUDE_LONG_WINDOW},
      {"claude-opus-55", CLAUDE_DEFAULT_WINDOW},
      {"claude-sonnet-50", CLAUDE_DEFAULT_WINDOW},
      {"Opus", CLAUDE_DEFAULT_WINDOW},  // aliases are looked up as written
  };
  for (const auto& [model, window] : cases) {
    EXPECT_EQ(claude_window_for_model(model), window) << model.value_or("<none>");
  }
}

TEST(ClaudeOccupancy, AddsTheIntegerFieldsOnly) {
  using J = nlohmann::ordered_json;
  EXPECT_EQ(claude_occupancy(J::parse(R"({"input_tokens":1,"cache_read_input_tokens":2,
      "cache_creation_input_tokens":3,"output_tokens":4,"total_tokens":100})")), 10);
  EXPECT_EQ(claude_occupancy(J::parse(R"({"input_tokens":"1","output_tokens":1.0})")), std::nullopt);
  EXPECT_EQ(claude_occupancy(J::parse(R"({"input_tokens":0,"output_tokens":null})")), 0);
  EXPECT_EQ(claude_occupancy(J::parse(R"({"input_tokens":-4,"output_tokens":6})")), 2);
  EXPECT_EQ(claude_occupancy(J::parse("{}")), std::nullopt);
}

TEST(OccupancyFitsWindow, BothGivenAndInRange) {
  EXPECT_TRUE(occupancy_fits_window(0, 1));
  EXPECT_TRUE(occupancy_fits_window(200000, 200000));
  EXPECT_FALSE(occupancy_fits_window(200001, 200000));
  EXPECT_FALSE(occupancy_fits_window(-1, 200000));
  EXPECT_FALSE(occupancy_fits_window(0, 0));
  EXPECT_FALSE(occupancy_fits_window(std::nullopt, 10));
  EXPECT_FALSE(occupancy_fits_window(1, std::nullopt));
}

}  // namespace
}  // namespace vardeko::ctxprobe
