#pragma once
// The progress relays of one turn as a run builds them from its stream mode:
// the paced main relay, the reasoning relay of a one-shot run, and the
// callbacks that the consumption loop calls for step lines, the silence
// notice, fan-out lines, the full narration and (one-shot runs only) tool and
// reasoning lines. Both runs build them here, so what each stream mode shows
// in the chat is decided in one place.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vardeko/agent/consume.hpp"
#include "vardeko/agent/progress.hpp"
#include "vardeko/agent/relays.hpp"
#include "vardeko/agent/stream_closing.hpp"
#include "vardeko/steps.hpp"

namespace vardeko::agent {

struct TurnRelayOptions {
  ProgressCallback on_progress{};  // none: nothing reaches the chat
  std::string stream_mode{"chatty"};
  std::function<double()> clock{};         // the run's clock (required)
  std::optional<double> progress_start{};  // none: a clock reading for each relay
  bool fanout = false;
  bool one_shot = true;  // a one-shot run also relays tool and reasoning lines
};

class TurnRelays {
 public:
  explicit TurnRelays(const TurnRelayOptions& options);
  TurnRelays(const TurnRelays&) = delete;
  TurnRelays& operator=(const TurnRelays&) = delete;

  // Hands the relays to the loop: `relay`, `think_relay` (one-shot runs),
  // `full_relay`, `relay_record_count`, `aux_relay`, `fanout_relay`,
  // `step_relay` and `on_silence`. This object must outlive the loop.
  void wire(ConsumeOptions& loop);

  // The narration texts the chat took, in order.
  const std::vector<std::string>& relayed() const { return relayed_; }
  ProgressRelay& relay() { return relay_; }

 private:
  ProgressRelay relay_;
  std::vector<std::string> relayed_{};
  std::set<std::string, std::less<>> seen_{};
  TextRelay full_relay_{};
  TextRelay aux_relay_{};
  std::optional<ProgressRelay> think_relay_{};
  TextRelay fanout_relay_{};
  std::unique_ptr<steps::StepRelay> step_relay_{};
  SilenceNotice on_silence_{};
};

}  // namespace vardeko::agent
