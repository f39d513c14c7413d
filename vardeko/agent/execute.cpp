#include "vardeko/agent/execute.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/threads.hpp"
#include "vardeko/agent/child_env.hpp"
#include "vardeko/agent/constants.hpp"
#include "vardeko/agent/driver_helpers.hpp"
#include "vardeko/agent/log.hpp"
#include "vardeko/agent/os_error.hpp"
#include "vardeko/agent/turn_relays.hpp"
#include "vardeko/agent/stream_util.hpp"
#include "vardeko/codex_history.hpp"
#include "vardeko/config/timeouts.hpp"
#include "vardeko/config/turns.hpp"

namespace vardeko::agent {

namespace {

using Json = nlohmann::ordered_json;

// A reader thread's end, so the run can wait for it for a while and then
// leave it behind.
struct ReaderEnd {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;

  void finish() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    ended.notify_all();
  }
  void wait_for(double seconds) {
    std::unique_lock lock(mutex);
    ended.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done; });
  }
};

// The child's standard error as the reader collects it. The run reads a
// snapshot; a reader left behind keeps appending, but stops feeding the
// monitor once the run has returned (the monitor belongs to the caller).
struct StderrSink {
  std::mutex mutex;
  std::vector<std::string> chunks;
  apierrors::StderrMonitor* monitor = nullptr;

  void add(const std::string& line) {
    std::lock_guard lock(mutex);
    chunks.push_back(line);
    if (monitor) monitor->record(line);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return chunks;
  }
  void detach_monitor() {
    std::lock_guard lock(mutex);
    monitor = nullptr;
  }
};

// Detaches the monitor on every way out of the run, errors included.
struct MonitorRelease {
  std::shared_ptr<StderrSink> sink;
  ~MonitorRelease() { sink->detach_monitor(); }
};

void start_stdout_reader(int fd, std::shared_ptr<LineQueue> lines, std::shared_ptr<ReaderEnd> end) {
  std::thread([fd, lines, end] {
    platform::threads::set_current_thread_name("vardeko-agent-stdout");
    try {
      procs::LineReader reader(fd);
      while (auto line = reader.next()) lines->put(std::move(*line));
    } catch (...) {
      // However reading ends, the loop must learn that the stream is over.
    }
    lines->put(STREAM_END);
    end->finish();
  }).detach();
}

void start_stderr_reader(int fd, std::shared_ptr<StderrSink> sink, std::shared_ptr<ReaderEnd> end) {
  std::thread([fd, sink, end] {
    platform::threads::set_current_thread_name("vardeko-agent-stderr");
    try {
      procs::LineReader reader(fd);
      while (auto line = reader.next()) sink->add(*line);
    } catch (...) {
      // What was collected stays; an error only ends the reader.
    }
    end->finish();
  }).detach();
}

std::optional<std::string> extra_entry(const std::optional<platform::env::Environment>& extra_env,
                                       std::string_view name) {
  if (!extra_env) return std::nullopt;
  auto it = extra_env->find(name);
  if (it == extra_env->end()) return std::nullopt;
  return it->second;
}

// A child that reported a successful end and then lingered, or exited with
// an error status, counts as a clean exit.
bool lingering_success(const std::optional<std::string>& timed_out, const std::shared_ptr<const Json>& result,
                       const std::optional<int>& returncode, const std::optional<platform::env::Environment>& extra) {
  if (timed_out || !result || !result->is_object()) return false;
  if (stream_util::is_given(stream_util::get(*result, "vardeko_conflict"))) return false;
  if (!_is_successful_terminal(*result)) return false;
  if (!returncode || *returncode == 0) return false;
  if (!extra_entry(extra, ORV_ROUTE_MARKER).value_or("").empty()) return false;
  return !stream_util::is_given(stream_util::get(*result, "vardeko_opencode_checked"));
}

// How long to wait for the exit of a child that was just killed: it cannot
// refuse, so its status follows at once.
constexpr double KILLED_CHILD_WAIT_S = 1.0;

// However the run ends, an error included, its child does not stay behind:
// the group is stopped while the child still runs, and its exit collected.
struct ChildReaper {
  const std::shared_ptr<procs::Process>& proc;
  ~ChildReaper() {
    if (!proc) return;
    if (!proc->poll()) _terminate(*proc);
    proc->wait(KILLED_CHILD_WAIT_S);
  }
};

}  // namespace

double _poll_interval(double idle_timeout, std::optional<double> max_timeout) {
  double poll = std::min({POLL_INTERVAL, idle_timeout / 2, max_timeout ? *max_timeout / 2 : POLL_INTERVAL});
  return std::max(0.1, poll);
}

std::string _outcome_stderr(const std::vector<std::string>& chunks, const std::vector<std::string>& stream_errors) {
  std::string joined;
  for (const auto& chunk : chunks) joined += chunk;
  std::vector<std::string> pieces{stream_util::strip(joined)};
  pieces.insert(pieces.end(), stream_errors.begin(), stream_errors.end());
  pieces.erase(std::remove(pieces.begin(), pieces.end(), std::string()), pieces.end());
  return stream_util::join(pieces, "\n");
}

Outcome _execute(const std::vector<std::string>& argv, const std::string& prompt, const std::optional<std::string>& cwd,
                 const ExecuteOptions& options) {
  const std::function<double()> clock = options.clock ? options.clock : [] { return monotonic(); };
  turnctl::TurnControl* control = options.control;

  // 1. The launch, inside the launch guard when there is one.
  std::shared_ptr<procs::Process> proc;
  ChildReaper reaper{proc};
  {
    ScopedGuard guard = options.launch_guard ? options.launch_guard() : nullptr;
    if (options.launch_guard && control && control->is_cancelled()) {
      throw codex_history::HistoryPreparationError("cancelled");
    }
    proc = procs::spawn_group(argv, {.cwd = cwd && !cwd->empty() ? std::optional<std::filesystem::path>(*cwd) : std::nullopt,
                                     .env = _child_env(options.harness, options.extra_env),
                                     .stdin_mode = procs::Stdio::pipe,
                                     .stdout_mode = procs::Stdio::pipe,
                                     .stderr_mode = procs::Stdio::pipe});
    if (control) {
      control->register_([proc] { _terminate(*proc); }, [proc] { return !proc->poll().has_value(); });
      if (control->is_cancelled()) _terminate(*proc);
    }
  }
  auto stop = [proc] { _terminate(*proc); };
  auto clear_control = [control] {
    if (control) control->register_(nullptr);
  };

  // 2-3. The prompt, then the end of the child's input.
  PromptSubmission submission;
  bool prompt_sent = false;
  ChildInput input(*proc);
  try {
    submission = _submit_prompt(
        input, prompt,
        {.submission_guard = options.submission_guard,
         .max_timeout = options.max_timeout,
         .cancel = stop,
         .cancelled = control ? std::function<bool()>([control] { return control->is_cancelled(); }) : nullptr,
         .on_submission = options.on_submission});
    prompt_sent = submission.sent;
  } catch (const codex_history::HistoryPreparationError&) {
    if (!control || !control->is_cancelled()) _terminate(*proc);
    proc->close_stdin();
    clear_control();
    throw;
  } catch (const std::exception& error) {
    if (!is_os_error(error)) throw;
    submission = {.sent = false, .timed_out = false, .remaining = options.max_timeout};
  }
  proc->close_stdin();

  // 4. The window closed: the submission has stopped the child already.
  if (submission.timed_out) {
    clear_control();
    return Outcome{.returncode = proc->poll(), .result_event = nullptr, .stderr_text = "", .timed_out = "absolute"};
  }

  // 5. The readers.
  auto lines = std::make_shared<LineQueue>();
  auto stderr_sink = std::make_shared<StderrSink>();
  stderr_sink->monitor = options.stderr_monitor;
  MonitorRelease release_monitor{stderr_sink};
  auto out_end = std::make_shared<ReaderEnd>();
  auto err_end = std::make_shared<ReaderEnd>();
  start_stdout_reader(proc->take_stdout(), lines, out_end);
  start_stderr_reader(proc->take_stderr(), stderr_sink, err_end);

  // 6. The relays of the turn's stream mode.
  TurnRelays relays({.on_progress = options.on_progress,
                     .stream_mode = options.stream_mode,
                     .clock = clock,
                     .progress_start = options.progress_start,
                     .fanout = options.fanout,
                     .one_shot = true});

  // 7-8. The consumption loop.
  std::vector<std::string> stream_errors;
  RunStats stats;
  const auto& timeouts = config::timeouts();
  ConsumeOptions loop;
  loop.start = clock();
  if (submission.remaining) loop.max_timeout = std::max(0.001, *submission.remaining);
  relays.wire(loop);
  loop.clock = clock;
  loop.poll = _poll_interval(options.idle_timeout, options.max_timeout);
  loop.progress_mode = options.stream_mode;
  loop.errors = &stream_errors;
  loop.monitor = options.stderr_monitor;
  loop.stall_timeout = options.stall_timeout;
  loop.alive = [proc] { return !proc->poll().has_value(); };
  if (options.max_timeout || timeouts.AGENT_TOOL_IDLE_CEILING_ORIGIN != config::ORIGIN_DEFAULT) {
    loop.tool_idle_ceiling = static_cast<double>(timeouts.AGENT_TOOL_IDLE_CEILING);
  }
  if (control) loop.cancelled = [control] { return control->is_cancelled(); };
  loop.stats = &stats;
  loop.silence_notice = static_cast<double>(timeouts.AGENT_SILENCE_NOTICE);
  loop.on_tool_round = options.on_tool_round;
  loop.expected_session_id = options.expected_session_id;
  loop.expected_orv_route = extra_entry(options.extra_env, ORV_ROUTE_MARKER);
  loop.expected_orv_session_id = extra_entry(options.extra_env, ORV_RESUME_MARKER);
  loop.orv_toolset = options.orv_toolset;
  loop.abandoned_session_ids = options.abandoned_session_ids;
  loop.orv_session_elsewhere = options.orv_session_elsewhere;
  loop.harness = options.harness;
  if (turnstore::Watch* watch = options.store_watch) {
    loop.store_probe = [watch] { return watch->probe(); };
    loop.store_note = [watch](const std::string& id) { watch->note_session(id); };
  }
  LoopResult ended = _consume([lines](double timeout) { return lines->get(timeout); }, stop, loop);
  std::shared_ptr<const Json> result_event = ended.result_event;
  const std::optional<std::string>& timed_out = ended.kind;

  // 9-10. Reap the child; give each reader a moment to finish.
  std::optional<int> returncode = proc->wait(5.0);
  if (!returncode) {
    _terminate(*proc);
    // A child that ignored the termination signal has just been killed.
    returncode = proc->wait(KILLED_CHILD_WAIT_S);
  }
  out_end->wait_for(2.0);
  err_end->wait_for(2.0);

  // 11-13. Late codex terminals, a lingering child, an incomplete OpenCode turn.
  if (timed_out != "orv_protocol") result_event = _merge_late_codex_terminals(result_event, *lines);
  if (lingering_success(timed_out, result_event, returncode, options.extra_env)) {
    _log("reaped lingering " + (options.harness.empty() ? std::string("agent") : options.harness) +
         " process after " + stream_util::text_form(stream_util::get(*result_event, "type")) + " (exit " +
         std::to_string(*returncode) + ")");
    returncode = 0;
  }
  if (result_event && result_event->is_object() &&
      stream_util::is_given(stream_util::get(*result_event, "vardeko_opencode_checked")) &&
      returncode != std::optional<int>(0)) {
    auto verdict = std::make_shared<Json>(*result_event);
    (*verdict)["vardeko_ok"] = false;
    (*verdict)["vardeko_opencode_incomplete"] = false;
    result_event = verdict;
  }
  clear_control();

  return Outcome{.returncode = returncode,
                 .result_event = result_event,
                 .stderr_text = _outcome_stderr(stderr_sink->snapshot(), stream_errors),
                 .timed_out = timed_out,
                 .relayed = relays.relayed(),
                 .elapsed_s = stats.elapsed_s,
                 .saw_tools = stats.saw_tools,
                 .saw_stdout = stats.saw_stdout,
                 .effectful = stats.effectful,
                 .prompt_sent = prompt_sent};
}

}  // namespace vardeko::agent
