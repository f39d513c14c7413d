#pragma once
// The output consumption loop of one agent turn. A harness child writes one
// JSON event per line; reader threads queue the lines; this loop takes them
// one at a time, relays progress to the chat, picks the event that carries
// the turn's result and enforces every limit of the turn (a stop from the
// chat, the absolute time, the grace after the child exits, the tool-idle
// ceiling, the provider-error trip, the start-up stall and the orv
// protocol). When standard output stays quiet it can take the reply from the
// harness's own session files.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/agent/progress.hpp"
#include "vardeko/agent/records.hpp"
#include "vardeko/agent/stream_terminal.hpp"
#include "vardeko/apierrors/provider.hpp"
#include "vardeko/opencode_completion.hpp"
#include "vardeko/orv_completion.hpp"
#include "vardeko/orv_recovery.hpp"
#include "vardeko/steps.hpp"

namespace vardeko::agent {

using orv_completion::Span;

// The next item of the child's output queue, waiting at most `timeout`
// seconds; none when nothing arrived in that time.
using GetItem = std::function<std::optional<LineItem>(double timeout)>;
// Asked after each event that carries tool calls; "stop" ends the turn.
using ToolRoundHook = std::function<std::optional<std::string>(const std::vector<ToolRelayCall>&)>;

// What a run learned besides its result, filled when the loop ends.
struct RunStats {
  bool saw_tools = false;
  bool saw_stdout = false;
  bool effectful = false;  // also true when a tool started
  double elapsed_s = 0.0;
};

struct ConsumeOptions {
  double start = 0.0;                   // clock time at which the turn started
  std::optional<double> max_timeout{};  // absolute limit from start; none: no limit
  ProgressRelay* relay = nullptr;       // the turn's main progress relay (required)
  std::function<double()> clock{};      // the time source of every check (required)
  double poll = 2.0;                    // longest wait for one queue item
  std::string progress_mode{"chatty"};
  std::function<void(const std::string&)> full_relay{};
  std::function<void(const std::string&)> aux_relay{};
  steps::StepRelay* step_relay = nullptr;
  std::function<void(const std::string&)> fanout_relay{};
  ProgressRelay* think_relay = nullptr;
  std::vector<std::string>* errors = nullptr;  // error texts of the stream are appended
  apierrors::StderrMonitor* monitor = nullptr;
  std::optional<double> stall_timeout{};
  std::function<bool()> alive{};
  std::optional<double> child_grace{};  // none: CHILD_EXIT_GRACE
  std::optional<double> tool_idle_ceiling{};
  std::function<bool()> cancelled{};
  RunStats* stats = nullptr;
  std::optional<double> silence_notice{};
  std::function<void(long long quiet_s)> on_silence{};
  ToolRoundHook on_tool_round{};
  std::optional<std::string> expected_session_id{};
  std::optional<std::string> expected_orv_route{};  // non-empty: the orv protocol rules apply
  std::optional<std::string> expected_orv_session_id{};
  std::function<long long()> relay_record_count{};
  std::optional<std::string> orv_toolset{};
  std::optional<std::vector<std::string>> abandoned_session_ids{};
  std::function<bool(const std::string&)> orv_session_elsewhere{};
  std::string harness{};
  std::function<std::shared_ptr<const nlohmann::ordered_json>()> store_probe{};
  std::function<void(const std::string&)> store_note{};
  double store_settle = 3.0;
  double store_poll = 1.0;
};

// The turn's result event (none when there is none) and why the loop ended
// ("cancelled", "orv_protocol", "absolute", "child_exited", "tool_stall",
// "provider_error", "stall", "history_identity", "qim_done"; none for an
// ordinary end).
struct LoopResult {
  std::shared_ptr<const nlohmann::ordered_json> result_event{};
  std::optional<std::string> kind{};
};

// Runs the loop until one of its ends.
LoopResult _consume(const GetItem& get_item, const std::function<void()>& kill, const ConsumeOptions& options);

// One run of the loop: its state and the local functions that share it.
// `_consume` makes one and runs it; the pieces are public so that each can be
// examined on its own.
class ConsumeRun {
 public:
  ConsumeRun(GetItem get_item, std::function<void()> kill, ConsumeOptions options);
  ConsumeRun(const ConsumeRun&) = delete;
  ConsumeRun& operator=(const ConsumeRun&) = delete;
  ~ConsumeRun();

  LoopResult run();

  // Narration and step units.
  void relay_narration(std::string_view text, bool final = false, std::optional<Span> orv_span = std::nullopt,
                       bool orv_composable = true);
  void hold_unit(std::string_view text);
  void flush_units(bool final = false);
  void note_step(std::string_view text);
  void offer_step(const nlohmann::ordered_json& event, double now);

  // Folding of grok and orv streamed text and reasoning.
  std::optional<long long> flush_grok_text();
  void flush_grok_thought();
  void flush_orv_text();
  void flush_orv_thought();
  bool _orv_active_elsewhere(const std::string& active_id);

  // The end of the run and the session-store fallback.
  LoopResult finish(std::optional<std::string> kind, double at);
  static std::string _store_reply_text(const nlohmann::ordered_json& found);
  std::shared_ptr<const nlohmann::ordered_json> _read_store();
  std::shared_ptr<const nlohmann::ordered_json> _settle_store(double now);
  void _note_store_session(const nlohmann::ordered_json& event);

  // Takes one parsed event through the gates, the steps and the result
  // selection; an end when the event ended the run.
  std::optional<LoopResult> handle_event(nlohmann::ordered_json event, double now);

  // --- the run's state -------------------------------------------------------
  std::shared_ptr<nlohmann::ordered_json> result_event{};
  std::set<std::string> pending_tools{};
  std::optional<double> child_exit_at{};
  std::map<std::string, std::string> fanout_titles{};
  std::optional<std::string> codex_thread_id{};
  std::vector<std::string> codex_reply_parts{};
  std::optional<double> orv_terminal_at{};
  std::map<std::pair<std::string, std::string>, std::string> orv_block_tools{};
  std::vector<std::string> grok_reply_parts{};
  std::vector<long long> grok_answer_indexes{};
  std::vector<Span> held_orv_spans{};
  std::optional<Span> orv_buffer_span{};
  std::vector<std::string> unit_held{};
  std::optional<std::string> store_key{};
  std::optional<double> store_since{};
  double store_checked = 0.0;
  double last_activity = 0.0;
  bool saw_stdout = false;
  bool saw_tools = false;
  bool effectful = false;
  bool silence_noticed = false;
  long long fanout_started = 0;
  long long fanout_done = 0;
  opencode_completion::Observer opencode_observer{};
  std::string orv_text_accum{};
  std::string orv_think_accum{};
  orv_completion::OrvCompletion orv_final;
  bool orv_started = false;
  std::optional<std::string> orv_started_id{};
  std::optional<std::string> orv_active_id{};
  std::set<std::string> abandoned_ids{};
  orv_recovery::Capability orv_recovery_capability{};
  bool orv_continuing_noted = false;
  std::optional<std::string> orv_log_toolset{};
  std::string grok_text_accum{};
  std::string grok_think_accum{};
  std::string held_narration{};
  std::string step_candidate{};

 private:
  enum class Gate { pass, drop, violation };
  Gate _gates(nlohmann::ordered_json& event, double now);
  std::optional<LoopResult> _steps(nlohmann::ordered_json& event, double now);
  std::optional<LoopResult> _select_result(const nlohmann::ordered_json& event, double now);
  LoopResult end_with(const std::string& kind, double now);
  void flush_relays(double now);
  bool route_mode() const;
  // The orv session a resumed turn must continue; none when not given.
  const std::optional<std::string>& expected_session() const;

  GetItem get_item_;
  std::function<void()> kill_;
  ConsumeOptions o_;
};

}  // namespace vardeko::agent
