#include "vardeko/agent/driver_helpers.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/support.hpp"

namespace vardeko::agent {
namespace {
using J = nlohmann::ordered_json;

TEST(DriverHelpers, FormatElapsed) {
  const std::pair<double, const char*> cases[] = {{45, "45s"},     {900, "15m"},     {930, "15m 30s"},
                                                  {3600, "1h"},    {3660, "1h 1m"},  {3661, "1h 1m"},
                                                  {-5, "0s"},      {0.5, "0s"},      {1.5, "2s"},
                                                  {2.5, "2s"},     {59.6, "1m"},     {7200, "2h"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(_format_elapsed(seconds), text) << seconds;
}

TEST(DriverHelpers, TerminateStopsTheGroupAndIgnoresAnEndedChild) {
  auto proc = procs::spawn_group({testing_support::helper_program().string(), "ignore-term"},
                                 {.stdout_mode = procs::Stdio::pipe});
  procs::LineReader reader(proc->take_stdout());
  ASSERT_EQ(reader.next(), "ready\n");
  auto start = std::chrono::steady_clock::now();
  _terminate(*proc);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900)) << "a grace of 3 seconds";
  EXPECT_EQ(proc->wait(5.0), -SIGKILL);
  testing::internal::CaptureStderr();
  _terminate(*proc);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(DriverHelpers, RecoveryLogValuesAreShortSafeTokens) {
  auto value = [](J v) { return _recovery_log_value(&v); };
  EXPECT_EQ(value(1000000), "1000000");
  EXPECT_EQ(value(1000001), std::nullopt);
  EXPECT_EQ(value(-1), std::nullopt);
  EXPECT_EQ(value(true), std::nullopt);
  EXPECT_EQ(value(2.5), std::nullopt);
  EXPECT_EQ(value(nullptr), std::nullopt);
  EXPECT_EQ(_recovery_log_value(nullptr), std::nullopt);
  EXPECT_EQ(value("s-42"), "s-42");
  for (const char* refused : {"My-Secret-1", "X_API_KEY", "sk-abc", "a b", "a/b", ".hidden", "a..b", "", "bearer1"}) {
    EXPECT_EQ(value(refused), std::nullopt) << refused;
  }
  EXPECT_EQ(value(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(value(std::string(65, 'a')), std::nullopt);
}

TEST(DriverHelpers, RecoveryLogLine) {
  J error = {{"type", "turn.error"}, {"code", "limit_reached"}};
  testing::internal::CaptureStderr();
  _orv_recovery_log("ORV-owned", &error, {.toolset = "coding", .session_id = "s-42"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[vardeko.agent] orv recovery owner=\"ORV-owned\" toolset=coding session=s-42 cause=limit_reached\n");

  J shim = {{"lastCause", "budget"}, {"limits", {{"segment", 40}}}, {"segmentsUsed", 7}, {"segment", {{"a", 1}}}};
  testing::internal::CaptureStderr();
  _orv_recovery_log("Vardeko compatibility shim", &shim, {.toolset = "chat", .attempt = 3, .session_id = "s-42"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[vardeko.agent] orv recovery owner=\"Vardeko compatibility shim\" toolset=chat attempt=3 session=s-42 "
            "cause=budget segment_limit=40 segment_count=7\n");

  J other = {{"toolset", "web"}, {"code", "x"}, {"segment", "seg-2"}};
  testing::internal::CaptureStderr();
  _orv_recovery_log("ORV-owned", &other, {.toolset = "Coding", .attempt = 0});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[vardeko.agent] orv recovery owner=\"ORV-owned\" toolset=web segment=seg-2\n")
      << "a code outside a turn.error is no cause; a bad toolset falls back to the event's";

  testing::internal::CaptureStderr();
  _orv_recovery_log("ORV-owned", nullptr, {.attempt = 5000000});
  _orv_recovery_log("someone", &error, {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vardeko.agent] orv recovery owner=\"ORV-owned\" attempt=5000000\n");
}

}  // namespace
}  // namespace vardeko::agent
