#pragma once
// The relay callbacks of one run: step lines, the silence notice, fan-out
// lines, the agent's full narration, tool and reasoning lines. Each exists
// only when the turn has a progress sink and its stream mode shows that kind
// of output; each (but the silence notice) tells the run's main relay of
// every text it delivered, so the main relay keeps its pace after it.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vardeko/agent/progress.hpp"
#include "vardeko/agent/stream_closing.hpp"
#include "vardeko/steps.hpp"

namespace vardeko::agent {

using TextRelay = std::function<void(const std::string&)>;
using SilenceNotice = std::function<void(long long quiet_s)>;

// "still running — no output for " + elapsed + ". Send /stop to cancel."
std::string silence_notice_text(long long quiet_s);

// The step relay of a "concise" turn, started at `start`.
std::unique_ptr<steps::StepRelay> _wire_step_relay(const ProgressCallback& on_progress, std::string_view stream_mode,
                                                   ProgressRelay& relay, double start);
// The silence notice, for every mode but "summary" as received.
SilenceNotice _wire_silence_notice(const ProgressCallback& on_progress, std::string_view stream_mode);
// The fan-out relay of a fan-out turn, for every mode but "summary".
TextRelay _wire_fanout_relay(const ProgressCallback& on_progress, std::string_view stream_mode, bool fanout,
                             ProgressRelay& relay);

// The run's full narration relay: each new text once, recorded in `relayed`
// when the sink took it. The references must outlive the relay.
TextRelay _full_relay(const ProgressCallback& on_progress, ProgressRelay& relay, std::vector<std::string>& relayed,
                      std::set<std::string, std::less<>>& seen);
// The one-shot run's auxiliary relay for tool and reasoning lines; only an
// immediate repeat is dropped.
TextRelay _aux_relay(const ProgressCallback& on_progress, ProgressRelay& relay);
// The emitter of the one-shot run's reasoning relay.
ProgressRelay::Sink _think_emit(const ProgressCallback& on_progress, ProgressRelay& relay);

}  // namespace vardeko::agent
