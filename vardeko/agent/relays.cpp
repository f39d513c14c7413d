#include "vardeko/agent/relays.hpp"

#include <exception>

#include "vardeko/agent/driver_helpers.hpp"
#include "vardeko/agent/log.hpp"
#include "vardeko/config/turns.hpp"

namespace vardeko::agent {

namespace {

// Sends a line unless it repeats the one offered just before; a failure is
// logged under `what` and the line still counts as offered.
TextRelay repeat_dropping_relay(const ProgressCallback& on_progress, ProgressRelay& relay, std::string what) {
  auto last = std::make_shared<std::optional<std::string>>();
  return [on_progress, &relay, last, what = std::move(what)](const std::string& line) {
    if (line.empty() || *last == line) return;
    *last = line;
    try {
      on_progress(line);
      relay.mark_external_emit();
    } catch (const std::exception& error) {
      _log(what + " emit failed: " + error.what());
    }
  };
}

}  // namespace

std::string silence_notice_text(long long quiet_s) {
  return "still running \u2014 no output for " + _format_elapsed(static_cast<double>(quiet_s)) +
         ". Send /stop to cancel.";
}

std::unique_ptr<steps::StepRelay> _wire_step_relay(const ProgressCallback& on_progress, std::string_view stream_mode,
                                                   ProgressRelay& relay, double start) {
  if (!on_progress || !config::streams_step_lines(stream_mode)) return nullptr;
  const auto& settings = config::stream_settings();
  return std::make_unique<steps::StepRelay>(
      [on_progress, &relay](const std::string& line) {
        on_progress(line);
        relay.mark_external_emit();
      },
      steps::StepRelayOptions{.start = start,
                              .first_delay = static_cast<double>(settings.AGENT_STEP_FIRST_DELAY),
                              .gap = static_cast<double>(settings.AGENT_STEP_GAP),
                              .max_count = settings.AGENT_STEP_MAX,
                              .maxlen = settings.AGENT_STEP_MAXLEN,
                              .on_error = [](const std::string& message) { _log(message); }});
}

SilenceNotice _wire_silence_notice(const ProgressCallback& on_progress, std::string_view stream_mode) {
  if (stream_mode == "summary" || !on_progress) return nullptr;
  return [on_progress](long long quiet_s) { on_progress(silence_notice_text(quiet_s)); };
}

TextRelay _wire_fanout_relay(const ProgressCallback& on_progress, std::string_view stream_mode, bool fanout,
                             ProgressRelay& relay) {
  if (!fanout || stream_mode == "summary" || !on_progress) return nullptr;
  return repeat_dropping_relay(on_progress, relay, "fanout relay");
}

TextRelay _full_relay(const ProgressCallback& on_progress, ProgressRelay& relay, std::vector<std::string>& relayed,
                      std::set<std::string, std::less<>>& seen) {
  return [on_progress, &relay, &relayed, &seen](const std::string& text) {
    _record_delivered_narration(text, seen, relayed, on_progress, [&relay] { relay.mark_external_emit(); });
  };
}

TextRelay _aux_relay(const ProgressCallback& on_progress, ProgressRelay& relay) {
  return repeat_dropping_relay(on_progress, relay, "aux relay");
}

ProgressRelay::Sink _think_emit(const ProgressCallback& on_progress, ProgressRelay& relay) {
  return [on_progress, &relay](const std::string& text) {
    on_progress(text);
    relay.mark_external_emit();
  };
}

}  // namespace vardeko::agent
