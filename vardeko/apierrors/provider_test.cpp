#include "vardeko/apierrors/provider.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "testing/support.hpp"

namespace vardeko::apierrors {
namespace {

TEST(ApierrorsProvider, FixedTexts) {
  EXPECT_EQ(PROVIDER_GENERIC,
            "⚠️ The OpenCode model provider kept erroring and the turn couldn't proceed (details in the local log). "
            "Try again, or /harness claude.");
  EXPECT_EQ(PROVIDER_CREDIT_MESSAGE,
            "💳 The OpenCode model provider is out of credits/quota. Top it up, or /harness claude.");
  EXPECT_EQ(PROVIDER_AUTH_MESSAGE,
            "🔑 The OpenCode provider rejected its credentials — re-auth OpenCode (opencode auth login), or /harness "
            "claude.");
  EXPECT_EQ(PROVIDER_MODEL_MESSAGE,
            "⚠️ The provider rejected the selected model. Pick another with /model, or /harness claude.");
  EXPECT_EQ(PROVIDER_USAGE_LIMIT_MESSAGE,
            "📉 The GLM plan's usage limit was reached{reset}. Wait it out, or /harness claude to continue now.");
}

TEST(ApierrorsProvider, ClassifyTable) {
  const std::string plain =
      "📉 The GLM plan's usage limit was reached. Wait it out, or /harness claude to continue now.";
  auto with_reset = [](const std::string& at) {
    return "📉 The GLM plan's usage limit was reached — it resets at " + at +
           ". Wait it out, or /harness claude to continue now.";
  };
  struct Case {
    std::string text;
    std::optional<std::string> reply;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"AI_APICallError: 429 Too Many Requests", plain},
      {"AI_APICallError: socket hang up", std::nullopt},
      {"ai_apicallerror ECONNRESET", std::nullopt},
      {"usage limit reached, resets at 2025-06-01 14:00:30 UTC", with_reset("2025-06-01 14:00:30")},
      {"Usage limit. RESETS AT 2025-06-01 14:00", with_reset("2025-06-01 14:00")},
      {"rate limit; presets at 2025-06-01 14:00123", with_reset("2025-06-01 14:00")},
      {"usage limit reached, resets at 14:00", plain},
      {"usage limit reached, resets at 2025-06-01T14:00", plain},
      {"usage limit reached, resets at 2025-06-01  14:00", plain},
      {"used 14290 tokens", plain},
      {"402 Payment Required; rate limit", plain},
      {"402 Payment Required", std::string(PROVIDER_CREDIT_MESSAGE)},
      {"Insufficient balance", std::string(PROVIDER_CREDIT_MESSAGE)},
      {"Invalid API key provided", std::string(PROVIDER_AUTH_MESSAGE)},
      {"missing api key", std::string(PROVIDER_AUTH_MESSAGE)},
      {"403 Forbidden", std::string(PROVIDER_AUTH_MESSAGE)},
      {"The model glm-9 does not exist", std::string(PROVIDER_MODEL_MESSAGE)},
      {"Unknown model: x", std::string(PROVIDER_MODEL_MESSAGE)},
      {"\xff usage limit \xfe resets at 2025-06-01 14:00", with_reset("2025-06-01 14:00")},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_provider_error(c.text), c.reply) << c.text;
  EXPECT_EQ(classify_provider_error(std::nullopt), std::nullopt);
}

TEST(ApierrorsStderrMonitor, FreshMonitorIsSilent) {
  StderrMonitor monitor(2);
  EXPECT_FALSE(monitor.stderr_seen());
  EXPECT_EQ(monitor.strikes(), 0u);
  EXPECT_FALSE(monitor.tripped());
  EXPECT_EQ(monitor.matched_text(), "");
}

TEST(ApierrorsStderrMonitor, CountsStrikesToTheThreshold) {
  StderrMonitor monitor(2);
  monitor.record("INFO starting up\n");
  EXPECT_TRUE(monitor.stderr_seen());
  EXPECT_EQ(monitor.strikes(), 0u);
  EXPECT_FALSE(monitor.tripped());

  monitor.record("   Provider AI_ApiCallError: boom\n");
  EXPECT_EQ(monitor.strikes(), 1u);
  EXPECT_FALSE(monitor.tripped());
  EXPECT_EQ(monitor.matched_text(), "Provider AI_ApiCallError: boom");

  monitor.record("timestamp=2 level=ERROR MESSAGE=\"STREAM ERROR\"\r\n");
  EXPECT_EQ(monitor.strikes(), 2u);
  EXPECT_TRUE(monitor.tripped());

  monitor.record("   Provider AI_ApiCallError: boom\n");
  EXPECT_EQ(monitor.strikes(), 3u);
  EXPECT_TRUE(monitor.tripped());
  EXPECT_EQ(monitor.matched_text(),
            "Provider AI_ApiCallError: boom\ntimestamp=2 level=ERROR MESSAGE=\"STREAM ERROR\"\n"
            "Provider AI_ApiCallError: boom");
}

TEST(ApierrorsStderrMonitor, BlankLinesAreSeenButNeverStrikes) {
  StderrMonitor monitor(1);
  monitor.record("");
  EXPECT_TRUE(monitor.stderr_seen());
  monitor.record(" \t\n");
  EXPECT_EQ(monitor.strikes(), 0u);
  EXPECT_FALSE(monitor.tripped());
  // "stream error" without the message key is no marker.
  monitor.record("stream error");
  EXPECT_EQ(monitor.strikes(), 0u);
}

TEST(ApierrorsStderrMonitor, ThresholdBelowOneTripsAtTheFirstStrike) {
  for (long long threshold : {0LL, -5LL, 1LL}) {
    StderrMonitor monitor(threshold);
    EXPECT_FALSE(monitor.tripped());
    monitor.record("ai_apicallerror");
    EXPECT_TRUE(monitor.tripped()) << threshold;
  }
}

TEST(ApierrorsStderrMonitor, InvalidBytesAreKeptAsReplacementCharacters) {
  StderrMonitor monitor(5);
  monitor.record("\xff ai_apicallerror \xc3\n");
  EXPECT_EQ(monitor.matched_text(), "\uFFFD ai_apicallerror \uFFFD");
}

// Reads the child's standard error the way a reader thread does: whole lines
// with their line feed as they arrive, the unterminated rest at the end.
void read_lines(int fd, StderrMonitor& monitor, std::atomic<std::size_t>& partial_bytes) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0, newline;
    while ((newline = pending.find('\n', start)) != std::string::npos) {
      monitor.record(std::string_view(pending).substr(start, newline + 1 - start));
      start = newline + 1;
    }
    pending.erase(0, start);
    partial_bytes = pending.size();
  }
  if (!pending.empty()) monitor.record(pending);
}

TEST(ApierrorsStderrMonitor, WatchesARealChildsStandardError) {
  const std::size_t huge = 1 << 20;
  // A partial line, finished later; a one-megabyte line ending in a marker;
  // ordinary output; a final marker line without a line feed. The child waits
  // for its standard input to close before the last line, so the test can
  // look at the monitor before it.
  const std::string script =
      "printf 'starting\\n' >&2\n"
      "printf '  AI_APICall' >&2\n"
      "sleep 0.2\n"
      "printf 'Error: first\\n' >&2\n"
      "head -c " + std::to_string(huge) + " /dev/zero | tr '\\000' x >&2\n"
      "printf ' ai_apicallerror\\n' >&2\n"
      "printf 'plain output\\n\\n' >&2\n"
      "cat >/dev/null\n"
      "printf 'timestamp=9 level=ERROR message=\"stream error\"' >&2\n";
  auto child = platform::process::spawn({.argv = {"/bin/sh", "-c", script},
                                         .stdin_mode = platform::process::Stdio::pipe,
                                         .stdout_mode = platform::process::Stdio::null,
                                         .stderr_mode = platform::process::Stdio::pipe});
  StderrMonitor monitor(3);
  std::atomic<std::size_t> partial_bytes{0};
  std::thread reader(read_lines, child.stderr_fd(), std::ref(monitor), std::ref(partial_bytes));

  EXPECT_TRUE(testing_support::wait_until([&] { return monitor.strikes() == 2; }));
  EXPECT_TRUE(monitor.stderr_seen());
  EXPECT_FALSE(monitor.tripped());
  child.close_stdin();
  EXPECT_TRUE(testing_support::wait_until([&] { return monitor.tripped(); }));
  reader.join();
  EXPECT_EQ(child.wait().code, 0);

  EXPECT_EQ(monitor.strikes(), 3u);
  EXPECT_EQ(monitor.matched_text(), "AI_APICallError: first\n" + std::string(huge, 'x') +
                                        " ai_apicallerror\ntimestamp=9 level=ERROR message=\"stream error\"");
}

TEST(ApierrorsStderrMonitor, PartialLineIsNotRecordedBeforeItEnds) {
  const std::string script =
      "printf 'half of ai_apicall' >&2\n"
      "cat >/dev/null\n"
      "printf 'error line\\n' >&2\n";
  auto child = platform::process::spawn({.argv = {"/bin/sh", "-c", script},
                                         .stdin_mode = platform::process::Stdio::pipe,
                                         .stdout_mode = platform::process::Stdio::null,
                                         .stderr_mode = platform::process::Stdio::pipe});
  StderrMonitor monitor(1);
  std::atomic<std::size_t> partial_bytes{0};
  std::thread reader(read_lines, child.stderr_fd(), std::ref(monitor), std::ref(partial_bytes));
  EXPECT_TRUE(testing_support::wait_until([&] { return partial_bytes.load() == 18; }));
  // The first half alone holds no marker and is not a line yet.
  EXPECT_FALSE(monitor.stderr_seen());
  child.close_stdin();
  reader.join();
  EXPECT_EQ(child.wait().code, 0);
  EXPECT_TRUE(monitor.tripped());
  EXPECT_EQ(monitor.matched_text(), "half of ai_apicallerror line");
}

TEST(ApierrorsStderrMonitor, SharedBetweenAWriterAndReaders) {
  StderrMonitor monitor(1000);
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) monitor.record(i % 2 ? "ai_apicallerror " + std::to_string(i) : "noise");
  });
  std::size_t last = 0;
  while (last < 1000) {
    std::size_t now = monitor.strikes();
    ASSERT_GE(now, last);
    last = now;
    if (monitor.tripped()) {
      EXPECT_GE(monitor.strikes(), 1000u);
    }
  }
  writer.join();
  EXPECT_EQ(monitor.strikes(), 1000u);
  EXPECT_TRUE(monitor.tripped());
}

}  // namespace
}  // namespace vardeko::apierrors
