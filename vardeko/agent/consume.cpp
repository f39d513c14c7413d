#include "vardeko/agent/consume.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

#include "platform/utf8.hpp"
#include "vardeko/agent/constants.hpp"
#include "vardeko/agent/driver_helpers.hpp"
#include "vardeko/agent/log.hpp"
#include "vardeko/agent/os_error.hpp"
#include "vardeko/agent/stream_closing.hpp"
#include "vardeko/agent/stream_events.hpp"
#include "vardeko/agent/stream_redact.hpp"
#include "vardeko/agent/stream_subagents.hpp"
#include "vardeko/agent/stream_text.hpp"
#include "vardeko/agent/stream_tool_ids.hpp"
#include "vardeko/agent/stream_tools.hpp"
#include "vardeko/agent/stream_util.hpp"
#include "vardeko/config/turns.hpp"

namespace vardeko::agent {

namespace {

using Json = nlohmann::ordered_json;
using stream_util::strip;

const std::set<std::string, std::less<>>& ORV_NATIVE_EVENTS() {
  static const std::set<std::string, std::less<>> types{
      "session.started", "turn.completed",  "turn.error",           "turn.continuing",
      "text_delta",      "thinking_delta",  "tool_use",             "tool_use_start",
      "tool_use_input_delta", "tool_use_done", "tool_result"};
  return types;
}

// The status line of a non-final event. No event has one: every status call
// clears the line, and the main relay sends only its notes.
std::optional<std::string> _status_for_event(const Json&, std::string_view, long long) { return std::nullopt; }

const Json* member(const Json& object, std::string_view key) { return stream_util::get(object, key); }

std::optional<std::string> text_of(const Json* value) { return stream_util::as_text(value); }

std::string type_of(const Json& event) { return text_of(member(event, "type")).value_or(""); }

bool has_text_type(const Json& event) {
  const Json* type = member(event, "type");
  return type && type->is_string();
}

bool is_terminal_type(std::string_view type) { return type == "turn.error" || type == "turn.completed"; }

// A JSON value absent or null: Python's None.
bool is_none(const Json* value) { return !value || value->is_null(); }

// Whether the value is one of the non-empty ids.
bool in_ids(const Json* value, const std::vector<std::string>& ids) {
  if (!value || !value->is_string()) return false;
  return std::find(ids.begin(), ids.end(), value->get_ref<const std::string&>()) != ids.end();
}

std::vector<std::string> known_ids(std::initializer_list<const std::optional<std::string>*> values) {
  std::vector<std::string> ids;
  for (const auto* value : values) {
    if (*value && !(*value)->empty()) ids.push_back(**value);
  }
  return ids;
}

bool is_blank_item(const std::string& line) { return stream_util::is_blank(line); }

std::size_t maxlen_of(long long value) { return value < 0 ? 0 : static_cast<std::size_t>(value); }

const config::StreamSettings& settings() { return config::stream_settings(); }

std::string redact(std::string_view text) { return _redact_secrets(text); }

}  // namespace

ConsumeRun::ConsumeRun(GetItem get_item, std::function<void()> kill, ConsumeOptions options)
    : orv_final(options.expected_orv_route && !options.expected_orv_route->empty()),
      get_item_(std::move(get_item)),
      kill_(std::move(kill)),
      o_(std::move(options)) {
  store_checked = o_.start - o_.store_poll;
  last_activity = o_.start;
  if (o_.abandoned_session_ids) {
    for (const auto& id : *o_.abandoned_session_ids) {
      if (!id.empty()) abandoned_ids.insert(id);
    }
  }
  if (o_.orv_toolset && RECOVERY_TOOLSETS().count(*o_.orv_toolset)) orv_log_toolset = o_.orv_toolset;
}

ConsumeRun::~ConsumeRun() = default;

bool ConsumeRun::route_mode() const { return o_.expected_orv_route && !o_.expected_orv_route->empty(); }

const std::optional<std::string>& ConsumeRun::expected_session() const {
  static const std::optional<std::string> none;
  return o_.expected_orv_session_id && !o_.expected_orv_session_id->empty() ? o_.expected_orv_session_id : none;
}

LoopResult ConsumeRun::end_with(const std::string& kind, double now) {
  kill_();
  return finish(kind, now);
}

void ConsumeRun::flush_relays(double now) {
  o_.relay->flush_pending(now);
  if (o_.think_relay) o_.think_relay->flush_pending(now);
}

// --- narration and step units ----------------------------------------------------------

void ConsumeRun::relay_narration(std::string_view text, bool final, std::optional<Span> orv_span,
                                 bool orv_composable) {
  std::vector<Span> spans;
  if (orv_span) spans.push_back(*orv_span);
  std::string piece = strip(text);
  std::vector<std::string> redaction_parts{piece};
  if (!held_narration.empty() && !piece.empty()) {
    redaction_parts = {held_narration, piece};
    piece = held_narration + "\n\n" + piece;
    std::vector<Span> joined = held_orv_spans;
    joined.insert(joined.end(), spans.begin(), spans.end());
    spans = std::move(joined);
    held_narration.clear();
    held_orv_spans.clear();
  } else if (!held_narration.empty()) {
    piece = held_narration;
    redaction_parts = {piece};
    spans = held_orv_spans;
    held_narration.clear();
    held_orv_spans.clear();
  }
  if (piece.empty()) return;
  if (!final && _looks_unfinished(std::string_view(piece))) {
    held_narration = piece;
    held_orv_spans = spans;
    return;
  }
  if (!o_.full_relay) return;
  std::string presented = redact(piece);
  std::optional<long long> before;
  if (o_.relay_record_count) before = o_.relay_record_count();
  o_.full_relay(presented);
  std::optional<bool> emitted;
  if (before) emitted = o_.relay_record_count() > *before;
  bool composable = orv_composable;
  if (composable && !spans.empty()) {
    std::string parts;
    for (const auto& part : redaction_parts) {
      if (!parts.empty()) parts += "\n\n";
      parts += redact(part);
    }
    composable = presented == parts;
  }
  std::vector<std::optional<Span>> rendered_spans(spans.begin(), spans.end());
  orv_final.rendered(rendered_spans, presented,
                     {.emitted = emitted, .redact = [](std::string_view t) { return redact(t); },
                      .composable = composable});
}

void ConsumeRun::hold_unit(std::string_view text) {
  std::string piece = strip(text);
  if (piece.empty()) return;
  if (unit_held.empty() || unit_held.back() != piece) unit_held.push_back(std::move(piece));
}

void ConsumeRun::flush_units(bool final) {
  if (!unit_held.empty()) {
    std::string piece = stream_util::join(unit_held, "\n\n");
    unit_held.clear();
    relay_narration(piece, final);
  } else if (final) {
    relay_narration("", true);
  }
}

void ConsumeRun::note_step(std::string_view text) {
  if (o_.step_relay && !text.empty()) step_candidate = std::string(text);
}

void ConsumeRun::offer_step(const Json& event, double now) {
  if (!o_.step_relay) return;
  note_step(_full_text_from_event(event).value_or(""));
  if (!_tool_calls_from_event(event).empty() && !step_candidate.empty()) {
    o_.step_relay->narration(std::string_view(redact(step_candidate)), now);
    step_candidate.clear();
  }
}

// --- grok and orv folding --------------------------------------------------------------

std::optional<long long> ConsumeRun::flush_grok_text() {
  std::string text = strip(grok_text_accum);
  grok_text_accum.clear();
  if (text.empty()) return std::nullopt;
  grok_reply_parts.push_back(text);
  note_step(text);
  relay_narration(text);
  return static_cast<long long>(grok_reply_parts.size()) - 1;
}

namespace {

// The reasoning folded so far as one short redacted note, for the auxiliary
// relay or, without one, the reasoning relay.
void flush_thought(std::string& accum, const std::function<void(const std::string&)>& aux_relay,
                   ProgressRelay* think_relay) {
  std::string text = strip(accum);
  accum.clear();
  if (text.empty()) return;
  std::string note = _clean_narration(_redact_relay_text(text), maxlen_of(settings().AGENT_REASONING_MAXLEN));
  if (note.empty()) return;
  if (aux_relay) {
    aux_relay(std::string(REASONING_PREFIX) + note);
  } else if (think_relay) {
    think_relay->note(note);
  }
}

}  // namespace

void ConsumeRun::flush_grok_thought() { flush_thought(grok_think_accum, o_.aux_relay, o_.think_relay); }

void ConsumeRun::flush_orv_thought() { flush_thought(orv_think_accum, o_.aux_relay, o_.think_relay); }

void ConsumeRun::flush_orv_text() {
  std::string raw_text = std::move(orv_text_accum);
  orv_text_accum.clear();
  std::string text = strip(raw_text);
  std::optional<Span> span = orv_buffer_span;
  orv_buffer_span.reset();
  long long current_generation = orv_final.generation;
  if (text.empty()) {
    if (span && !held_narration.empty()) {
      std::vector<Span> relevant;
      for (const Span& held : held_orv_spans) {
        if (held.generation == current_generation) relevant.push_back(held);
      }
      if (span->generation == current_generation) {
        if (!relevant.empty() && relevant.back().end == span->start) {
          relevant.back() = Span{span->generation, relevant.back().start, span->end};
        } else {
          relevant.push_back(*span);
        }
      }
      held_orv_spans = std::move(relevant);
      return;
    }
    orv_final.rendered({span}, std::nullopt, {.redact = [](std::string_view t) { return redact(t); }});
    return;
  }
  bool composable = true;
  if (span && span->generation == current_generation) {
    std::u32string chars = platform::utf8::decode(raw_text);
    long long width = span->end - span->start;
    // The last `width` characters are the span's own text; what comes before
    // them was buffered in an earlier generation or outside the span.
    const long long n = static_cast<long long>(chars.size());
    long long cut = n;
    if (width > 0) cut = width >= n ? 0 : n - width;
    if (width < 0) cut = std::min(n, -width);
    std::u32string prefix = chars.substr(0, static_cast<std::size_t>(cut));
    std::u32string current = chars.substr(static_cast<std::size_t>(cut));
    composable = redact(text) == strip(redact(platform::utf8::encode(prefix)) + redact(platform::utf8::encode(current)));
  }
  note_step(text);
  relay_narration(text, false, span, composable);
}

bool ConsumeRun::_orv_active_elsewhere(const std::string& active_id) {
  if (!o_.orv_session_elsewhere) return false;
  try {
    return o_.orv_session_elsewhere(active_id);
  } catch (const std::exception& error) {
    if (is_os_error(error)) return true;
    throw;
  }
}

// --- the end and the session-store fallback ----------------------------------------------

LoopResult ConsumeRun::finish(std::optional<std::string> kind, double at) {
  bool protocol_break = kind == "orv_protocol" && route_mode();
  if (!result_event && orv_active_id && !orv_active_id->empty() && orv_active_id != orv_started_id &&
      !protocol_break) {
    auto pivot = std::make_shared<Json>(Json::object());
    (*pivot)["vardeko_orv_pivot_only"] = true;
    (*pivot)["vardeko_orv_active_session_id"] = *orv_active_id;
    (*pivot)["activeSessionId"] = *orv_active_id;
    if (orv_started_id && !orv_started_id->empty()) {
      (*pivot)["vardeko_orv_started_session_id"] = *orv_started_id;
      (*pivot)["sessionId"] = *orv_started_id;
    }
    result_event = pivot;
  }
  flush_units(true);
  if (result_event && stream_util::text_is(member(*result_event, "vardeko_harness"), "orv")) {
    orv_final.attach_relay_proof(*result_event, [](std::string_view t) { return redact(t); });
  }
  if (o_.stats) {
    o_.stats->saw_tools = saw_tools;
    o_.stats->saw_stdout = saw_stdout;
    o_.stats->effectful = effectful || saw_tools;
    o_.stats->elapsed_s = std::max(0.0, at - o_.start);
  }
  return {result_event, std::move(kind)};
}

std::string ConsumeRun::_store_reply_text(const Json& found) {
  const Json* value = stream_util::text_is(member(found, "type"), "result") ? member(found, "result")
                                                                            : member(found, "vardeko_reply");
  return value && value->is_string() ? strip(value->get_ref<const std::string&>()) : "";
}

std::shared_ptr<const Json> ConsumeRun::_read_store() {
  if (!o_.store_probe) return nullptr;
  std::shared_ptr<const Json> found;
  try {
    found = o_.store_probe();
  } catch (const std::exception& error) {
    _log(std::string("session store probe failed: ") + error.what());
    return nullptr;
  }
  if (!found || !found->is_object() || _store_reply_text(*found).empty()) return nullptr;
  return found;
}

std::shared_ptr<const Json> ConsumeRun::_settle_store(double now) {
  if (!o_.store_probe || result_event) return nullptr;
  if (o_.store_poll > 0 && now - store_checked < o_.store_poll) return nullptr;
  store_checked = now;
  std::shared_ptr<const Json> found = _read_store();
  if (!found) {
    store_key.reset();
    store_since.reset();
    return nullptr;
  }
  const Json* session = nullptr;
  for (const char* name : {"sessionId", "session_id", "thread_id"}) {
    const Json* value = member(*found, name);
    if (stream_util::is_given(value)) {
      session = value;
      break;
    }
  }
  if (!session) session = member(*found, "thread_id");
  Json key_parts = Json::array();
  key_parts.push_back(member(*found, "type") ? *member(*found, "type") : Json(nullptr));
  key_parts.push_back(session ? *session : Json(nullptr));
  key_parts.push_back(_store_reply_text(*found));
  std::string key = key_parts.dump();
  if (key != store_key) {
    store_key = key;
    store_since = now;
    return nullptr;
  }
  if (store_since && now - *store_since >= o_.store_settle) return found;
  return nullptr;
}

void ConsumeRun::_note_store_session(const Json& event) {
  if (!o_.store_note) return;
  for (const char* name : {"session_id", "sessionId", "thread_id"}) {
    const Json* value = member(event, name);
    if (!value || !value->is_string()) continue;
    std::string trimmed = strip(value->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    try {
      o_.store_note(trimmed);
    } catch (const std::exception& error) {
      _log(std::string("session store note failed: ") + error.what());
    }
    return;
  }
}

// --- the orv and OpenCode gates ------------------------------------------------------------

ConsumeRun::Gate ConsumeRun::_gates(Json& event, double now) {
  const bool route = route_mode();
  const bool typed = has_text_type(event);
  const std::string type = type_of(event);

  // G0: OpenCode events without a type go to their observer only.
  if (!route && (opencode_observer.active || member(event, "sessionID")) && !typed) {
    opencode_observer.observe(event);
    return Gate::drop;
  }

  // G1: the machine protocol of a route-mode orv turn.
  if (route) {
    if (!typed) return Gate::violation;
    if (!ORV_NATIVE_EVENTS().count(type)) return Gate::drop;
    if (orv_terminal_at) return Gate::violation;
    if (!_valid_orv_machine_event(event, *o_.expected_orv_route) || (type == "turn.completed" && !orv_started)) {
      return Gate::violation;
    }
    std::optional<std::string> session = text_of(member(event, "sessionId"));
    if (type == "session.started") {
      if (orv_started || (expected_session() && *expected_session() != session)) {
        return Gate::violation;
      }
      orv_started = true;
      orv_started_id = orv_active_id = session;
    }
    if (is_terminal_type(type)) {
      const Json* terminal_id = member(event, "sessionId");
      if (!is_none(terminal_id) &&
          !in_ids(terminal_id, known_ids({&orv_started_id, &orv_active_id, &o_.expected_orv_session_id}))) {
        return Gate::violation;
      }
      orv_terminal_at = now;
    }
  }

  // G2: session start and recovery capability, in every mode.
  if (type == "session.started" && member(event, "sessionId") && member(event, "sessionId")->is_string()) {
    std::string session = member(event, "sessionId")->get<std::string>();
    if (!orv_started) {
      if (expected_session() && *expected_session() != session) return Gate::violation;
      orv_started = true;
      orv_started_id = orv_active_id = session;
    }
    orv_recovery::Capability incoming = orv_recovery::capability(event);
    if (!orv_recovery_capability.advertised) orv_recovery_capability = incoming;
    if (!orv_log_toolset) {
      std::optional<std::string> echoed = _recovery_log_value(member(event, "toolset"));
      if (echoed && RECOVERY_TOOLSETS().count(*echoed)) orv_log_toolset = echoed;
    }
  }

  // G3: a logical turn continuing in another session.
  if (type == "turn.continuing" && (orv_started || route)) {
    const Json* sid = member(event, "sessionId");
    const Json* active = member(event, "activeSessionId");
    std::vector<std::string> valid_ids = known_ids({&orv_started_id, &orv_active_id});
    bool abandoned_active = active && active->is_string() && abandoned_ids.count(active->get<std::string>());
    if (!orv_started || !sid || !sid->is_string() || !in_ids(sid, valid_ids) || !active || !active->is_string() ||
        active->get_ref<const std::string&>().empty() || abandoned_active ||
        (orv_active_id != orv_started_id && active->get<std::string>() == orv_started_id)) {
      return Gate::violation;
    }
    std::string active_id = active->get<std::string>();
    if (!in_ids(active, valid_ids) && _orv_active_elsewhere(active_id)) return Gate::violation;
    orv_active_id = active_id;
    _orv_recovery_log("ORV-owned", &event, {.toolset = orv_log_toolset, .session_id = active_id});
    if (!orv_continuing_noted) {
      o_.relay->note(orv_recovery::CONTINUATION_STATUS);
      orv_continuing_noted = true;
    }
  }

  // G4: a terminal event that names the session the turn is in.
  if (is_terminal_type(type) && orv_started) {
    const Json* sid = member(event, "sessionId");
    const Json* active = member(event, "activeSessionId");
    std::vector<std::string> valid_ids = known_ids({&orv_started_id, &orv_active_id});
    if (!is_none(sid) && !in_ids(sid, valid_ids)) return Gate::violation;
    if (is_none(active)) {
      if (orv_active_id && !orv_active_id->empty() &&
          !(sid && sid->is_string() && sid->get_ref<const std::string&>() == *orv_active_id)) {
        event["activeSessionId"] = *orv_active_id;
      }
    } else {
      if (!active->is_string() || active->get_ref<const std::string&>().empty()) return Gate::violation;
      std::string active_id = active->get<std::string>();
      bool abandoned_active = abandoned_ids.count(active_id) > 0;
      bool skip_active_adopt = false;
      if (!in_ids(active, valid_ids)) {
        bool legacy_completed_pivot = type == "turn.completed" && !route && !orv_recovery_capability.advertised &&
                                      in_ids(sid, valid_ids) && !abandoned_active;
        if (legacy_completed_pivot) {
          if (_orv_active_elsewhere(active_id)) skip_active_adopt = true;
        } else {
          std::vector<std::string> abandoned(abandoned_ids.begin(), abandoned_ids.end());
          auto legacy_pivot = orv_recovery::compatibility_request(
              &event, {.capability_advertised = orv_recovery_capability.advertised,
                       .started_session_id = orv_started_id,
                       .abandoned_session_ids = abandoned});
          bool accepted_forward = legacy_pivot && legacy_pivot->session_id == active_id;
          if (accepted_forward && route && type == "turn.error" &&
              !_orv_turn_error_route_matches(event, *o_.expected_orv_route)) {
            skip_active_adopt = true;
          } else if (accepted_forward) {
            if (type == "turn.error" && _orv_active_elsewhere(active_id)) {
              if (route) return Gate::violation;
              skip_active_adopt = true;
            }
          } else if (!(abandoned_active && type == "turn.error")) {
            return Gate::violation;
          }
        }
      }
      if (orv_active_id != orv_started_id && active_id == orv_started_id) return Gate::violation;
      if (!abandoned_active && !skip_active_adopt) orv_active_id = active_id;
    }
  }

  // G5: content events belong to the turn's sessions.
  bool content = type == "thinking_delta" || type == "text_delta" ||
                 (member(event, "block") && (type == "tool_use_done" || type == "tool_use_start" ||
                                             type == "tool_result" || type == "tool_use_input_delta"));
  if (content) {
    std::vector<std::string> valid_content_ids = known_ids({&orv_started_id, &orv_active_id});
    const Json* content_id = member(event, "sessionId");
    if (route) {
      if (!orv_started || !in_ids(content_id, valid_content_ids)) return Gate::violation;
    } else if (content_id && content_id->is_string() && !content_id->get_ref<const std::string&>().empty() &&
               !in_ids(content_id, valid_content_ids)) {
      return Gate::drop;
    }
  }

  // G6: the orv completion sees every event that got this far.
  if (!orv_final.observe(event)) return Gate::drop;
  return Gate::pass;
}

// --- the per-event steps --------------------------------------------------------------------

std::optional<LoopResult> ConsumeRun::_steps(Json& event, double now) {
  const std::string type = type_of(event);
  const Json* block = member(event, "block");
  bool integer_block = block && block->is_number_integer();

  // 1. orv tool names by block.
  if (integer_block && (type == "tool_use_start" || type == "tool_use_done")) {
    const Json* session = member(event, "sessionId");
    std::pair<std::string, std::string> key{is_none(session) ? std::string("\x00none", 5) : session->dump(),
                                            block->dump()};
    if (type == "tool_use_start") {
      const Json* tool = member(event, "tool");
      orv_block_tools[key] = stream_util::is_given(tool) ? stream_util::text_form(tool) : "tool";
    } else {
      auto known = orv_block_tools.find(key);
      event["tool"] = known == orv_block_tools.end() ? std::string("tool") : known->second;
    }
  }

  // 2-4. store note, codex thread identity, tool-round hook.
  _note_store_session(event);
  if (o_.expected_session_id && !o_.expected_session_id->empty() && type == "thread.started" &&
      text_of(member(event, "thread_id")) != o_.expected_session_id) {
    return end_with("history_identity", now);
  }
  if (o_.on_tool_round) {
    std::vector<ToolRelayCall> tool_calls = _tool_calls_from_event(event);
    if (!tool_calls.empty()) {
      std::optional<std::string> act;
      try {
        act = o_.on_tool_round(tool_calls);
      } catch (const std::exception& error) {
        _log(std::string("on_tool_round failed: ") + error.what());
      }
      if (act == "stop") return end_with("qim_done", now);
    }
  }

  // 5-7. status line, codex thread id, OpenCode observer.
  if (_is_final_event(event)) {
    if (config::streams_live_narration(o_.progress_mode)) o_.relay->discard_pending(orv_recovery::CONTINUATION_STATUS);
    o_.relay->clear_status();
  } else {
    std::optional<std::string> status = _status_for_event(event, o_.progress_mode, settings().AGENT_PROGRESS_MAXLEN);
    o_.relay->status(status ? std::optional<std::string_view>(*status) : std::nullopt);
  }
  if (type == "thread.started") {
    if (auto thread = text_of(member(event, "thread_id"))) codex_thread_id = thread;
  }
  opencode_observer.observe(event);

  // 8-10. error texts.
  static const Json empty_part = Json::object();
  const Json* part_value = member(event, "part");
  const Json& part = part_value && part_value->is_object() ? *part_value : empty_part;
  if (o_.errors && type == "error") {
    std::optional<std::string> message = text_of(member(event, "message"));
    if (!message) {
      const Json* err = member(event, "error");
      if (err && err->is_object()) {
        const Json* data = member(*err, "data");
        const Json* nested = data && data->is_object() ? member(*data, "message") : nullptr;
        std::vector<std::string> parts_;
        for (const Json* value : {member(*err, "name"), nested}) {
          if (stream_util::is_given(value)) {
            std::string text = stream_util::text_form(value);
            if (!text.empty()) parts_.push_back(text);
          }
        }
        if (!parts_.empty()) message = stream_util::join(parts_, ": ");
      }
    }
    if (message && !stream_util::is_blank(*message)) o_.errors->push_back(strip(*message));
  }
  if (o_.errors && type == "turn.error") {
    std::optional<std::string> error = text_of(member(event, "error"));
    if (error && !stream_util::is_blank(*error)) o_.errors->push_back(strip(*error));
  }

  // 11-15. grok and orv text and reasoning.
  std::optional<std::string> data = text_of(member(event, "data"));
  if (type == "text" && data && !(member(part, "text") && member(part, "text")->is_string())) {
    flush_grok_thought();
    grok_text_accum += *data;
  }
  if (type == "tool_call" || type == "tool_use_done" || type == "tool_use" || type == "usage" ||
      type == "tool_result" || type == "tool_use_start") {
    flush_grok_thought();
    std::optional<long long> grok_flushed_index = flush_grok_text();
    flush_orv_thought();
    flush_orv_text();
    if (type == "usage" && stream_util::text_is(member(event, "stopReason"), "end_turn") && grok_flushed_index) {
      grok_answer_indexes.push_back(*grok_flushed_index);
    }
  }
  if (type == "thought" && data) grok_think_accum += *data;
  std::optional<std::string> delta = text_of(member(event, "text"));
  if (type == "text_delta" && delta) {
    flush_orv_thought();
    if (orv_final.text_limited || orv_final.invalid_text) {
      orv_buffer_span.reset();
    } else {
      long long length = orv_final.text_length();
      long long start_offset = orv_buffer_span && orv_buffer_span->generation == orv_final.generation
                                   ? orv_buffer_span->start
                                   : length - static_cast<long long>(platform::utf8::length(*delta));
      orv_buffer_span = Span{orv_final.generation, start_offset, length};
    }
    orv_text_accum += *delta;
  }
  if (type == "thinking_delta" && delta) {
    flush_orv_text();
    orv_think_accum += *delta;
  }

  // 16-17. step offer and tool tracking.
  offer_step(event, now);
  ToolIds ids = _tool_ids(event);
  if (!ids.started.empty()) saw_tools = true;
  if (_effectful_item(event)) effectful = true;
  for (const auto& id : ids.started) pending_tools.insert(id);
  for (const auto& id : ids.finished) pending_tools.erase(id);

  // 18-20. reasoning, narration units, tool lines.
  std::optional<std::string> reasoning =
      _reasoning_from_event(event, maxlen_of(settings().AGENT_REASONING_MAXLEN));
  if (reasoning && !reasoning->empty()) {
    if (o_.aux_relay) {
      o_.aux_relay(std::string(REASONING_PREFIX) + *reasoning);
    } else if (o_.think_relay) {
      o_.think_relay->note(*reasoning);
    }
  }
  if (o_.full_relay) {
    std::optional<std::string> full_text = _full_text_from_event(event);
    if (full_text && !full_text->empty()) hold_unit(redact(*full_text));
    if (!_tool_calls_from_event(event).empty()) flush_units();
  }
  if (o_.aux_relay) {
    std::string burst = _format_tool_burst(_tool_lines_from_event(event, maxlen_of(settings().AGENT_TOOL_LINE_MAXLEN)));
    if (!burst.empty()) o_.aux_relay(burst);
  }

  // 21. sub-agent fan-out.
  if (o_.fanout_relay) {
    for (const SubagentPhase& phase : _subagent_phases(event)) {
      if (phase.phase == "start") {
        if (!phase.title.empty()) fanout_titles[phase.uid] = phase.title;
        ++fanout_started;
        continue;
      }
      auto stored = fanout_titles.find(phase.uid);
      if (stored == fanout_titles.end() && phase.title.empty()) continue;
      ++fanout_done;
      std::string label = !phase.title.empty() ? phase.title : stored != fanout_titles.end() ? stored->second : "task";
      if (label.empty()) label = "task";
      // The title comes from what the agent wrote for the sub-agent; it is
      // masked like every other text that reaches the chat.
      label = redact(label);
      long long total = std::max(fanout_started, fanout_done);
      o_.fanout_relay(std::string(FANOUT_PREFIX) + std::to_string(fanout_done) + "/" + std::to_string(total) +
                      " done \u2014 " + label);
      if (o_.progress_mode == "full" && !phase.detail.empty()) {
        std::string excerpt =
            _clean_narration(_redact_relay_text(phase.detail), maxlen_of(settings().AGENT_TOOL_LINE_MAXLEN));
        if (!excerpt.empty()) o_.fanout_relay(std::string(TOOL_PREFIX) + excerpt);
      }
    }
  }
  return std::nullopt;
}

// --- the result event -------------------------------------------------------------------------

std::optional<LoopResult> ConsumeRun::_select_result(const Json& event, double now) {
  const std::string type = type_of(event);
  if (type == "item.completed") {
    const Json* item = member(event, "item");
    if (item && item->is_object() && stream_util::text_is(member(*item, "type"), "agent_message")) {
      const Json* text_value = member(*item, "text");
      std::string text = strip(stream_util::is_given(text_value) ? stream_util::text_form(text_value) : "");
      if (!text.empty()) codex_reply_parts.push_back(text);
    }
  }

  if (type == "result") {
    result_event = std::make_shared<Json>(event);
  } else if (type == "turn.completed") {
    flush_orv_thought();
    flush_orv_text();
    if (member(event, "reply") || member(event, "sessionId") || route_mode()) {
      result_event = std::make_shared<Json>(orv_final.finish(event));
    } else {
      auto copy = std::make_shared<Json>(event);
      (*copy)["thread_id"] = codex_thread_id ? Json(*codex_thread_id) : Json(nullptr);
      (*copy)["vardeko_reply"] = _last_completed_block(codex_reply_parts);
      result_event = copy;
    }
  } else if (type == "turn.failed" || type == "turn.error") {
    auto copy = std::make_shared<Json>(event);
    if (codex_thread_id && !codex_thread_id->empty()) (*copy)["thread_id"] = *codex_thread_id;
    result_event = copy;
  }

  bool orv_marked = false;
  if (result_event) {
    Json& result = *result_event;
    std::string result_type = type_of(result);
    orv_marked = o_.harness == "orv" || stream_util::text_is(member(result, "vardeko_harness"), "orv") ||
                 (is_terminal_type(result_type) &&
                  (orv_started || (member(result, "sessionId") && member(result, "sessionId")->is_string())) &&
                  (member(result, "reply") || member(result, "sessionId")));
    if (orv_marked) {
      result["vardeko_orv_recovery_advertised"] = orv_recovery_capability.advertised;
      result["vardeko_orv_recovery_owned"] = orv_recovery_capability.owned;
      if (orv_started_id && !orv_started_id->empty()) {
        result["vardeko_orv_started_session_id"] = *orv_started_id;
      } else {
        result.erase("vardeko_orv_started_session_id");
      }
      if (orv_active_id && !orv_active_id->empty()) {
        result["vardeko_orv_active_session_id"] = *orv_active_id;
      } else {
        result.erase("vardeko_orv_active_session_id");
      }
    }
  }
  if (!orv_marked && type == "end") {
    flush_grok_thought();
    std::optional<long long> end_flushed_index = flush_grok_text();
    auto copy = std::make_shared<Json>(event);
    (*copy)["vardeko_reply"] = _grok_closing_reply(grok_reply_parts, grok_answer_indexes, end_flushed_index);
    result_event = copy;
  }

  if (!route_mode() && result_event && _is_final_event(*result_event)) {
    flush_relays(now);
    return finish(std::nullopt, now);
  }
  return std::nullopt;
}

std::optional<LoopResult> ConsumeRun::handle_event(Json event, double now) {
  switch (_gates(event, now)) {
    case Gate::drop:
      return std::nullopt;
    case Gate::violation:
      return end_with("orv_protocol", now);
    case Gate::pass:
      break;
  }
  if (auto ended = _steps(event, now)) return ended;
  return _select_result(event, now);
}

// --- the loop ------------------------------------------------------------------------------------

LoopResult ConsumeRun::run() {
  const double child_grace = o_.child_grace ? *o_.child_grace : static_cast<double>(CHILD_EXIT_GRACE());
  for (;;) {
    const double now = o_.clock();
    if (o_.cancelled && o_.cancelled()) return end_with("cancelled", now);
    if (orv_terminal_at && now - *orv_terminal_at >= 5.0) return end_with("orv_protocol", now);
    if (o_.max_timeout && now - o_.start >= *o_.max_timeout) {
      if (!result_event) {
        if (auto found = _read_store()) result_event = std::make_shared<Json>(*found);
      }
      return end_with("absolute", now);
    }
    if (o_.alive && !child_exit_at && !o_.alive()) child_exit_at = now;
    if (child_exit_at && now - *child_exit_at >= child_grace) return end_with("child_exited", now);
    if (o_.tool_idle_ceiling && !pending_tools.empty() && *o_.tool_idle_ceiling > 0 &&
        (!o_.max_timeout || *o_.tool_idle_ceiling < *o_.max_timeout) &&
        now - last_activity >= *o_.tool_idle_ceiling) {
      return end_with("tool_stall", now);
    }
    if (o_.monitor) {
      if (o_.monitor->tripped()) return end_with("provider_error", now);
      if (o_.stall_timeout && !saw_stdout && !o_.monitor->stderr_seen() && now - o_.start >= *o_.stall_timeout) {
        return end_with("stall", now);
      }
    }
    if (!silence_noticed && o_.silence_notice && *o_.silence_notice > 0 &&
        (!o_.max_timeout || *o_.silence_notice < *o_.max_timeout) && now - last_activity >= *o_.silence_notice &&
        !result_event && (!o_.alive || o_.alive())) {
      silence_noticed = true;
      long long quiet_s = static_cast<long long>(std::trunc(now - last_activity));
      _log("open turn silent for " + std::to_string(quiet_s) + "s; child still running (not killing)");
      if (o_.on_silence) {
        try {
          o_.on_silence(quiet_s);
        } catch (const std::exception& error) {
          _log(std::string("silence notice emit failed: ") + error.what());
        }
      }
    }
    o_.relay->maybe_emit(now);
    if (o_.think_relay) o_.think_relay->maybe_emit(now);
    if (o_.step_relay) o_.step_relay->maybe_emit(now);

    std::optional<LineItem> item = get_item_(o_.poll);
    if (!item) {
      std::shared_ptr<const Json> found = _settle_store(now);
      if (!found) continue;
      result_event = std::make_shared<Json>(*found);
      _log("delivering reply from " + (o_.harness.empty() ? std::string("harness") : o_.harness) +
           " session store; stdout had no terminal event");
      flush_relays(now);
      return finish(std::nullopt, now);
    }
    if (std::holds_alternative<StreamEnd>(*item)) {
      flush_orv_thought();
      flush_orv_text();
      if (!result_event && opencode_observer.active) {
        result_event = std::make_shared<Json>(opencode_observer.result());
      }
      flush_relays(now);
      return finish(std::nullopt, now);
    }
    last_activity = o_.clock();
    saw_stdout = true;
    const std::string& line = std::get<std::string>(*item);
    std::optional<Event> event = _safe_json(line);
    if (!event) {
      if (opencode_observer.active && !is_blank_item(line)) opencode_observer.invalid_event();
      if (route_mode() && !is_blank_item(line)) return end_with("orv_protocol", now);
      continue;
    }
    if (auto ended = handle_event(std::move(*event), now)) return *ended;
  }
}

LoopResult _consume(const GetItem& get_item, const std::function<void()>& kill, const ConsumeOptions& options) {
  ConsumeRun run(get_item, kill, options);
  return run.run();
}

}  // namespace vardeko::agent
