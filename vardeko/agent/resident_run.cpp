#include "vardeko/agent/resident_run.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>

#include <nlohmann/json.hpp>

#include "vardeko/agent/consume.hpp"
#include "vardeko/agent/driver_helpers.hpp"
#include "vardeko/agent/execute.hpp"
#include "vardeko/agent/log.hpp"
#include "vardeko/agent/os_error.hpp"
#include "vardeko/agent/turn_relays.hpp"
#include "vardeko/codex_history.hpp"
#include "vardeko/config/timeouts.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/config/turns.hpp"
#include "vardeko/resident.hpp"

namespace vardeko::agent {

namespace {

Outcome short_outcome(procs::Process& proc, std::optional<std::string> timed_out) {
  return Outcome{.returncode = proc.poll(), .result_event = nullptr, .stderr_text = "", .timed_out = std::move(timed_out)};
}

// Lines the process wrote after the previous turn's final event belong to
// no turn: dropped before the next prompt, so a stale result can never end
// the new turn. An end marker stays, last.
void drop_stale_lines(LineQueue& lines) {
  bool ended = false;
  while (auto item = lines.get_nowait()) {
    if (std::holds_alternative<StreamEnd>(*item)) ended = true;
  }
  if (ended) lines.put(STREAM_END);
}

std::vector<std::string> this_turns(std::vector<std::string> chunks, std::size_t from) {
  chunks.erase(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(std::min(from, chunks.size())));
  return chunks;
}

// An error that leaves the turn takes the lane's process with it: what it
// holds (a prompt half written, a turn half read) would only confuse the
// lane's next turn.
class LaneOnError {
 public:
  explicit LaneOnError(const std::string& key) : key_(key) {}
  ~LaneOnError() {
    if (std::uncaught_exceptions() > exceptions_) resident::pool().kill(key_);
  }

 private:
  const std::string& key_;
  int exceptions_ = std::uncaught_exceptions();
};

}  // namespace

std::optional<Outcome> _execute_resident(const std::string& key, const std::vector<std::string>& argv,
                                         const std::string& prompt, const std::optional<std::string>& cwd,
                                         const ResidentOptions& options) {
  const std::function<double()> clock = options.clock ? options.clock : [] { return monotonic(); };
  resident::ResidentPool& lanes = resident::pool();
  turnctl::TurnControl* control = options.control;
  auto clear_control = [control] {
    if (control) control->register_(nullptr);
  };

  // 1-5. The lane's process: kept when its launch matches, else a new one.
  lanes.evict_idle(static_cast<double>(config::transport().RESIDENT_IDLE_SECONDS));
  const std::string wanted = resident::fingerprint(argv, cwd, options.extra_env);
  std::shared_ptr<resident::ResidentSession> session = lanes.get(key);
  if (session && session->fingerprint != wanted) {
    lanes.kill(key);
    session = nullptr;
  }
  // What the process wrote to standard error before this turn belongs to
  // earlier turns and is not this turn's to report.
  std::size_t stderr_from = session ? session->stderr_chunks().size() : 0;
  if (!session) {
    try {
      session = resident::spawn(key, argv, cwd, options.harness, options.extra_env);
    } catch (const platform::process::SpawnError& error) {
      if (error.error_number() == ENOENT) throw;
      _log(std::string("resident spawn failed: ") + error.what());
      return std::nullopt;
    } catch (const std::exception& error) {
      if (!is_os_error(error)) throw;
      _log(std::string("resident spawn failed: ") + error.what());
      return std::nullopt;
    }
  }
  LaneOnError drop_lane_on_error(key);
  std::shared_ptr<procs::Process> proc = session->proc;
  if (!proc->has_stdin()) {
    lanes.kill(key);
    return std::nullopt;
  }

  // 6. The turn's control stops this process from now on.
  if (control) {
    control->register_([proc] { _terminate(*proc); }, [proc] { return !proc->poll().has_value(); });
    if (control->is_cancelled()) {
      _terminate(*proc);
      lanes.kill(key);
      clear_control();
      return short_outcome(*proc, std::nullopt);
    }
  }

  // 7-9. The user line.
  drop_stale_lines(*session->lines);
  PromptSubmission submission;
  ChildInput input(*proc);
  try {
    submission = _submit_prompt(
        input, resident::encode_user_line(prompt),
        {.submission_guard = options.submission_guard,
         .max_timeout = options.max_timeout,
         .cancel = [key] { resident::pool().kill(key); },
         .cancelled = control ? std::function<bool()>([control] { return control->is_cancelled(); }) : nullptr,
         .on_submission = options.on_submission});
  } catch (const codex_history::HistoryPreparationError&) {
    lanes.kill(key);
    clear_control();
    throw;
  } catch (const std::exception& error) {
    if (!is_os_error(error)) throw;
    _log(std::string("resident write failed: ") + error.what());
    lanes.kill(key);
    if (control && control->is_cancelled()) {
      clear_control();
      return short_outcome(*proc, std::nullopt);
    }
    return std::nullopt;
  }
  if (submission.timed_out) {
    clear_control();
    return short_outcome(*proc, "absolute");
  }
  if (!submission.sent) {
    lanes.kill(key);
    clear_control();
    return short_outcome(*proc, std::nullopt);
  }

  // 10-12. This turn's relay and full narration.
  TurnRelays relays({.on_progress = options.on_progress,
                     .stream_mode = options.stream_mode,
                     .clock = clock,
                     .fanout = options.fanout,
                     .one_shot = false});
  std::vector<std::string> stream_errors;
  RunStats stats;

  // 13. The consumption loop over the lane's queue.
  const auto& timeouts = config::timeouts();
  ConsumeOptions loop;
  loop.start = clock();
  if (submission.remaining) loop.max_timeout = std::max(0.001, *submission.remaining);
  relays.wire(loop);
  loop.clock = clock;
  loop.poll = _poll_interval(options.idle_timeout, options.max_timeout);
  loop.progress_mode = options.stream_mode;
  loop.errors = &stream_errors;
  loop.alive = [proc] { return !proc->poll().has_value(); };
  if (options.max_timeout || timeouts.AGENT_TOOL_IDLE_CEILING_ORIGIN != config::ORIGIN_DEFAULT) {
    loop.tool_idle_ceiling = static_cast<double>(timeouts.AGENT_TOOL_IDLE_CEILING);
  }
  if (control) loop.cancelled = [control] { return control->is_cancelled(); };
  loop.stats = &stats;
  loop.silence_notice = static_cast<double>(timeouts.AGENT_SILENCE_NOTICE);
  loop.harness = options.harness;
  if (turnstore::Watch* watch = options.store_watch) {
    loop.store_probe = [watch] { return watch->probe(); };
    loop.store_note = [watch](const std::string& id) { watch->note_session(id); };
  }
  std::shared_ptr<LineQueue> lines = session->lines;
  LoopResult ended = _consume([lines](double timeout) { return lines->get(timeout); },
                              [proc] { _terminate(*proc); }, loop);

  // 14-16. Keep the process for the lane's next turn, or let it go.
  const bool reason = ended.kind && !ended.kind->empty();
  if (reason || proc->poll()) {
    lanes.kill(key);
  } else {
    lanes.mark_used(key);
  }
  clear_control();
  return Outcome{.returncode = reason ? proc->poll() : std::optional<int>(0),
                 .result_event = ended.result_event,
                 .stderr_text = _outcome_stderr(this_turns(session->stderr_chunks(), stderr_from), stream_errors),
                 .timed_out = ended.kind,
                 .relayed = relays.relayed(),
                 .elapsed_s = stats.elapsed_s,
                 .saw_tools = stats.saw_tools,
                 .saw_stdout = stats.saw_stdout,
                 .effectful = stats.effectful};
}

}  // namespace vardeko::agent
