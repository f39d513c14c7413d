// The turn job of one answered message, from the moment the queue runs it to
// the start of its agent turn, and the clean-up after the turn: the lane's
// pending count, the checks for a stop while it waited, the queued-start and
// wait notices, admission through the process-wide turn gate, the same checks
// again after the wait, fresh settings and dials, and the turn run.
#include "vardeko/processor/harness_job.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/access/records.hpp"
#include "vardeko/bot_settings/catalog.hpp"
#include "vardeko/bot_settings/store.hpp"
#include "vardeko/config/channels.hpp"
#include "vardeko/inflight.hpp"
#include "vardeko/processor/queue.hpp"
#include "vardeko/state/sessions.hpp"
#include "vardeko/steer/queue.hpp"
#include "vardeko/turngate/gate.hpp"

namespace vardeko::processor {
namespace {

// Runs `action` when the scope ends, however it ends.
template <typename F>
struct AtExit {
  F action;
  ~AtExit() { action(); }
};
template <typename F>
AtExit(F) -> AtExit<F>;

}  // namespace

std::string strip_space(std::string_view text) {
  std::u32string points = platform::utf8::decode(text);
  std::size_t first = 0;
  while (first < points.size() && platform::unicode::is_space(points[first])) ++first;
  std::size_t last = points.size();
  while (last > first && platform::unicode::is_space(points[last - 1])) --last;
  return platform::utf8::encode(std::u32string_view(points).substr(first, last - first));
}

std::string collapse_space(std::string_view text) {
  std::u32string out;
  bool gap = false;
  for (char32_t c : platform::utf8::decode(text)) {
    if (platform::unicode::is_space(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(U' ');
    gap = false;
    out.push_back(c);
  }
  return platform::utf8::encode(out);
}

// --- services of the neighbouring parts ------------------------------------------------

std::optional<std::string> MessageProcessor::_settings_repair() {
  try {
    bot_settings::_load_store(_profile);
  } catch (const bot_settings::SettingsError& error) {
    if (error.code() == "store_invalid") return error.message();
    throw;
  }
  return std::nullopt;
}

std::map<std::string, std::string> MessageProcessor::_turn_meta(const AuthContext& ctx, std::string_view active,
                                                                std::string_view harness,
                                                                const std::optional<std::string>& thread) {
  std::string lane_thread = thread && !thread->empty() ? *thread : std::string(access::DEFAULT_THREAD);
  const state::Principal* principal = ctx.principal ? &*ctx.principal : nullptr;
  auto session = state::read_session_id(active, harness, {.principal = principal, .thread = lane_thread});
  return {{"profile", _profile},
          {"node", std::string(active)},
          {"thread", lane_thread},
          {"harness", std::string(harness)},
          {"session", session.value_or("")}};
}

std::function<void()> MessageProcessor::_session_cancel_callback(const QueueLaneKey& lane, long long) {
  return [this, lane] {
    std::shared_ptr<TurnControl> control;
    std::optional<RunningTurn> taken;
    {
      std::lock_guard guard(_turn_lock);
      ++_stop_gen[lane];
      control = _turn_control;
      if (_running_turn) taken.emplace(*_running_turn);
    }
    if (!control) return;
    if (control->cancel() || control->process_alive()) return;
    // Nothing left to stop: the record of a turn whose process is gone would
    // otherwise keep the lane busy.
    {
      std::lock_guard guard(_turn_lock);
      if (taken && _running_turn && *_running_turn == *taken) {
        _running_turn.reset();
        _turn_control.reset();
        _turn_steer_count = 0;
      }
    }
    inflight::clear(_profile, _port->name());
  };
}

// --- the job ---------------------------------------------------------------------------

std::function<std::string()> MessageProcessor::_make_harness_job(std::shared_ptr<const QueuedTurn> job) {
  DroppableJob droppable;
  droppable.run = [this, job] { return _harness_job(*job); };
  droppable.ctx = job->ctx;
  droppable.text = job->text;
  // Dropped unrun (the runner stopped): the lane no longer waits for it, its
  // photo batch is given back and the sender hears that it did not start.
  droppable.on_drop = [this, job] {
    {
      std::lock_guard guard(_turn_lock);
      auto found = _pending.find(job->lane);
      if (found != _pending.end() && --found->second <= 0) _pending.erase(found);
    }
    if (job->photo_batch.has_value()) _release_photo_batch(job->photo_batch);
    try {
      _send(job->ctx, DROPPED_QUEUED_TEXT);
    } catch (const channels::base::ChannelError& error) {
      _log_event(_profile + " harness job dropped; notice failed: " + error.what());
    }
  };
  return droppable;
}

std::string MessageProcessor::_harness_job(const QueuedTurn& job) {
  std::string label;
  try {
    label = _harness_job_inner(job);
  } catch (...) {
    if (job.photo_batch.has_value()) _release_photo_batch(job.photo_batch);
    throw;
  }
  if (job.photo_batch.has_value()) _release_photo_batch(job.photo_batch);
  return label;
}

std::string MessageProcessor::_harness_job_inner(const QueuedTurn& job) {
  const QueueLaneKey& lane = job.lane;
  const std::string channel = _port->name();
  auto drain_steers = [&] { steer::drain(config::steer_queue_file(_profile, {.channel = channel})); };
  auto stopped_since = [&] {
    auto found = _stop_gen.find(lane);
    return (found == _stop_gen.end() ? 0 : found->second) > job.job_gen;
  };
  auto must_stop = [&](bool stopped) {
    return stopped || !_live_context(job.ctx) || (job.cancelled && job.cancelled->is_set());
  };
  // A stopped job tells its sender, so a message never vanishes without a word.
  auto stop_queued = [&] {
    drain_steers();
    try {
      _send(job.ctx, STOPPED_QUEUED_TEXT);
    } catch (const channels::base::ChannelError& error) {
      _log_event(_profile + " queued-stop notice failed: " + error.what());
    }
    return std::string("stopped:queued");
  };

  bool stopped = false;
  {
    std::lock_guard guard(_turn_lock);
    auto found = _pending.find(lane);
    long long left = std::max<long long>(0, (found == _pending.end() ? 1 : found->second) - 1);
    if (left == 0) {
      if (found != _pending.end()) _pending.erase(found);
    } else {
      found->second = left;
    }
    stopped = stopped_since();
  }
  if (job.photo_batch.has_value() && !_photo_batch_may_start(job.photo_batch)) return "stopped:photo-access";
  if (must_stop(stopped)) return stop_queued();
  if (job.queued_behind) _announce_queued_start(job.ctx, job.text);

  auto gate = turngate::gate();
  std::string cwd = turngate::cwd_key(job.working_dir).value_or("");
  if (auto reason = gate->would_wait(cwd)) {
    // A notice that cannot be delivered must not cost the turn itself.
    try {
      _send(job.ctx, gate->wait_notice(*reason, cwd));
    } catch (const channels::base::ChannelError& error) {
      _log_event(_profile + " wait notice send failed: " + error.what());
    }
  }

  auto retired_ids = std::make_shared<std::vector<std::string>>();
  {
    std::lock_guard guard(_turn_lock);
    _retire_ids[lane] = retired_ids;
  }
  AtExit flush_retired{[&] {
    {
      std::lock_guard guard(_turn_lock);
      _retire_ids.erase(lane);
    }
    std::vector<std::string> only;
    for (const auto& id : *retired_ids) {
      if (!id.empty()) only.push_back(id);
    }
    if (!only.empty()) _flush_retired(job.ctx, only);
  }};

  try {
    auto meta = _turn_meta(job.ctx, job.active, job.launch.harness, job.thread);
    std::optional<turngate::Hold> hold;
    try {
      hold.emplace(gate, cwd, meta);
    } catch (const turngate::TurnCancelled&) {
      drain_steers();
      return "stopped:session-kill";
    }
    const std::string hid = hold->hid();
    {
      std::lock_guard guard(_turn_lock);
      _turn_holders[lane] = hid;
    }
    AtExit forget_holder{[&] {
      std::lock_guard guard(_turn_lock);
      _turn_holders.erase(lane);
    }};
    gate->bind_cancel(hid, _session_cancel_callback(lane, job.job_gen));
    bool stopped_after_wait = false;
    {
      std::lock_guard guard(_turn_lock);
      stopped_after_wait = stopped_since();
    }
    if (must_stop(stopped_after_wait)) return stop_queued();
    if (job.photo_batch.has_value() && !_photo_batch_may_start(job.photo_batch)) return "stopped:photo-access";

    bot_settings::TurnSnapshot snapshot;
    const SpawnLaunch* launch = &job.launch;
    std::optional<SpawnLaunch> settled_again;
    if (_spawn_signature(job.ctx) != job.arrival_signature) {
      auto fresh = _read_spawn_dials(job.ctx, job.seat_ref);
      if (auto* refusal = std::get_if<std::string>(&fresh)) return *refusal;
      auto rebound = _finalize_spawn(job.ctx, job.text, std::get<SpawnDials>(fresh),
                                     FinalizeOptions{.active = job.active,
                                                     .thread = job.checked_thread,
                                                     .working_dir = job.working_dir
                                                                        ? std::optional<std::filesystem::path>(
                                                                              *job.working_dir)
                                                                        : std::nullopt,
                                                     .attachment_kind = job.attachment_kind,
                                                     .attachment_path = job.attachment_path,
                                                     .attachment_paths = job.attachment_paths,
                                                     .slash_origin = job.slash_origin,
                                                     .echo_qim = job.echo_qim,
                                                     .stored_text = job.record_text});
      if (auto* refusal = std::get_if<std::string>(&rebound)) return *refusal;
      launch = &settled_again.emplace(std::get<SpawnLaunch>(rebound));
    }
    const SpawnLaunch& run = *launch;
    TurnArgs args{.active = job.active,
                  .harness = run.harness,
                  .thread = job.thread,
                  .working_dir = job.working_dir,
                  .effort = run.effort,
                  .model = run.model,
                  .stream_mode = run.stream_mode,
                  .attachment_path = job.attachment_path,
                  .attachment_kind = job.attachment_kind,
                  .attachment_paths = job.attachment_paths,
                  .tarnix_home = job.tarnix_home,
                  .seat_ref = job.seat_ref,
                  .seat_label = job.seat_label,
                  .fanout = job.fanout,
                  .provider = run.provider,
                  .orv_route = run.route_id && !run.route_id->empty() ? run.route_id : std::nullopt,
                  .intake_note = run.intake_note,
                  .qim_pick = run.qim_pick,
                  .decision_notice = run.decision_line,
                  .cancelled = job.cancelled,
                  .orv_effort_from_route = run.effort_from_route,
                  .classify_raw = run.classify_raw,
                  .router_prior = job.router_prior,
                  .slash_origin = job.slash_origin,
                  .admission = job.admission};
    return _run_harness_turn(job.text, job.ctx, args);
  } catch (...) {
    // A turn that failed may have left steering messages behind; the next
    // turn of this profile may be another person's.
    try {
      drain_steers();
    } catch (const std::exception& error) {
      _log_event(_profile + " steer drain failed: " + error.what());
    }
    throw;
  }
}

}  // namespace vardeko::processor

namespace vardeko::processor {

void MessageProcessor::_release_photo_batch(const std::any& batch) {
  const auto* held = std::any_cast<std::shared_ptr<photo_batches::PhotoBatch>>(&batch);
  if (held && *held && _photo_collector) _photo_collector->release(**held);
}

// Retiring a session's transcript is the work of transcript pruning, which
// this build does not carry: the ids stay recorded as tombstones of the
// principal, so nothing is lost and they are retired with the rest once
// pruning runs.
void MessageProcessor::_flush_retired(const AuthContext&, const std::vector<std::string>&) {}

// No retirement or prune thread is started (see above), so none is waited for.
std::vector<MessageProcessor::CleanupWorker> MessageProcessor::_cleanup_workers() { return {}; }

}  // namespace vardeko::processor
