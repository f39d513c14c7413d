#pragma once
// Whether an orv program's "run" command offers "--json" and "--stdin", the
// two options orv turns are started with. The program is asked for the help
// text of its run command once per path text and the answer is kept for the
// life of the process.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vardeko::orvcaps {

inline constexpr long long PROBE_TIMEOUT_SECONDS = 10;

// "<orv_bin> run --help": standard output followed by standard error, with
// invalid UTF-8 replaced; none when the program could not be started or ran
// past PROBE_TIMEOUT_SECONDS. The exit status is not looked at. The answer
// for a path text (as passed, not resolved) is kept, failures included.
std::optional<std::string> orv_run_help(std::string_view orv_bin);

// True when the help text holds both "--json" and "--stdin", and when there
// is no help text at all.
bool supports_machine_contract(std::string_view orv_bin);

// Tests: probes started while the object lives use `limit` instead of
// PROBE_TIMEOUT_SECONDS.
class ScopedProbeTimeout {
 public:
  explicit ScopedProbeTimeout(std::chrono::milliseconds limit);
  ~ScopedProbeTimeout();
  ScopedProbeTimeout(const ScopedProbeTimeout&) = delete;
  ScopedProbeTimeout& operator=(const ScopedProbeTimeout&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

}  // namespace vardeko::orvcaps
