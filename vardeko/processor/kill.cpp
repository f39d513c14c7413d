// /kill: ends the sender's current lane and its agent session for good. It
// stops what runs or waits in the lane, stops the lane's resident agent
// process, forgets and deletes the session, empties the lane's conversation
// log, detaches its sticky skills and forgets the lane's quick memory and
// pending handoff.
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/access/records.hpp"
#include "vardeko/access/rules.hpp"
#include "vardeko/addons.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/resident.hpp"
#include "vardeko/state/sessions.hpp"
#include "vardeko/state/store.hpp"
#include "vardeko/state/threads.hpp"

namespace vardeko::processor {
namespace {

constexpr std::string_view KILL_ARGS_TEXT = "`/kill` ends this lane. It takes no arguments.";
constexpr std::string_view NO_SESSION_NOTE = " This lane has no session.";
constexpr std::string_view REMOVAL_FAILED_NOTE = " The saved copy could not be removed.";

// The number of white-space separated words (Unicode white space).
std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool inside = false;
  for (std::size_t pos = 0; pos < text.size();) {
    auto point = platform::utf8::next(text, pos);
    bool space = point && platform::unicode::is_space(*point);
    if (!space && !inside) ++words;
    inside = !space;
  }
  return words;
}

}  // namespace

std::string MessageProcessor::_handle_kill(std::string_view text, const AuthContext& ctx) {
  if (word_count(text) > 1) {
    _send(ctx, KILL_ARGS_TEXT);
    return "command:kill:args";
  }
  // The lock lets /kill through so a user can always stop a lane, but /kill
  // also deletes the stored history; that part waits for the passcode.
  if (_passcode_gate_enabled() && !_lane_unlocked(ctx)) {
    _notify_locked(ctx);
    return "command:kill:locked";
  }
  _cancel_photo_work(ctx);

  const state::Principal* principal = ctx.principal ? &*ctx.principal : nullptr;
  const std::string node = nodes::active_node(principal);
  const std::string harness = state::current_harness(principal);
  std::optional<std::string> thread;
  if (principal) thread = state::current_thread(node, principal);
  const std::string lane_thread = thread ? *thread : std::string(access::DEFAULT_THREAD);
  const std::string channel = _port->name();

  _cancel_lane_for_kill(ctx, node, thread);
  resident::pool().kill(resident::lane_key(_profile, access::_id_text(ctx.user_id), node, lane_thread, harness, channel));

  std::optional<std::string> session_id;
  {
    std::lock_guard guard(_turn_lock);
    state::LaneScope scope{.principal = principal, .thread = thread};
    session_id = state::read_session_id(node, harness, scope);
    state::clear_session(node, harness, scope);
    _bump_harness_clear(ctx, node, thread, harness);
    _convlog.clear(ctx.user_id, node, lane_thread, channel);
  }

  auto report = _destroy_session(harness, session_id, _lane_working_dir(ctx));
  if (report.failed) _log_event(_profile + " session removal failed");

  state::Principal skills_principal = _addons_principal(ctx);
  addons::sticky_clear(skills_principal, node, lane_thread);
  addons::tarnix_sticky_clear(skills_principal, node, lane_thread);
  _clear_concierge_lane(ctx, node, lane_thread, harness);
  _clear_handoff(ctx, node, lane_thread);
  _remember_lane_harness(ctx, node, thread, harness);
  if (relock("new") == "on") _lock_current_lane(ctx);

  const std::string label = _node_label(ctx, node);
  std::string reply = session_id ? "Ended the **" : "No **";
  reply += harness + "**";
  if (!thread || *thread == access::DEFAULT_THREAD) {
    reply += " thread for " + label + ".";
  } else {
    reply += " thread '" + *thread + "' for " + label + ".";
  }
  reply += NO_SESSION_NOTE;
  if (report.failed) reply += REMOVAL_FAILED_NOTE;
  _send(ctx, reply);

  if (relock("new") == "on") _notify_locked(ctx);
  return "command:kill";
}

void MessageProcessor::_cancel_lane_for_kill(const AuthContext& ctx, std::string_view node,
                                             const std::optional<std::string>& thread) {
  const QueueLaneKey lane = _queue_lane(ctx, node, thread);
  std::optional<RunningTurn> turn;
  std::shared_ptr<TurnControl> control;
  bool running_mine = false;
  {
    std::lock_guard guard(_turn_lock);
    if (_running_turn) turn.emplace(*_running_turn);
    control = _turn_control;
    auto found = _pending.find(lane);
    long long pending = found == _pending.end() ? 0 : found->second;
    bool voice_mine = _voice_active && _voice_active->first == lane;
    running_mine = turn && control && _running_lane(*turn) == lane;
    if (running_mine || pending > 0) ++_stop_gen[lane];
    if (voice_mine && _voice_active->second) _voice_active->second->set();
  }
  if (!running_mine) return;
  if (!control->cancel() && !control->process_alive()) {
    _force_release_lane(ctx, turn, {.announce = false, .control = control});
  }
}

// --- neighbour services -------------------------------------------------------------

sessionkill::DestroyReport MessageProcessor::_destroy_session(std::string_view harness,
                                                              const std::optional<std::string>& session_id,
                                                              const std::optional<std::filesystem::path>& cwd) {
  return sessionkill::destroy({.harness = std::string(harness), .session_id = session_id, .cwd = cwd});
}

void MessageProcessor::_remember_lane_harness(const AuthContext& ctx, std::string_view active,
                                              const std::optional<std::string>& thread, std::string_view harness) {
  std::lock_guard guard(_turn_lock);
  _lane_session_harness[_queue_lane(ctx, active, thread)] = std::string(harness);
}

}  // namespace vardeko::processor
