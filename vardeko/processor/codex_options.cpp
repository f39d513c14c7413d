// The Codex history options of a local Codex turn: the run keeps its
// image-free copies of the lane's conversation under the state folder, hands
// a prepared copy back for adoption into the lane, and starts the Codex child
// only while the lane is still the lane the turn was prepared for and still
// stores the session id being resumed.
#include <filesystem>
#include <mutex>
#include <system_error>

#include "vardeko/access/reach.hpp"
#include "vardeko/access/rules.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/resident.hpp"
#include "vardeko/state/sessions.hpp"
#include "vardeko/state/store.hpp"
#include "vardeko/turngate/gate.hpp"

namespace vardeko::processor {

void CodexHistoryOptions::apply(agent::RunOptions& options) const {
  options.history_state_root = history_state_root;
  options.history_lane_key = history_lane_key;
  options.on_history_prepared = on_history_prepared;
  options.history_launch_guard = history_launch_guard;
}

namespace {

const state::Principal* principal_of(const AuthContext& ctx) { return ctx.principal ? &*ctx.principal : nullptr; }

// What the three callables of one turn's options share.
struct Captured {
  AuthContext ctx;
  std::string active;
  std::optional<std::string> thread;
  std::string lane_thread;
  std::optional<std::string> source_id;
  std::optional<std::string> tarnix_home;
  std::string working_dir;
  std::shared_ptr<TurnControl> control;
  long long epoch = 0;
  std::string route_harness;
  QueueLaneKey queue_lane;
  long long generation = 0;
  AdoptedCell adopted;
};

// Held while the Codex child starts: the turn lock, then the principal's
// session transaction; released in the reverse order.
struct LaunchHold {
  std::unique_lock<std::mutex> turn;
  std::unique_ptr<state::SessionTransaction> session;
  ~LaunchHold() { session.reset(); }
};

}  // namespace

std::pair<CodexHistoryOptions, AdoptedCell> MessageProcessor::_codex_history_options(const AuthContext& ctx,
                                                                                     const CodexHistoryArgs& args) {
  auto c = std::make_shared<Captured>();
  c->ctx = ctx;
  c->active = args.active;
  c->thread = args.thread;
  c->lane_thread = args.thread && !args.thread->empty() ? *args.thread : std::string(access::DEFAULT_THREAD);
  c->source_id = args.source_id;
  c->tarnix_home = args.tarnix_home;
  c->working_dir = args.working_dir;
  c->control = args.control;
  const std::string channel = _port->name();
  c->epoch = args.lane_epoch ? *args.lane_epoch : _convlog.epoch(ctx.user_id, args.active, c->lane_thread, channel);
  c->route_harness = args.expected_route_harness && !args.expected_route_harness->empty()
                         ? *args.expected_route_harness
                         : state::current_harness(principal_of(ctx));
  c->queue_lane = _queue_lane(ctx, args.active, args.thread);
  {
    std::lock_guard hold(_turn_lock);
    auto it = _stop_gen.find(c->queue_lane);
    c->generation = it == _stop_gen.end() ? 0 : it->second;
  }
  c->adopted = std::make_shared<std::optional<std::string>>(args.source_id);

  // Called with the turn lock and the principal's session transaction held.
  auto valid = [this, c, channel](const std::optional<std::string>& candidate) -> bool {
    if (!_live_context(c->ctx)) return false;
    std::optional<AuthContext> current =
        c->ctx.inbound ? _authorize_message(*c->ctx.inbound) : std::optional<AuthContext>(c->ctx);
    if (!current) return false;
    Routing routing = _resolve_routing(*current);
    if (current->principal != c->ctx.principal || current->profile != c->ctx.profile ||
        current->user_id != c->ctx.user_id || current->group_node != c->ctx.group_node ||
        current->role != c->ctx.role || current->legacy != c->ctx.legacy) {
      return false;
    }
    if (!access::node_allowed(*current, c->active)) return false;
    if (!access::thread_allowed(*current, c->lane_thread)) return false;
    if (routing.active != c->active || routing.thread != c->thread) return false;
    if (state::current_harness(principal_of(c->ctx)) != c->route_harness) return false;
    if (nodes::tarnix_home() != c->tarnix_home) return false;
    if (_convlog.epoch(c->ctx.user_id, c->active, c->lane_thread, channel) != c->epoch) return false;
    auto gen = _stop_gen.find(c->queue_lane);
    if ((gen == _stop_gen.end() ? 0 : gen->second) != c->generation) return false;
    if (c->control && c->control->is_cancelled()) return false;
    if (state::read_session_id(c->active, "codex", {.principal = principal_of(c->ctx), .thread = c->thread}) !=
        candidate) {
      return false;
    }
    std::optional<std::string> folder = nodes::resolve(c->active, &routing.registry);
    return folder && *folder == c->working_dir;
  };

  auto adopt = [this, c, valid](const codex_history::Prepared& copy) -> bool {
    std::lock_guard turn(_turn_lock);
    state::SessionTransaction session(principal_of(c->ctx), std::chrono::milliseconds(0));
    if (!valid(c->source_id)) return false;
    if (!state::compare_session_id(c->active, c->source_id, copy.session_id, "codex",
                                   {.principal = principal_of(c->ctx), .thread = c->thread})) {
      return false;
    }
    *c->adopted = copy.session_id;
    auto holder = _turn_holders.find(c->queue_lane);
    if (holder != _turn_holders.end() && !holder->second.empty()) {
      turngate::gate()->note_session(holder->second, copy.session_id);
    }
    return true;
  };

  auto launch = [this, c, valid](const std::optional<std::string>& candidate) -> agent::ScopedGuard {
    auto hold = std::make_shared<LaunchHold>();
    hold->turn = std::unique_lock(_turn_lock);
    bool ok = false;
    try {
      hold->session = std::make_unique<state::SessionTransaction>(principal_of(c->ctx), std::chrono::milliseconds(0));
      ok = valid(candidate);
    } catch (const TimeoutError&) {
      hold.reset();
      throw codex_history::HistoryPreparationError("launch-state");
    } catch (const OSError&) {
      hold.reset();
      throw codex_history::HistoryPreparationError("launch-state");
    } catch (const std::system_error&) {
      hold.reset();
      throw codex_history::HistoryPreparationError("launch-state");
    }
    if (!ok) {
      hold.reset();
      throw codex_history::HistoryPreparationError("lane-changed");
    }
    return hold;
  };

  CodexHistoryOptions options{
      .history_state_root = config::STATE_DIR(),
      .history_lane_key = resident::lane_key(ctx.profile, access::_id_text(ctx.user_id), args.active, c->lane_thread,
                                             "codex", channel),
      .on_history_prepared = adopt,
      .history_launch_guard = launch,
  };
  return {std::move(options), c->adopted};
}

}  // namespace vardeko::processor
