// Keeps a lane's stored agent session light: once the images embedded in it
// pass the context meter's trim threshold they are stripped, and the chat is
// told how many went. A claude lane's resident process is stopped first so
// it does not write the old transcript back.
#include "vardeko/processor/processor.hpp"
#include "vardeko/resident.hpp"
#include "vardeko/state/sessions.hpp"

namespace vardeko::processor {
namespace {

constexpr double RESIDENT_EXIT_WAIT = 2.0;

std::string id_text(const UserId& id) {
  if (const auto* number = std::get_if<long long>(&id)) return std::to_string(*number);
  return std::get<std::string>(id);
}

}  // namespace

void MessageProcessor::_trim_lane_images(const AuthContext& ctx, std::string_view active, std::string_view harness,
                                         const std::optional<std::string>& thread, const std::string& working_dir) {
  try {
    std::optional<std::filesystem::path> cwd;
    if (!working_dir.empty()) cwd = std::filesystem::path(working_dir);
    std::string harness_name(harness);
    const state::Principal* principal = ctx.principal ? &*ctx.principal : nullptr;
    std::optional<std::string> session_id =
        state::read_session_id(active, harness_name, {.principal = principal, .thread = thread});
    if (harness == "claude" && _context_meter.image_trim_pending &&
        _context_meter.image_trim_pending(harness_name, session_id, cwd)) {
      std::string lane_thread = thread && !thread->empty() ? *thread : std::string(access::DEFAULT_THREAD);
      std::string key =
          resident::lane_key(_profile, id_text(ctx.user_id), active, lane_thread, harness, _port->name());
      auto session = resident::pool().get(key);
      std::shared_ptr<procs::Process> proc = session ? session->proc : nullptr;
      resident::pool().kill(key);
      if (proc) {
        try {
          proc->wait(RESIDENT_EXIT_WAIT);
        } catch (const std::exception&) {
          // A process that does not go in time is left to the pool's stop.
        }
      }
    }
    if (!_context_meter.trim_session_images) return;
    long long removed = _context_meter.trim_session_images(harness_name, session_id, cwd);
    if (removed <= 0) return;
    std::string noun = removed == 1 ? "image" : "images";
    _send(ctx, "I removed " + std::to_string(removed) + " " + noun +
                   " from this session transcript so the next turn stays light. The file names are still in the "
                   "thread.");
  } catch (const std::exception& error) {
    _log_event(_profile + " image trim failed: " + error.what());
  }
}

}  // namespace vardeko::processor
