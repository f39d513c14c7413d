#include "vardeko/agent/turn_relays.hpp"

#include "vardeko/config/turns.hpp"

namespace vardeko::agent {

namespace {

ProgressRelayOptions paced(const TurnRelayOptions& o, double start) {
  const auto& stream = config::stream_settings();
  return {.start = start,
          .delay = static_cast<double>(stream.AGENT_PROGRESS_DELAY),
          .interval = static_cast<double>(stream.AGENT_PROGRESS_INTERVAL),
          .max_count = stream.AGENT_PROGRESS_MAX,
          .clock = o.clock};
}

ProgressRelay main_relay(const TurnRelayOptions& o) {
  ProgressRelay::Sink sink;
  // The mode as received: only "summary" itself silences the main relay.
  if (o.on_progress && o.stream_mode != "summary") {
    sink = [on_progress = o.on_progress](const std::string& text) { on_progress(text); };
  }
  ProgressRelayOptions options = paced(o, o.progress_start ? *o.progress_start : o.clock());
  options.repeat_gap = static_cast<double>(config::stream_settings().AGENT_STATUS_REPEAT_GAP);
  return ProgressRelay(std::move(sink), std::move(options));
}

}  // namespace

TurnRelays::TurnRelays(const TurnRelayOptions& o) : relay_(main_relay(o)) {
  const ProgressCallback& on_progress = o.on_progress;
  if (on_progress && config::streams_live_narration(o.stream_mode)) {
    full_relay_ = _full_relay(on_progress, relay_, relayed_, seen_);
  }
  if (o.one_shot) {
    if (on_progress && o.stream_mode == "full") aux_relay_ = _aux_relay(on_progress, relay_);
    ProgressRelay::Sink think_sink;
    if (on_progress && config::streams_reasoning(o.stream_mode)) think_sink = _think_emit(on_progress, relay_);
    ProgressRelayOptions options = paced(o, o.progress_start ? *o.progress_start : o.clock());
    options.prefix = std::string(REASONING_PREFIX);
    think_relay_.emplace(std::move(think_sink), std::move(options));
  }
  fanout_relay_ = _wire_fanout_relay(on_progress, o.stream_mode, o.fanout, relay_);
  step_relay_ = _wire_step_relay(on_progress, o.stream_mode, relay_, relay_.start());
  on_silence_ = _wire_silence_notice(on_progress, o.stream_mode);
}

void TurnRelays::wire(ConsumeOptions& loop) {
  loop.relay = &relay_;
  loop.full_relay = full_relay_;
  loop.relay_record_count = [this] { return static_cast<long long>(relayed_.size()); };
  loop.aux_relay = aux_relay_;
  loop.fanout_relay = fanout_relay_;
  loop.step_relay = step_relay_.get();
  loop.think_relay = think_relay_ ? &*think_relay_ : nullptr;
  loop.on_silence = on_silence_;
}

}  // namespace vardeko::agent
