// One-time warnings of a lane: its agent session's context window passing
// 50 % and 80 %, and its stored transcript passing 10 MiB and 20 MiB, each
// announced once per lane and harness until the lane is cleared.
#include <nlohmann/json.hpp>

#include "vardeko/ack.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/state/records.hpp"
#include "vardeko/state/sessions.hpp"
#include "vardeko/state/store.hpp"
#include "vardeko/state/threads.hpp"
#include "vardeko/state/turns_model.hpp"
#include "vardeko/state/turns_switches.hpp"

namespace vardeko::processor {
namespace {

// The principal's current lane, read afresh from the conversation state.
struct CurrentLane {
  std::string node;
  std::string harness;
  std::optional<std::string> thread;
  std::optional<std::string> session_id;
};

CurrentLane current_lane(const state::Principal* principal) {
  CurrentLane lane;
  lane.node = nodes::active_node(principal);
  lane.harness = state::current_harness(principal);
  if (principal) lane.thread = state::current_thread(lane.node, principal);
  lane.session_id = state::read_session_id(lane.node, lane.harness, {.principal = principal, .thread = lane.thread});
  return lane;
}

}  // namespace

std::optional<long long> MessageProcessor::_lane_context_percent(const AuthContext& ctx) {
  try {
    const state::Principal* principal = ctx.principal ? &*ctx.principal : nullptr;
    CurrentLane lane = current_lane(principal);
    auto usage = state::read_usage(lane.node, lane.harness, {.principal = principal, .thread = lane.thread});
    std::optional<std::string> model = state::current_model(lane.harness, principal);
    auto cwd = _lane_working_dir(ctx);
    if (!_context_meter.percent) return std::nullopt;
    return _context_meter.percent(lane.harness, lane.session_id, cwd, usage, model);
  } catch (const std::exception& error) {
    _log_event(_profile + " context percent failed: " + error.what());
    return std::nullopt;
  }
}

void MessageProcessor::_emit_context_warn(const AuthContext& ctx, std::string_view node,
                                          const std::optional<std::string>& thread, std::string_view harness,
                                          std::optional<long long> percent) {
  const state::Principal* principal = ctx.principal ? &*ctx.principal : nullptr;
  if (!state::context_warn_enabled(_profile, _port->name(), principal)) return;
  LaneKey key = _mark_key(ctx, node, thread, harness);
  auto [text, marks] = ack::context_warning(percent, context_marks(key));
  {
    std::lock_guard guard(_lane_memory_lock);
    _context_marks[key] = marks;
  }
  if (!text) return;
  try {
    _send(ctx, *text);
  } catch (const channels::base::ChannelError& error) {
    _log_event(_profile + " context warn send failed: " + error.what());
  }
}

std::optional<long long> MessageProcessor::_lane_session_size(const AuthContext& ctx, const SessionMeasure& measure) {
  try {
    const state::Principal* principal = ctx.principal ? &*ctx.principal : nullptr;
    CurrentLane lane = current_lane(principal);
    auto cwd = _lane_working_dir(ctx);
    const SessionMeasure& use = measure ? measure : _context_meter.session_size_bytes;
    if (!use) return std::nullopt;
    return use(lane.harness, lane.session_id, cwd);
  } catch (const std::exception& error) {
    _log_event(_profile + " session size failed: " + error.what());
    return std::nullopt;
  }
}

void MessageProcessor::_emit_session_size_warn(const AuthContext& ctx, std::string_view node,
                                               const std::optional<std::string>& thread, std::string_view harness) {
  const state::Principal* principal = ctx.principal ? &*ctx.principal : nullptr;
  if (!state::transcript_warn_enabled(principal)) return;
  LaneKey key = _mark_key(ctx, node, thread, harness);
  std::optional<ack::Marks> fired = size_marks(key);
  std::optional<long long> size = _lane_session_size(ctx);
  auto [text, marks] = ack::session_size_warning(size, fired);
  {
    std::lock_guard guard(_lane_memory_lock);
    _size_marks[key] = marks;
  }
  if (!text) return;
  // Reading the transcript's content is costly: only for a warning that goes out.
  std::optional<long long> image_bytes;
  if (_context_meter.session_image_bytes) image_bytes = _lane_session_size(ctx, _context_meter.session_image_bytes);
  std::string message = *text;
  if (auto note = ack::session_size_image_note(size, image_bytes)) message += "\n" + *note;
  try {
    _send(ctx, message);
  } catch (const channels::base::ChannelError& error) {
    _log_event(_profile + " session size warn send failed: " + error.what());
  }
}

std::optional<std::filesystem::path> MessageProcessor::_lane_working_dir(const AuthContext& ctx) {
  if (_context_meter.working_dir) return _context_meter.working_dir(ctx);
  const state::Principal* principal = ctx.principal ? &*ctx.principal : nullptr;
  nodes::Registry registry = nodes::read_registry();
  std::string active = nodes::active_node(principal, &registry);
  const nodes::Node* node = nodes::node_entry(registry.nodes, active);
  if (!node || !node->directory || node->directory->empty()) return std::nullopt;
  std::error_code error;
  if (!std::filesystem::is_directory(*node->directory, error)) return std::nullopt;
  return std::filesystem::path(*node->directory);
}

}  // namespace vardeko::processor
