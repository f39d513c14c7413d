#include "vardeko/orvcaps.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "vardeko/config/harness.hpp"

namespace vardeko::orvcaps {
namespace {

std::atomic<long long>& probe_limit_ms() {
  static std::atomic<long long> limit{PROBE_TIMEOUT_SECONDS * 1000};
  return limit;
}

struct RunHelp {
  std::mutex mutex;
  std::map<std::string, std::optional<std::string>, std::less<>> answers;
};

RunHelp& RUN_HELP() {
  static RunHelp cache;
  return cache;
}

std::optional<std::string> probe(std::string_view orv_bin) {
  try {
    auto result = platform::process::run({
        .argv = {std::string(orv_bin), "run", "--help"},
        .env = config::harness_child_env(),
        .timeout = std::chrono::milliseconds(probe_limit_ms().load()),
        .grace = std::chrono::milliseconds(0),
    });
    if (result.timed_out) return std::nullopt;
    return platform::utf8::to_valid(result.out) + platform::utf8::to_valid(result.err);
  } catch (const std::exception&) {
    // A program that cannot be started (missing, not executable) has no help text.
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> orv_run_help(std::string_view orv_bin) {
  auto& cache = RUN_HELP();
  {
    std::lock_guard guard(cache.mutex);
    auto known = cache.answers.find(orv_bin);
    if (known != cache.answers.end()) return known->second;
  }
  // The probe runs without the lock: two callers asking at once may both
  // probe, and the later answer stays.
  auto answer = probe(orv_bin);
  std::lock_guard guard(cache.mutex);
  cache.answers.insert_or_assign(std::string(orv_bin), answer);
  return answer;
}

bool supports_machine_contract(std::string_view orv_bin) {
  auto help = orv_run_help(orv_bin);
  if (!help) return true;
  return help->find("--json") != std::string::npos && help->find("--stdin") != std::string::npos;
}

ScopedProbeTimeout::ScopedProbeTimeout(std::chrono::milliseconds limit)
    : previous_(std::chrono::milliseconds(probe_limit_ms().exchange(limit.count()))) {}

ScopedProbeTimeout::~ScopedProbeTimeout() { probe_limit_ms().store(previous_.count()); }

}  // namespace vardeko::orvcaps
