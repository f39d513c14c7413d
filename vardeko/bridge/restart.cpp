// The restart hand-off: a restart asked for in the chat is carried out only
// once the offset of its update is stored, so the restarted daemon never
// receives that update again. The bridge's own "restart" command does the
// work in a child of its own session; this daemon goes on polling until the
// service manager stops it.
#include "vardeko/bridge/bridge.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/harness_auth.hpp"
#include "vardeko/procs.hpp"
#include "vardeko/telegram/errors.hpp"

namespace vardeko::bridge {

bool Bridge::_launch_restart_after_offset() {
  if (!_restart_after_offset) return false;
  // Cleared before anything else: each /restart leads to at most one attempt.
  AuthContext pending = std::move(*_restart_after_offset);
  _restart_after_offset.reset();
  try {
    std::string program = _vardeko_bin();
    _log_event(profile() + " restart requested; handing off to vardeko restart");
    // A session of its own, no standard streams, no inherited descriptors and
    // an environment without bot tokens (spawn_group removes them): the child
    // outlives this daemon when the service manager stops it. The handle is
    // let go; the child is reaped by procs once it ends.
    procs::spawn_group({program, "restart"}, procs::StartOptions{.stdin_mode = procs::Stdio::null,
                                                                 .stdout_mode = procs::Stdio::null,
                                                                 .stderr_mode = procs::Stdio::null});
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& error) {
    _log_event(profile() + " restart handoff failed: " + channels::telegram::_error_type_name(error) + ": " +
               error.what());
    try {
      _send(pending, std::string(RESTART_FAILED_TEXT) + error.what());
    } catch (const vardeko::telegram::TelegramError& reply_error) {
      _log_event(profile() + " restart failure reply failed: " + reply_error.what());
    }
    return false;
  }
  harness_auth::shutdown();
  return true;
}

}  // namespace vardeko::bridge
