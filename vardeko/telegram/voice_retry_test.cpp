#include "vardeko/telegram/voice_retry.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fake_clock.hpp"
#include "vardeko/telegram/errors.hpp"

namespace vardeko::telegram {
namespace {

using platform::http::HttpStatusError;
using Sleeps = std::vector<double>;

HttpStatusError refusal(std::optional<std::string> header, std::string body = {}) {
  platform::http::Headers headers;
  if (header) headers.emplace_back("Retry-After", *header);
  return HttpStatusError("https://x/bot1:a/sendVoice", 429, "Too Many Requests", headers, std::move(body));
}

TEST(VoiceRetryTest, DelayFromTheHeaderOrTheBody) {
  struct Case {
    std::optional<std::string> header;
    std::string body;
    std::optional<double> delay;
  };
  const std::string body12 = R"({"ok":false,"parameters":{"retry_after":12}})";
  const std::vector<Case> cases = {
      {"5", "", 5.0},
      {" 7.5 ", "", 7.5},
      {"0", "", 0.0},
      {"30", "", 30.0},
      {"31", "", std::nullopt},
      {"-1", "", std::nullopt},
      {"nan", "", std::nullopt},
      {"inf", "", std::nullopt},
      {"soon", "", 1.0},
      {"Wed, 21 Oct 2015 07:28:00 GMT", "", 1.0},
      {"2", R"({"parameters":{"retry_after":20}})", 2.0},  // the header decides alone
      {std::nullopt, body12, 12.0},
      {std::nullopt, R"({"parameters":{"retry_after":"3.5"}})", 3.5},
      {std::nullopt, R"({"parameters":{"retry_after":true}})", 1.0},
      {std::nullopt, R"({"parameters":{"retry_after":false}})", 0.0},
      {std::nullopt, R"({"parameters":{"retry_after":null}})", 1.0},
      {std::nullopt, R"({"parameters":{"retry_after":[1]}})", 1.0},
      {std::nullopt, R"({"parameters":{"retry_after":45}})", std::nullopt},
      {std::nullopt, R"({"parameters":{}})", 1.0},
      {std::nullopt, R"({"parameters":[]})", 1.0},
      {std::nullopt, R"({"ok":false})", 1.0},
      {std::nullopt, "[1,2]", 1.0},
      {std::nullopt, "", 1.0},
      {std::nullopt, "<html>", 1.0},
      // A body cut at the read limit is no JSON any more.
      {std::nullopt, R"({"parameters":{"retry_after":5},"pad":")" + std::string(5000, 'x') + "\"}", 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_voice_retry_after_seconds(refusal(c.header, c.body)), c.delay)
        << c.header.value_or("(none)") << " " << c.body.substr(0, 60);
  }
}

TEST(VoiceRetryTest, FloatsAreReadStrictly) {
  EXPECT_EQ(_parse_float(" +1_000.5e-1 "), 100.05);
  EXPECT_EQ(_parse_float(".5"), 0.5);
  EXPECT_EQ(_parse_float("5."), 5.0);
  EXPECT_TRUE(std::isinf(*_parse_float("-Infinity")));
  EXPECT_TRUE(std::isnan(*_parse_float("NaN")));
  for (std::string bad : {"", " ", "1__0", "_1", "1_", "0x10", "1e", "e5", ".", "1.2.3", "5s", "--1"}) {
    EXPECT_FALSE(_parse_float(bad)) << bad;
  }
}

TEST(VoiceRetryTest, PausesOnTheClockAndEndsWhenCancelled) {
  testing_support::FakeClock clock;
  _voice_retry_pause(2.5, nullptr, clock);  // no signal: one wait
  EXPECT_EQ(clock.sleeps(), Sleeps{2.5});

  int asked = 0;
  voice_media::CancelSignal never{.predicate = [&] {
    ++asked;
    return false;
  }};
  _voice_retry_pause(0, &never, clock);  // tested once, no waiting
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(clock.sleeps(), Sleeps{2.5});
  _voice_retry_pause(0.25, &never, clock);
  const Sleeps sliced = clock.sleeps();
  const Sleeps expected = {2.5, 0.1, 0.1, 0.05};
  ASSERT_EQ(sliced.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(sliced[i], expected[i], 1e-9) << i;

  platform::Event event;
  event.set();
  voice_media::CancelSignal set{.event = &event};
  EXPECT_THROW(_voice_retry_pause(0, &set, clock), VoiceNotSubmitted);
  EXPECT_EQ(clock.sleeps().size(), 4u);

  int polls = 0;
  voice_media::CancelSignal later{.predicate = [&] { return ++polls > 10; }};
  try {
    _voice_retry_pause(3, &later, clock);
    ADD_FAILURE() << "not cancelled";
  } catch (const VoiceNotSubmitted& e) {
    EXPECT_STREQ(e.what(), "voice delivery cancelled after rate-limit refusal");
  }
  EXPECT_NEAR(clock.monotonic() - 1000.0 - 2.5 - 0.25, 1.0, 1e-9);  // ten slices of 0.1 s
}

TEST(VoiceRetryTest, AnEventSetFromAnotherThreadEndsThePauseAtOnce) {
  platform::Event event;
  voice_media::CancelSignal signal{.event = &event};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    event.set();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(_voice_retry_pause(3, &signal), VoiceNotSubmitted);
  auto waited = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace vardeko::telegram
