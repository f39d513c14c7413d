// /restart: the owner restarts the bridge daemon from the chat. The command
// only records the restart; the runner starts it once the offset of the
// update that carried it is written, so the restarted daemon does not see
// the command again.
#include "vardeko/access/reach.hpp"
#include "vardeko/processor/processor.hpp"

namespace vardeko::processor {
namespace {

constexpr std::string_view RESTART_FORBIDDEN_TEXT = "\xE2\x9B\x94 `/restart` is owner-only.";
constexpr std::string_view RESTART_HELD_TEXT =
    "\xF0\x9F\x94\x92 Unlock first \xE2\x80\x94 /restart is held while failed passcode attempts are on record.";
constexpr std::string_view RESTART_UNSUPPORTED_TEXT = "This channel cannot restart the daemon from chat.";

}  // namespace

std::string MessageProcessor::_handle_restart(const AuthContext& ctx) {
  if (!access::can_manage(ctx)) {
    _send(ctx, RESTART_FORBIDDEN_TEXT);
    return "command:restart:forbidden";
  }
  // A locked lane alone does not hold it: the owner may restart a wedged
  // daemon without unlocking, but not while someone is guessing the passcode.
  if (_passcode_gate_enabled() && !_lane_unlocked(ctx) && _unlock_attempts_on_record(ctx)) {
    _send(ctx, RESTART_HELD_TEXT);
    return "command:restart:held";
  }
  if (!_restart_callback) {
    _send(ctx, RESTART_UNSUPPORTED_TEXT);
    return "command:restart:unsupported";
  }
  _restart_after_offset = ctx;
  return "command:restart";
}

}  // namespace vardeko::processor
