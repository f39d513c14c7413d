// Slash-command dispatch: the entry that keeps a lane's photo album work in
// step with commands that stop a turn or move the lane, the fixed chain of
// command rows, and the commands carried out here (/new, /ping, /whoami,
// /claim, /help and /start).
#include <nlohmann/json.hpp>

#include "platform/json_writer.hpp"
#include "vardeko/access/reach.hpp"
#include "vardeko/access/rules.hpp"
#include "vardeko/bot_settings/catalog.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/format/cards.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/addons.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/resident.hpp"
#include "vardeko/state/retired.hpp"
#include "vardeko/state/sessions.hpp"
#include "vardeko/state/store.hpp"
#include "vardeko/state/threads.hpp"

namespace vardeko::processor {
namespace {

constexpr std::string_view PONG_TEXT = "**pong**";
constexpr std::string_view CLAIM_OWNER_TEXT =
    "\xE2\x9C\x85 You're already the **owner** \xE2\x80\x94 you're all set.";
constexpr std::string_view CLAIM_MEMBER_TEXT =
    "\xE2\x9C\x85 You're already **authorized** \xE2\x80\x94 you're all set.";
constexpr std::string_view NEW_BUSY_TEXT = "Session map is busy. This thread was not cleared.";
constexpr std::string_view NEW_ERROR_TEXT = "Couldn't update the session map. This thread was not cleared.";
constexpr std::string_view NEW_STARTED_HEAD = "\xF0\x9F\x86\x95 Started a fresh **";
constexpr std::string_view UNKNOWN_HEAD = "\xE2\x9D\x93 '/";
constexpr std::string_view UNKNOWN_TAIL = "' is neither a command nor a skill.";
constexpr std::string_view NOT_AVAILABLE_HEAD = "\xE2\x9A\xA0\xEF\xB8\x8F `/";
constexpr std::string_view NOT_AVAILABLE_TAIL = "` is not available on this bot.";

// Batch states in which a /stop still finds an album of the lane at work.
bool album_at_work(std::string_view state) {
  return state == "preparing" || state == "collecting" || state == "ready" || state == "dispatched";
}

std::string id_text(const UserId& id) {
  if (const auto* number = std::get_if<long long>(&id)) return std::to_string(*number);
  return std::get<std::string>(id);
}

std::string error_kind(const OSError& error) { return std::string(os_error_kind(error.error_number())); }

}  // namespace

// --- entry and chain ---------------------------------------------------------------------

std::string MessageProcessor::_handle_command(std::string_view text, const InboundMessage& update,
                                              const AuthContext& ctx) {
  std::string command = _command_name(text);
  if ((command == "stop" || command == "x") && _photo_collector) {
    std::string lane = _photo_lane(ctx);
    std::optional<std::string> photo_node;
    auto batch = _photo_collector->first_batch(
        [&](const photo_batches::PhotoBatch& b) { return b.lane == lane && album_at_work(b.state); });
    if (batch) {
      auto node = batch->route.find("node");
      if (node != batch->route.end()) photo_node = node->second;
    }
    std::string label = _handle_stop(ctx, StopOptions{._photo_node = photo_node, ._defer_photo_reply = true});
    _cancel_photo_work(ctx);
    return label;
  }
  std::shared_ptr<photo_batches::PhotoBatch> batch;
  std::optional<PhotoRoute> prior;
  if ((command == "harness" || command == "node" || command == "thread") && _photo_collector) {
    std::string lane = _photo_lane(ctx);
    batch = _photo_collector->first_batch([&](const photo_batches::PhotoBatch& b) { return b.lane == lane; });
    if (batch) prior = _photo_local_route(*batch, ctx);
  }
  std::string outcome;
  try {
    outcome = _handle_command_inner(text, update, ctx);
  } catch (const bot_settings::SettingsError& error) {
    _send(ctx, error.message());
    return "command:settings:invalid";
  }
  // A switch that moved the pending album's route leaves its collection behind.
  if (prior && _photo_local_route(*batch, ctx) != *prior) _cancel_photo_work(ctx);
  return outcome;
}

std::string MessageProcessor::_handle_command_inner(std::string_view text, const InboundMessage& update,
                                                    const AuthContext& ctx) {
  const std::string command = _command_name(text);
  auto is = [&](std::initializer_list<std::string_view> names) {
    for (auto name : names) {
      if (command == name) return true;
    }
    return false;
  };
  if (is({"agent_run", "agent-run"})) return _handle_native_agent_run(text, ctx);
  if (is({"photos"})) return _handle_photos(text, update, ctx);
  // These stop or lock the lane: its album work must not start a turn after them.
  if (is({"stop", "restart", "x", "lock"})) _cancel_photo_work(ctx);
  if (is({"pw"})) return _handle_pw(text, update, ctx);
  if (is({"lock"})) return _handle_lock(ctx);
  if (_other_commands) return _other_commands(text, update, ctx);
  if (is({"new"})) return _handle_new(update, ctx);
  if (is({"prune"})) return _handle_prune(text, ctx);
  if (is({"kill"})) return _handle_kill(text, ctx);
  if (is({"context"})) return _handle_context(ctx);
  if (is({"status", "s"})) return _handle_status(ctx);
  if (is({"session", "sessions"})) return _handle_session(text, ctx);
  if (is({"compact"})) return _handle_compact(text, ctx);
  if (is({"stop", "x"})) return _handle_stop(ctx);
  if (is({"restart"})) return _handle_restart(ctx);
  if (is({"harness"})) return _handle_harness(text, ctx);
  if (is({"login"})) return _handle_login(text, ctx);
  if (is({"logout"})) return _handle_logout(ctx);
  if (is({"node"})) return _handle_node(text, ctx);
  if (is({"thread"})) return _handle_thread(text, ctx);
  if (is({"skill", "skills"})) return _handle_skill(text, ctx);
  if (is({"effort", "ef"})) return _handle_effort(text, ctx);
  if (is({"fanout"})) return _handle_fanout(text, ctx);
  if (is({"model"})) return _handle_model(text, ctx);
  if (is({"provider"})) return _handle_provider(text, ctx);
  if (is({"stream"})) return _handle_stream(text, ctx);
  if (is({"timeout"})) return _handle_timeout(text, ctx);
  if (is({"ack"})) return _handle_ack(text, ctx);
  if (is({"intake"})) return _handle_intake(text, ctx);
  if (is({"done"})) return _handle_done(text, ctx);
  if (is({"decision"})) return _handle_decision(text, ctx);
  if (is({"admin"})) return _handle_admin(text, ctx);
  if (is({"settings"})) return _handle_settings(text, ctx);
  if (is({"chime"})) return _handle_chime(text, ctx);
  if (is({"group"})) return _handle_group_list(ctx);
  if (is({"ping"})) return _handle_ping(ctx);
  if (is({"whoami"})) return _handle_whoami(update, ctx);
  if (is({"name", "bot"})) return _handle_bot_rename(text, ctx, command);
  if (is({"pic"})) return _handle_pic(update, ctx);
  if (is({"claim"})) return _handle_claim(ctx);
  if (is({"help", "start"})) return _handle_help(command, ctx);
  // Last, so a skill named like a command never shadows the command.
  return _try_skill_slash(text, ctx, "miss").value_or("command:unknown");
}

// --- /new ----------------------------------------------------------------------------------

std::string MessageProcessor::_handle_new(const InboundMessage& update, const AuthContext& ctx) {
  const state::Principal* principal = ctx.principal ? &*ctx.principal : nullptr;
  const std::string active = nodes::active_node(principal);
  const std::string harness = state::current_harness(principal);
  std::optional<std::string> thread;
  if (principal) thread = state::current_thread(active, principal);
  const std::string lane_thread = thread && !thread->empty() ? *thread : std::string(access::DEFAULT_THREAD);

  std::optional<std::string> cleared;
  try {
    // Under the turn lock, so the clear never interleaves with a turn's own
    // bookkeeping on the worker.
    std::lock_guard guard(_turn_lock);
    cleared = state::clear_session(active, harness, {.principal = principal, .thread = thread});
    _bump_harness_clear(ctx, active, thread, harness);
    _convlog.clear(ctx.user_id, active, lane_thread, _port->name());
    if (harness == "codex") {
      if (_running_turn && _running_turn->harness == "codex" && _turn_control &&
          _running_lane(*_running_turn) == _queue_lane(ctx, active, thread)) {
        _turn_control->cancel();
      }
    } else {
      resident::pool().kill(
          resident::lane_key(_profile, id_text(ctx.user_id), active, lane_thread, harness, _port->name()));
    }
  } catch (const TimeoutError&) {
    _log_event(_profile + " session-map lock busy during /new");
    _send(ctx, NEW_BUSY_TEXT);
    return "command:new:busy";
  } catch (const OSError& error) {
    _log_event(_profile + " session clear failed: " + error_kind(error));
    if (!cleared) {
      _send(ctx, NEW_ERROR_TEXT);
      return "command:new:error";
    }
  }

  _cancel_photo_work(ctx);
  auto cwd = _lane_working_dir(ctx);
  const std::string folder = cwd ? cwd->string() : std::string();
  const bool retired = cleared && !cleared->empty();
  if (retired) {
    try {
      state::add_tombstone(principal, *cleared, harness, folder);
    } catch (const TimeoutError&) {
      _log_event(_profile + " session-map lock busy; kept the retired id");
    } catch (const OSError& error) {
      _log_event(_profile + " tombstone write failed: " + error_kind(error));
    }
  }
  _clear_sticky_skills(_addons_principal(ctx), active, lane_thread);
  _clear_concierge_lane(ctx, active, lane_thread, harness);
  _clear_handoff(ctx, active, lane_thread);
  _remember_lane_harness(ctx, active, thread, harness);
  _forget_external_delivery(update);
  if (relock("new") == "on") _lock_current_lane(ctx);

  std::string label = _node_label(ctx, active);
  std::string suffix = !thread || *thread == access::DEFAULT_THREAD
                           ? " thread for " + label + "."
                           : " thread '" + *thread + "' for " + label + ".";
  _send(ctx, std::string(NEW_STARTED_HEAD) + harness + "**" + suffix);
  if (retired) _retire_quiet(principal, *cleared, harness, folder);
  if (relock("new") == "on") _notify_locked(ctx);
  return "command:new";
}

// --- /ping, /whoami, /claim, /help ------------------------------------------------------

std::string MessageProcessor::_handle_ping(const AuthContext& ctx) {
  _send(ctx, PONG_TEXT);
  return "command:ping";
}

std::string MessageProcessor::_handle_whoami(const InboundMessage& update, const AuthContext& ctx) {
  std::vector<format::Row> rows{{"Chat", "`" + update.address.conversation_id + "`"},
                                {"Profile", "`" + ctx.profile + "`"}};
  _send(ctx, format::command_card("Whoami", {.rows = std::move(rows)}));
  return "command:whoami";
}

std::string MessageProcessor::_handle_claim(const AuthContext& ctx) {
  // Whoever gets here already passed authorization: there is nothing to claim.
  _send(ctx, ctx.role == "owner" ? CLAIM_OWNER_TEXT : CLAIM_MEMBER_TEXT);
  return "command:claim";
}

std::string MessageProcessor::_handle_help(std::string_view command, const AuthContext& ctx) {
  CommandRows commands = _commands();
  if (access::can_manage(ctx) && !ctx.group_chat_id) {
    commands.emplace_back("admin", "Set this bot's defaults for everyone");
  }
  _send(ctx, _help_text(_profile, {.commands = std::move(commands), .channel = _port->name()}));
  return "command:" + std::string(command);
}

// --- photo album work of a lane ---------------------------------------------------------

std::string MessageProcessor::_photo_lane(const AuthContext& ctx, const std::optional<InboundMessage>& message) const {
  const InboundMessage* source = message ? &*message : (ctx.inbound ? &*ctx.inbound : nullptr);
  nlohmann::ordered_json key = nlohmann::ordered_json::array({ctx.profile});
  if (source) {
    key.push_back(source->address.conversation_id);
    key.push_back(source->address.actor_id);
    key.push_back(source->topic_id ? nlohmann::ordered_json(*source->topic_id) : nlohmann::ordered_json());
  } else {
    key.insert(key.end(), {nullptr, nullptr, nullptr});
  }
  return platform::json::dumps(key);
}

MessageProcessor::PhotoRoute MessageProcessor::_photo_local_route(const photo_batches::PhotoBatch& batch,
                                                                  const AuthContext& ctx) {
  const state::Principal* principal = ctx.principal ? &*ctx.principal : nullptr;
  PhotoRoute route = batch.route;
  std::string stored = state::read_active(principal);
  if (!stored.empty()) route["node"] = stored;
  const std::string& node = route["node"];
  if (principal) route["thread"] = state::current_thread(node, principal);
  route["harness"] = state::current_harness(principal);
  return route;
}

void MessageProcessor::_cancel_photo_work(const AuthContext& ctx) {
  if (_photo_collector) _photo_collector->cancel_lane(_photo_lane(ctx));
}

// --- steps and handlers this bridge does not carry yet ---------------------------------------

void MessageProcessor::_retire_quiet(const state::Principal*, std::string_view, std::string_view, std::string_view) {}
void MessageProcessor::_clear_sticky_skills(const state::Principal& principal, std::string_view node,
                                            std::string_view thread) {
  addons::sticky_clear(principal, node, thread);
  addons::tarnix_sticky_clear(principal, node, thread);
}

std::string MessageProcessor::_command_not_available(const AuthContext& ctx, std::string_view command) {
  _send(ctx, std::string(NOT_AVAILABLE_HEAD) + std::string(command) + std::string(NOT_AVAILABLE_TAIL));
  return "command:" + std::string(command);
}

std::string MessageProcessor::_handle_native_agent_run(std::string_view, const AuthContext& ctx) {
  return _command_not_available(ctx, "agent-run");
}
std::string MessageProcessor::_handle_photos(std::string_view text, const InboundMessage& update,
                                             const AuthContext& ctx) {
  if (_intake.handle_photos) return _intake.handle_photos(text, update, ctx);
  return _command_not_available(ctx, "photos");
}
std::string MessageProcessor::_handle_prune(std::string_view, const AuthContext& ctx) {
  return _command_not_available(ctx, "prune");
}
std::string MessageProcessor::_handle_context(const AuthContext& ctx) { return _command_not_available(ctx, "context"); }
std::string MessageProcessor::_handle_status(const AuthContext& ctx) { return _command_not_available(ctx, "status"); }
std::string MessageProcessor::_handle_session(std::string_view, const AuthContext& ctx) {
  return _command_not_available(ctx, "session");
}
std::string MessageProcessor::_handle_compact(std::string_view, const AuthContext& ctx) {
  return _command_not_available(ctx, "compact");
}
std::string MessageProcessor::_handle_harness(std::string_view, const AuthContext& ctx) {
  return _command_not_available(ctx, "harness");
}
std::string MessageProcessor::_handle_login(std::string_view, const AuthContext& ctx) {
  return _command_not_available(ctx, "login");
}
std::string MessageProcessor::_handle_logout(const AuthContext& ctx) { return _command_not_available(ctx, "logout"); }
std::string MessageProcessor::_handle_node(std::string_view, const AuthContext& ctx) {
  return _command_not_available(ctx, "node");
}
std::string MessageProcessor::_handle_thread(std::string_view, const AuthContext& ctx) {
  return _command_not_available(ctx, "thread");
}
std::string MessageProcessor::_handle_skill(std::string_view, const AuthContext& ctx) {
  return _command_not_available(ctx, "skill");
}
std::string MessageProcessor::_handle_effort(std::string_view, const AuthContext& ctx) {
  return _command_not_available(ctx, "effort");
}
std::string MessageProcessor::_handle_fanout(std::string_view, const AuthContext& ctx) {
  return _command_not_available(ctx, "fanout");
}
std::string MessageProcessor::_handle_model(std::string_view, const AuthContext& ctx) {
  return _command_not_available(ctx, "model");
}
std::string MessageProcessor::_handle_provider(std::string_view, const AuthContext& ctx) {
  return _command_not_available(ctx, "provider");
}
std::string MessageProcessor::_handle_stream(std::string_view, const AuthContext& ctx) {
  return _command_not_available(ctx, "stream");
}
std::string MessageProcessor::_handle_timeout(std::string_view, const AuthContext& ctx) {
  return _command_not_available(ctx, "timeout");
}
std::string MessageProcessor::_handle_ack(std::string_view, const AuthContext& ctx) {
  return _command_not_available(ctx, "ack");
}
std::string MessageProcessor::_handle_intake(std::string_view, const AuthContext& ctx) {
  return _command_not_available(ctx, "intake");
}
std::string MessageProcessor::_handle_done(std::string_view, const AuthContext& ctx) {
  return _command_not_available(ctx, "done");
}
std::string MessageProcessor::_handle_decision(std::string_view, const AuthContext& ctx) {
  return _command_not_available(ctx, "decision");
}
std::string MessageProcessor::_handle_admin(std::string_view, const AuthContext& ctx) {
  return _command_not_available(ctx, "admin");
}
std::string MessageProcessor::_handle_settings(std::string_view, const AuthContext& ctx) {
  return _command_not_available(ctx, "settings");
}

std::optional<std::string> MessageProcessor::_try_skill_slash(std::string_view text, const AuthContext& ctx,
                                                              std::string_view on_unknown) {
  // No skill registry is carried here, so no name matches a skill.
  if (on_unknown == "pass") return std::nullopt;
  _send(ctx, std::string(UNKNOWN_HEAD) + _command_name(text) + std::string(UNKNOWN_TAIL));
  return "command:unknown";
}

}  // namespace vardeko::processor
