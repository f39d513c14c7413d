// /stop and /x: end the work of the sender's current lane (its running turn,
// its queued jobs, a voice note being transcribed), and the force-release of
// a lane whose cancelled turn is still recorded after its process is gone.
#include <algorithm>

#include "vardeko/config/channels.hpp"
#include "vardeko/inflight.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/state/threads.hpp"
#include "vardeko/steer/queue.hpp"

namespace vardeko::processor {
namespace {

constexpr std::string_view STOPPED_TEXT = "\xF0\x9F\x9B\x91 Stopped.";
constexpr std::string_view ALREADY_STOPPING_TEXT = "\xF0\x9F\x9B\x91 Already stopping.";
constexpr std::string_view STOPPING_VOICE_TEXT = "\xF0\x9F\x9B\x91 Stopping voice transcription.";
constexpr std::string_view ELSEWHERE_TEXT =
    "\xE2\x9A\xA0\xEF\xB8\x8F The running turn is in another node/thread \xE2\x80\x94 switch there with /node or "
    "/thread to stop it.";
constexpr std::string_view IDLE_TEXT = "Nothing is running right now.";
constexpr std::string_view FORCE_RELEASED_TEXT =
    "\xF0\x9F\x9B\x91 Force-released the lane \xE2\x80\x94 that turn's process was already gone, so nothing was left "
    "to stop. Any queued steers were dropped. You can send a new message now.";
// The photo status map keeps at most this many waiting texts.
constexpr std::size_t PHOTO_STATUS_LIMIT = 32;

std::string dropped_suffix(long long queued) {
  if (queued <= 0) return "";
  return " (dropped " + std::to_string(queued) + " queued.)";
}

}  // namespace

std::string MessageProcessor::_handle_stop(const AuthContext& ctx, const StopOptions& options) {
  const state::Principal* principal = ctx.principal ? &*ctx.principal : nullptr;
  std::string node = state::read_active(principal);
  if (node.empty()) node = options._photo_node.value_or("");
  if (node.empty()) node = nodes::active_node(principal);
  std::optional<std::string> thread;
  if (principal) thread = state::current_thread(node, principal);
  const QueueLaneKey lane = _queue_lane(ctx, node, thread);

  std::optional<RunningTurn> turn;
  std::shared_ptr<TurnControl> control;
  long long pending = 0;
  long long queued = 0;
  bool voice_mine = false;
  bool running_mine = false;
  {
    std::lock_guard guard(_turn_lock);
    if (_running_turn) turn.emplace(*_running_turn);
    control = _turn_control;
    if (auto found = _pending.find(lane); found != _pending.end()) pending = found->second;
    voice_mine = _voice_active && _voice_active->first == lane;
    queued = std::max<long long>(0, voice_mine ? pending - 1 : pending);
    running_mine = turn && control && _running_lane(*turn) == lane;
    if (running_mine || pending > 0) ++_stop_gen[lane];
    if (voice_mine && _voice_active->second) _voice_active->second->set();
  }

  // Every reply of this call goes the same way: straight to the chat, or into
  // the chat's photo status message when the dispatcher asked for that.
  auto reply = [&](const AuthContext& to, std::string_view text) {
    if (!options._defer_photo_reply) {
      _send(to, text);
      return;
    }
    std::string key = "control:" + _photo_lane(to);
    std::lock_guard guard(_photo_status_lock);
    auto found = std::find_if(_photo_status_pending.begin(), _photo_status_pending.end(),
                              [&](const auto& entry) { return entry.first == key; });
    if (found != _photo_status_pending.end()) {
      found->second = {to, std::string(text)};
    } else {
      _photo_status_pending.emplace_back(key, std::make_pair(to, std::string(text)));
    }
    while (_photo_status_pending.size() > PHOTO_STATUS_LIMIT) _photo_status_pending.erase(_photo_status_pending.begin());
  };

  if (running_mine) {
    if (control->cancel()) {
      reply(ctx, std::string(STOPPED_TEXT) + dropped_suffix(queued));
      return "command:stop";
    }
    if (control->process_alive()) {
      reply(ctx, ALREADY_STOPPING_TEXT);
      return "command:stop-again";
    }
    _force_release_lane(ctx, turn, {.announce = true, .control = control});
    return "command:stop-force-released";
  }
  if (voice_mine) {
    reply(ctx, std::string(STOPPING_VOICE_TEXT) + dropped_suffix(queued));
    return "command:stop";
  }
  if (pending > 0) {
    reply(ctx, "\xF0\x9F\x9B\x91 Dropped " + std::to_string(pending) + " queued turn" + (pending == 1 ? "" : "s") + ".");
    return "command:stop-queued";
  }
  if (turn) {
    reply(ctx, ELSEWHERE_TEXT);
    return "command:stop-elsewhere";
  }
  reply(ctx, IDLE_TEXT);
  return "command:stop-idle";
}

void MessageProcessor::_force_release_lane(const AuthContext& ctx, const std::optional<RunningTurn>& turn,
                                           const ForceReleaseOptions& options) {
  // Only the wedged turn that was seen is cleared. Between the caller's look
  // and this step the turn may have ended and another lane's (or another
  // user's) turn may have started; its record, its in-flight marker and the
  // steers queued for it are not ours to drop.
  bool released = false;
  {
    std::lock_guard guard(_turn_lock);
    if (turn && _running_turn && *_running_turn == *turn && (!options.control || _turn_control == options.control)) {
      _running_turn.reset();
      _turn_control.reset();
      _running_context.reset();
      _turn_steer_count = 0;
      released = true;
    }
  }
  if (released) {
    const std::string channel = _port->name();
    inflight::clear(_profile, channel);
    (void)steer::drain(config::steer_queue_file(_profile, {.channel = channel}));
    _log_event(_profile + " force-released a wedged lane (node " + turn->node + "): process already gone");
  }
  if (options.announce) _send(ctx, FORCE_RELEASED_TEXT);
}

}  // namespace vardeko::processor
