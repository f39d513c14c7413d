// One agent turn of the processor, from the agent's result to its outcome
// label: whether the agent's session becomes the lane's stored session, the
// retiring of ids of a lane that was cleared while the agent ran, the stop
// check, the handoff and learning commit of a successful turn, the reply
// with its wording, group memory and lane log entry, the post-turn notices,
// the outbox files, and the filing of the owner's turn.
#include <nlohmann/json.hpp>

#include "vardeko/errors.hpp"
#include "vardeko/format/text.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/orv_recovery.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/state/records.hpp"
#include "vardeko/state/retired.hpp"
#include "vardeko/state/sessions.hpp"
#include "vardeko/turngate/gate.hpp"

namespace vardeko::processor {
namespace {

const state::Principal* principal_of(const AuthContext& ctx) { return ctx.principal ? &*ctx.principal : nullptr; }

nlohmann::ordered_json usage_json(const agent::Usage& usage) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (usage.used) out["used"] = *usage.used;
  if (usage.window) out["window"] = *usage.window;
  if (usage.model) out["model"] = *usage.model;
  if (usage.turns) out["turns"] = *usage.turns;
  return out;
}

std::string error_kind(const std::exception& error) {
  if (const auto* file = dynamic_cast<const OSError*>(&error)) return std::string(os_error_kind(file->error_number()));
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    return std::string(os_error_kind(system->code().value()));
  }
  return "OSError";
}

}  // namespace

std::string MessageProcessor::_complete_turn(std::string_view text, const AuthContext& ctx, const TurnArgs& args,
                                             TurnValues& values) {
  const agent::AgentResult& result = values.result;
  const std::string channel = _port->name();
  const state::Principal* principal = principal_of(ctx);
  const state::LaneScope scope{.principal = principal, .thread = args.thread};
  const HarnessClearKey clear_key = _harness_clear_key(ctx, args.active, args.thread, args.harness);
  const std::optional<std::string>& new_id = result.session_id;
  const bool fresh_id = new_id && !new_id->empty() && new_id != values.session_id;
  QueueLaneKey lane = _queue_lane(ctx, args.active, args.thread);

  auto lane_cleared = [&] {
    auto it = _harness_clear_gen.find(clear_key);
    // A lane clear raises the generation and moves the lane log's epoch
    // together; either one moving means the session id must not be stored.
    return (it == _harness_clear_gen.end() ? 0 : it->second) != values.harness_epoch ||
           _convlog.epoch(ctx.user_id, args.active, values.lane_thread, channel) != values.lane_epoch;
  };

  bool harness_cleared = false;
  bool home_changed = false;
  std::optional<std::string> stored_for_next;
  {
    std::lock_guard hold(_turn_lock);
    harness_cleared = lane_cleared();
    if (!harness_cleared) {
      state::apply_codex_interruption(args.active, result, args.harness, scope);
      if (args.harness == "codex" && *values.adopted_session != values.session_id && new_id == values.session_id) {
        _log_event(_profile + " retained adopted Codex conversation after recovery failure");
      } else if (fresh_id) {
        if (nodes::tarnix_home() != args.tarnix_home) {
          home_changed = true;
        } else {
          bool same_route = args.harness != "codex";
          if (!same_route) {
            Routing routing = _resolve_routing(ctx);
            same_route = routing.active == args.active && routing.thread == args.thread;
          }
          if (same_route) {
            bool adopted = false;
            try {
              adopted = state::compare_session_id(args.active, *values.adopted_session, new_id, args.harness, scope);
            } catch (const TimeoutError&) {
              _log_event(_profile + " skipped a session-id write: session-map lock busy");
            } catch (const OSError& error) {
              _log_event(_profile + " skipped a session-id write: " + error_kind(error));
            } catch (const std::system_error& error) {
              _log_event(_profile + " skipped a session-id write: " + error_kind(error));
            }
            if (adopted) {
              auto holder = _turn_holders.find(lane);
              if (holder != _turn_holders.end() && !holder->second.empty()) {
                turngate::gate()->note_session(holder->second, *new_id);
              }
            }
          }
        }
      }
      if (result.usage && !result.usage->empty()) {
        state::write_usage(args.active, usage_json(*result.usage), args.harness, scope);
      }
      if (!home_changed) stored_for_next = state::read_session_id(args.active, args.harness, scope);
    }
  }
  const std::string result_id = new_id.value_or("");
  const bool session_kept = !result_id.empty() && stored_for_next == result_id;
  const bool previous_continues = stored_for_next && !stored_for_next->empty() && *stored_for_next != result_id;

  if (harness_cleared) {
    _log_event(_profile + " dropped a session-id write: a lane clear landed mid-turn");
    const std::string retired_cwd = args.working_dir.value_or("");
    for (const auto& retired : {values.session_id, new_id}) {
      if (!retired || retired->empty()) continue;
      try {
        state::add_tombstone(principal, *retired, args.harness, retired_cwd);
      } catch (const TimeoutError&) {
        _log_event(_profile + " session-map lock busy; kept a retired id");
        continue;
      } catch (const OSError& error) {
        _log_event(_profile + " tombstone write failed: " + error_kind(error));
        continue;
      } catch (const std::system_error& error) {
        _log_event(_profile + " tombstone write failed: " + error_kind(error));
        continue;
      }
      std::lock_guard hold(_turn_lock);
      auto bucket = _retire_ids.find(lane);
      if (bucket != _retire_ids.end() && bucket->second &&
          std::find(bucket->second->begin(), bucket->second->end(), *retired) == bucket->second->end()) {
        bucket->second->push_back(*retired);
      }
    }
  } else if (home_changed) {
    _log_event(_profile + " dropped a session-id write: the Tarnix home changed while the turn was running");
    try {
      _send(ctx, STALE_TARNIX_NOTICE);
    } catch (const channels::base::ChannelError& error) {
      _log_event(_profile + " stale-tarnix notice send failed: " + error.what());
    }
  }

  if (!_live_context(ctx) || (args.control && args.control->is_cancelled())) {
    _cleanup_outbox(values.outbox_dir);
    _file_owner_turn(text, ctx, args.active, args.tarnix_home, values.lane_thread);
    return "stopped";
  }

  bool keep_commit = false;
  if (result.ok) {
    std::lock_guard hold(_turn_lock);
    auto it = _harness_clear_gen.find(clear_key);
    keep_commit = (it == _harness_clear_gen.end() ? 0 : it->second) == values.harness_epoch;
  }
  if (keep_commit) {
    _clear_handoff(ctx, args.active, values.lane_thread);
    if (!(args.seat_ref && !args.seat_ref->empty())) {
      try {
        if (_turn_services.schedule_commit) {
          std::string session = !result_id.empty() ? result_id : values.session_id.value_or("");
          _turn_services.schedule_commit(session, args.active, args.tarnix_home, args.working_dir.value_or(""));
        }
      } catch (const std::exception& error) {
        _log_event(_profile + " learning commit schedule failed: " + error.what());
      }
    }
  }
  return _deliver_turn(text, ctx, args, values, session_kept, previous_continues);
}

std::string MessageProcessor::_deliver_turn(std::string_view text, const AuthContext& ctx, const TurnArgs& args,
                                            TurnValues& values, bool session_kept, bool previous_continues) {
  const agent::AgentResult& result = values.result;
  const std::string channel = _port->name();
  const std::string delivered_reply =
      orv_recovery::recovery_delivery_reply(result.reply, session_kept, previous_continues);
  const std::string stripped(format::strip(delivered_reply));

  if (ctx.group_chat_id && !stripped.empty()) {
    _remember_group_line(*ctx.group_chat_id, 0, stripped, std::nullopt, true);
  }

  auto give_up = [&](std::string label) {
    // The turn's outbox files would otherwise wait for a delivery that never comes.
    _cleanup_outbox(values.outbox_dir);
    _file_owner_turn(text, ctx, args.active, args.tarnix_home, values.lane_thread);
    return label;
  };
  if (!stripped.empty()) {
    try {
      if (!_send(ctx, delivered_reply)) {
        _log_event(_profile + " reply not delivered: the chat's access ended");
        return give_up("stopped");
      }
    } catch (const channels::base::ChannelError& error) {
      _log_event(_profile + " failed to deliver reply: " + error.what());
      return give_up("answered:send-failed");
    }
  }

  std::string spoken = stripped;
  if (spoken.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < result.relayed.size(); ++i) {
      if (i) joined += "\n\n";
      joined += result.relayed[i];
    }
    spoken = std::string(format::strip(joined));
  }
  if (!spoken.empty()) {
    _convlog.record(ctx.user_id, args.active, values.lane_thread, convlog::ASSISTANT_ROLE, spoken, values.lane_epoch,
                    channel);
  }

  _send_qim_selection(ctx, args.qim_pick);
  _send_decision_notice(ctx, args.decision_notice);

  std::vector<std::any> voice_contexts;
  auto control = args.control;
  const long long lane_epoch = values.lane_epoch;
  auto context_allowed = [this, ctx, active = args.active, lane_thread = values.lane_thread, lane_epoch, control,
                          channel] {
    if (_convlog.epoch(ctx.user_id, active, lane_thread, channel) != lane_epoch) return false;
    return !(control && control->is_cancelled());
  };
  const bool media_ok = _deliver_outbox(ctx, values.outbox_dir, voice_contexts, context_allowed);

  _file_owner_turn(text, ctx, args.active, args.tarnix_home, values.lane_thread);
  if (!result.ok) return "answered:agent-error";
  return media_ok ? "answered" : "answered:media-send-failed";
}

void MessageProcessor::_remember_group_line(long long chat_id, long long sender_id, std::string_view text,
                                            std::optional<std::string> message_id, bool is_agent) {
  std::lock_guard hold(_group_lock);
  auto& lines = _group_lines[chat_id];
  lines.push_back({.sender_id = sender_id, .text = std::string(text), .message_id = std::move(message_id),
                   .is_agent = is_agent});
  if (lines.size() > 20) lines.erase(lines.begin(), lines.end() - 20);
}

}  // namespace vardeko::processor
