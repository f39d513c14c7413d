#include "vardeko/config/timeouts.hpp"

#include <gtest/gtest.h>

namespace vardeko::config {
namespace {

TEST(ParseDuration, AcceptsAmountsWithOptionalUnit) {
  const std::pair<std::optional<std::string>, std::optional<long long>> cases[] = {
      {"90", 90},         {"90s", 90},         {"5m", 300},          {"2H", 7200},     {" 10m ", 600},
      {"05m", 300},       {"0", std::nullopt}, {"0s", std::nullopt}, {"0h", std::nullopt},
      {"1h30m", std::nullopt}, {"5 m", std::nullopt}, {"1.5h", std::nullopt}, {"-5m", std::nullopt},
      {"+5m", std::nullopt},   {"10d", std::nullopt}, {"m", std::nullopt},    {"", std::nullopt},
      {std::nullopt, std::nullopt}, {"99999999999999999999h", std::nullopt},
  };
  for (const auto& [raw, expected] : cases) {
    auto got = raw ? parse_duration_seconds(std::string_view(*raw)) : parse_duration_seconds(std::nullopt);
    EXPECT_EQ(got, expected) << raw.value_or("<missing>");
  }
}

TEST(FormatDuration, LargestWholeUnitAndRoundTrip) {
  EXPECT_EQ(format_duration(3600), "1h");
  EXPECT_EQ(format_duration(86400), "24h");
  EXPECT_EQ(format_duration(60), "1m");
  EXPECT_EQ(format_duration(5400), "90m");
  EXPECT_EQ(format_duration(3601), "3601s");
  EXPECT_EQ(format_duration(90), "90s");
  EXPECT_EQ(format_duration(0), "0s");
  EXPECT_EQ(format_duration(-60), "-60s");
  for (long long s : {1LL, 59LL, 60LL, 61LL, 3599LL, 3600LL, 3660LL, 86400LL, 100000LL}) {
    EXPECT_EQ(parse_duration_seconds(format_duration(s)), s);
  }
}

TEST(TimeoutBounds, InclusiveRanges) {
  EXPECT_FALSE(valid_idle_timeout(29));
  EXPECT_TRUE(valid_idle_timeout(30));
  EXPECT_TRUE(valid_idle_timeout(86400));
  EXPECT_FALSE(valid_idle_timeout(86401));
  EXPECT_FALSE(valid_max_timeout(59));
  EXPECT_TRUE(valid_max_timeout(60));
  EXPECT_TRUE(valid_max_timeout(86400));
  EXPECT_FALSE(valid_max_timeout(86401));
}

struct InstallCase {
  platform::env::Environment env;
  long long max;
  const char* origin;
};

TEST(InstallationTimeouts, MaximumComesFromEitherVariableWithItsOrigin) {
  const InstallCase cases[] = {
      {{}, 10800, "default"},
      {{{"VARDEKO_AGENT_TIMEOUT", "600"}}, 600, "environment"},
      {{{"VARDEKO_AGENT_TIMEOUT", "600"}, {"VARDEKO_AGENT_MAX_TIMEOUT", "1200"}}, 1200, "environment"},
      {{{"VARDEKO_AGENT_TIMEOUT", "600"}, {"VARDEKO_AGENT_MAX_TIMEOUT", "soon"}}, 600, "environment"},
      {{{"VARDEKO_AGENT_MAX_TIMEOUT", "0"}}, 10800, "default"},
      {{{"VARDEKO_AGENT_MAX_TIMEOUT", "5m"}}, 10800, "default"},
      {{{"VARDEKO_AGENT_MAX_TIMEOUT", "5"}}, 5, "environment"},
      {{{"VARDEKO_AGENT_MAX_TIMEOUT", "10800"}}, 10800, "environment"},
      {{{"VARDEKO_AGENT_IDLE_TIMEOUT", "100"}}, 10800, "default"},
  };
  for (const auto& c : cases) {
    LoadContext context;
    context.env = c.env;
    ScopedLoadContext load(context);
    EXPECT_EQ(timeouts().AGENT_MAX_TIMEOUT, c.max);
    EXPECT_EQ(timeouts().AGENT_MAX_TIMEOUT_ORIGIN, c.origin);
  }
}

TEST(InstallationTimeouts, DefaultsAndToolCeilingOrigin) {
  {
    ScopedLoadContext load(LoadContext{});
    const auto& t = timeouts();
    EXPECT_EQ(t.AGENT_IDLE_TIMEOUT, 10800);
    EXPECT_EQ(t.AGENT_TOOL_IDLE_CEILING, 10800);
    EXPECT_EQ(t.AGENT_TOOL_IDLE_CEILING_ORIGIN, "default");
    EXPECT_EQ(t.AGENT_CHILD_EXIT_GRACE, 2);
    EXPECT_EQ(t.AGENT_SILENCE_NOTICE, 900);
  }
  LoadContext context;
  context.env = {{"VARDEKO_AGENT_TOOL_IDLE_CEILING", "10800"}};
  ScopedLoadContext load(context);
  EXPECT_EQ(timeouts().AGENT_TOOL_IDLE_CEILING_ORIGIN, "environment") << "equal to the default still counts";
}

}  // namespace
}  // namespace vardeko::config
