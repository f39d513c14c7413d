#pragma once
// The quick-acknowledgement model's verdict on one message (answer it at once,
// or hand it to the agent), the briefing it is given, and the one-time
// context-window and session-size warnings of a lane.
#include <any>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vardeko/state/core.hpp"

namespace vardeko::channels::base {
class ScopedGuard;
}  // namespace vardeko::channels::base

namespace vardeko::ack {

struct TriageResult {
  std::string action{};  // "answer" or "handoff"
  std::optional<std::string> text{};
  std::optional<std::string> effort{};
  std::optional<std::string> confidence{};
  std::string source{"model"};

  bool operator==(const TriageResult&) const = default;
};

// Hand the message to the agent and say nothing.
inline const TriageResult& HANDOFF_SILENT() {
  static const TriageResult verdict{.action = "handoff"};
  return verdict;
}

// Lane facts in their order ("node", "harness", ...).
using Facts = std::vector<std::pair<std::string, std::string>>;

// Each call gives a fresh guard, entered for the guarded work; making it may fail.
using LaunchGuard = std::function<std::unique_ptr<channels::base::ScopedGuard>()>;

struct TriageOptions {
  std::string context{};
  std::string briefing{};
  std::optional<Facts> facts{};
  bool last_cheap = false;
  std::string last_owner{};
  bool auto_effort = false;
  std::vector<std::string> valid_efforts{};
  std::optional<std::string> api_key{};
  std::optional<std::string> model{};
  std::optional<std::string> judge_model{};
  // Seconds per model request; none = config ACK_TIMEOUT.
  std::optional<double> timeout{};
  std::optional<std::string> system{};
  std::optional<std::string> judge_system{};
  LaunchGuard launch_guard{};
  std::optional<state::Principal> principal{};
};

// The standard triage. The quick model is reached only through the request
// client of the quick-acknowledgement service, which this installation does
// not carry yet: until it does, the standard triage asks no model and hands
// every message off silently, so the agent answers as it would with the
// quick lane off.
TriageResult triage(const std::string& text, const TriageOptions& options = {});

// The signature of the standard triage, as the processor's `ack_triage`
// option holds it.
using TriageFn = TriageResult (*)(const std::string&, const TriageOptions&);

// A triage operation other than the standard one. It is offered the nine
// triage arguments, then seven (without the two prompts), then the text and
// the conversation, then the text alone; an argument left out is none. It
// refuses a set it does not take by throwing ArgumentTypeError.
struct TriageCall {
  std::string text{};
  std::optional<std::string> context{};
  std::optional<std::string> briefing{};
  std::optional<Facts> facts{};
  std::optional<bool> last_cheap{};
  std::optional<std::string> last_owner{};
  std::optional<bool> auto_effort{};
  std::optional<std::vector<std::string>> valid_efforts{};
  std::optional<std::string> system{};
  std::optional<std::string> judge_system{};
};
using SubstituteTriage = std::function<TriageResult(const TriageCall&)>;

class ArgumentTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BriefingOptions {
  bool last_cheap = false;
  std::string conversation{};
};

// The trusted lane facts, the previous-answer flag and the recent
// conversation as one briefing for the quick model.
std::string build_briefing(const std::optional<Facts>& facts, const BriefingOptions& options = {});

// --- one-time warnings --------------------------------------------------------

inline constexpr long long MIB = 1048576;
inline constexpr std::array<long long, 2> CONTEXT_MARKS{50, 80};
inline constexpr std::array<long long, 2> SESSION_SIZE_MARKS{10 * MIB, 20 * MIB};
inline constexpr double IMAGE_DOMINANT_SHARE = 0.5;

using Marks = std::set<long long>;

// (text or none, the marks announced so far): the newly passed marks are
// those the value reaches and `fired` lacks; none passed (or a value that is
// none or below 0) gives no text and `fired` unchanged.
std::pair<std::optional<std::string>, Marks> context_warning(std::optional<long long> percent,
                                                             const std::optional<Marks>& fired);
std::pair<std::optional<std::string>, Marks> session_size_warning(std::optional<long long> size_bytes,
                                                                  const std::optional<Marks>& fired);
// The note for a session whose size is mostly embedded images; none otherwise.
std::optional<std::string> session_size_image_note(std::optional<long long> size_bytes,
                                                   std::optional<long long> image_bytes);

}  // namespace vardeko::ack
