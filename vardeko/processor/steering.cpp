// Steering: a further message of the same person in the lane of a running
// turn goes into that turn through the profile's steering queue instead of
// waiting for a turn of its own.
#include <system_error>

#include "vardeko/access/records.hpp"
#include "vardeko/config/channels.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/steer/queue.hpp"

namespace vardeko::processor {
namespace {

constexpr std::string_view STEER_ACK_MIDTURN = "\u21AA\uFE0F passed to the running turn";
constexpr std::string_view STEER_ACK_AFTER = "\u23F8 queued \u2014 lands right after the current turn";
constexpr std::string_view MIDTURN_SUFFIX = " (sent mid-turn)";

}  // namespace

std::string MessageProcessor::_steer_text(std::string_view text, const Admission& admission) {
  std::string block = admission ? _admission_full(*admission) : std::string();
  if (block.empty()) return std::string(text);
  return std::string(text) + "\n\n" + block;
}

void MessageProcessor::_discard_stale_steers() {
  long long discarded = steer::discard_stale(_profile, _port->name());
  if (discarded != 0) {
    _log_event(_profile + " discarded " + std::to_string(discarded) + " stale steer message(s)");
  }
}

std::optional<std::string> MessageProcessor::_try_steer(std::string_view text, const AuthContext& ctx,
                                                        std::string_view active,
                                                        const std::optional<std::string>& thread,
                                                        const Admission& admission) {
  if (!config::STEER_ENABLED()) return std::nullopt;
  QueueLaneKey lane = _queue_lane(ctx, active, thread);
  std::optional<RunningTurn> turn;
  {
    std::lock_guard guard(_turn_lock);
    if (_running_turn) turn.emplace(*_running_turn);
  }
  if (!turn) return std::nullopt;
  std::optional<std::string> topic_id;
  if (ctx.inbound) topic_id = ctx.inbound->topic_id;
  if (lane != _running_lane(*turn) || turn->topic_id != topic_id) return std::nullopt;

  std::string channel = _port->name();
  try {
    auto transaction = _delivery_transaction();
    std::lock_guard guard(_turn_lock);
    if (!_live_context(ctx)) return "dropped:revoked";
    if (_running_context && !_live_context(*_running_context)) {
      // The running turn lost its access: what was queued for it must not
      // reach whoever runs next in this profile.
      steer::drain(config::steer_queue_file(_profile, {.channel = channel}));
      return std::nullopt;
    }
    if (!_running_turn || !(*_running_turn == *turn)) return std::nullopt;
    if (lane != _running_lane(*_running_turn) || _running_turn->topic_id != topic_id) return std::nullopt;
    std::string queued_text = _steer_text(text, admission);
    steer::queue_message(_profile, queued_text, {.channel = channel, .context_free_text = std::string(text)});
    ++_turn_steer_count;
  } catch (const OSError& error) {
    _log_event(_profile + " steer queue write failed (falling back to a turn): " + error.what());
    return std::nullopt;
  } catch (const TimeoutError& error) {
    _log_event(_profile + " steer queue write failed (falling back to a turn): " + error.what());
    return std::nullopt;
  } catch (const std::system_error& error) {
    _log_event(_profile + " steer queue write failed (falling back to a turn): " + error.what());
    return std::nullopt;
  }

  if (_ack_context_active(ctx)) {
    std::string lane_thread = thread && !thread->empty() ? *thread : std::string(access::DEFAULT_THREAD);
    _convlog.record(ctx.user_id, active, lane_thread, "owner", std::string(text) + std::string(MIDTURN_SUFFIX),
                    std::nullopt, channel);
  }
  std::string_view ack = turn->midturn ? STEER_ACK_MIDTURN : STEER_ACK_AFTER;
  try {
    _send(ctx, ack);
  } catch (const channels::base::ChannelError& error) {
    _log_event(_profile + " steer ack send failed: " + error.what());
  }
  return "steered";
}

}  // namespace vardeko::processor
