// What a bot runner sends when it starts polling: the start-up beacon to the
// owner (with the passcode prompt while the owner's lane is locked) and the
// notice to the user whose turn the last stop cut off; and the processor's
// unsolicited delivery of a text to the owner.
#include "vardeko/access/rules.hpp"
#include "vardeko/inflight.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/state/turns_switches.hpp"

namespace vardeko::processor {
namespace {

using channels::base::ChannelError;
using channels::base::ChannelPolicyError;

std::string interrupted_notice(std::string_view node_label) {
  return "\xE2\x9A\xA0\xEF\xB8\x8F The turn running in " + std::string(node_label) +
         " was cut off when I restarted, so no answer was sent. Resend it if it still matters.";
}

}  // namespace

void MessageProcessor::send_startup_beacon() {
  if (!state::restart_echo_enabled(_profile)) {
    _log_event(_profile + " startup beacon skipped: restart echo off");
    return;
  }
  std::string text(STARTUP_BEACON_TEXT);
  std::optional<AuthContext> owner;
  if (_passcode_gate_enabled()) {
    if (_owner_address) owner = _authorize_message(_synthetic_message(*_owner_address));
    if (!owner || !_lane_unlocked(*owner)) text += "\n" + _lock_prompt();
  }
  try {
    _send_owner_text(text);
    if (owner && !_lane_unlocked(*owner) && _port->capabilities().safe_chat_secret_entry) _arm_awaiting(*owner);
    _log_event(_profile + " startup beacon sent");
  } catch (const ChannelError& error) {
    _log_event(_profile + " startup beacon failed: " + error.what());
  }
}

void MessageProcessor::_notify_interrupted_turn() {
  _check_proactive();
  if (!state::restart_echo_enabled(_profile)) return;
  auto record = inflight::take(_profile, _port->name());
  if (!record) return;
  auto message = _recovery_message(*record);
  std::optional<AuthContext> ctx;
  if (message) ctx = _authorize_message(*message);
  if (!ctx) {
    _log_event(_profile + " interrupted-turn notice dropped: no longer authorized");
    return;
  }
  try {
    _send(*ctx, interrupted_notice(_node_label(*ctx, record->node)));
    _log_event(_profile + " reported an interrupted turn");
  } catch (const ChannelError& error) {
    _log_event(_profile + " interrupted-turn notice failed: " + error.what());
  }
}

std::optional<channels::base::ChannelPort::DeliveryResult> MessageProcessor::_send_owner_text(std::string_view text) {
  _check_proactive();
  if (!_owner_address) throw ChannelPolicyError("No owner delivery address is configured");
  if (is_port("telegram")) {
    auto owner = _authorize_message(_synthetic_message(*_owner_address));
    if (!owner || owner->role != "owner") {
      throw ChannelPolicyError("This bot has no authorized owner delivery address");
    }
    return _send(*owner, text);
  }
  return _port->send_text(*_owner_address, text, std::nullopt);
}

std::string MessageProcessor::_node_label(const AuthContext& ctx, std::string_view node) {
  if (!access::node_allowed(ctx, node)) return "the active node";
  return "'" + std::string(node) + "'";
}

}  // namespace vardeko::processor
