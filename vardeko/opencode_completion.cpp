#include "vardeko/opencode_completion.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/utf8.hpp"
#include "vardeko/agent/stream_util.hpp"

namespace vardeko::opencode_completion {

namespace {

using Json = nlohmann::ordered_json;

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Non-empty text of at most 256 characters.
bool is_id(const Json* value) {
  if (!value || !value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  return !text.empty() && platform::utf8::length(text) <= 256;
}

bool nonempty_text(const Json* value) {
  return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

std::optional<std::string_view> part_type_of(std::string_view kind) {
  if (kind == "step_start") return "step-start";
  if (kind == "step_finish") return "step-finish";
  if (kind == "tool_use") return "tool";
  if (kind == "text") return "text";
  if (kind == "reasoning") return "reasoning";
  if (kind == "error") return std::nullopt;
  return std::nullopt;
}

bool known_event(std::string_view kind) { return part_type_of(kind).has_value() || kind == "error"; }

}  // namespace

void Observer::_fail(std::string_view why) {
  failed = true;
  reason = std::string(why);
}

void Observer::_next(std::optional<std::string> message) {
  ++epoch;
  message_id = std::move(message);
  start_id.reset();
  finish.reset();
  texts.clear();
  text_bytes = 0;
  reason = "missing_stop";
}

void Observer::invalid_event() {
  if (active) _fail("invalid_event");
}

void Observer::observe(const Json& event) {
  if (failed) return;
  const Json* type = member(event, "type");
  bool has_session_key = member(event, "sessionID") != nullptr;
  if (!type || !type->is_string()) {
    if (!active && !has_session_key) return;
    active = true;
    invalid_event();
    return;
  }
  const std::string kind = type->get<std::string>();
  if (!known_event(kind)) return;
  if (!active && !has_session_key && kind != "step_start" && kind != "step_finish") return;
  active = true;

  const Json* sid_value = member(event, "sessionID");
  if (!is_id(sid_value)) return _fail("invalid_session");
  const std::string sid = sid_value->get<std::string>();
  if (session_id && *session_id != sid) return _fail("mixed_session");
  session_id = sid;
  if (kind == "error") return _fail("native_error");

  const Json* part = member(event, "part");
  if (!part || !part->is_object()) return _fail("invalid_part");
  const Json* part_session = member(*part, "sessionID");
  if (part_session && !(part_session->is_string() && part_session->get_ref<const std::string&>() == sid)) {
    return _fail("mixed_session");
  }
  const Json* part_id_value = member(*part, "id");
  if (!is_id(part_id_value)) return _fail("invalid_part");
  const std::string part_id = part_id_value->get<std::string>();
  const Json* part_type = member(*part, "type");
  if (!(part_type && part_type->is_string() && part_type->get_ref<const std::string&>() == *part_type_of(kind))) {
    return _fail("invalid_part_type");
  }
  const Json* message_value = member(*part, "messageID");
  bool has_message = message_value && !message_value->is_null();
  if (has_message && !is_id(message_value)) return _fail("invalid_message");
  std::optional<std::string> message = has_message ? std::optional(message_value->get<std::string>()) : std::nullopt;
  if (identity_mode && *identity_mode != has_message) return _fail("missing_message");
  identity_mode = has_message;

  const std::pair<long long, std::string> here{epoch, kind};
  if (kind == "step_start") {
    if (start_id == part_id && message == message_id) return;
    _next(message);
    start_id = part_id;
  } else if (finish) {
    auto owner = owners.find(part_id);
    bool same_finish = kind == "step_finish" && owner != owners.end() && owner->second == here;
    if (!same_finish) _next(message);
  } else {
    if (message_id && message && *message_id != *message) return _fail("mixed_message");
    if (!message_id) message_id = message;
  }
  if (message && message != message_id) return _fail("mixed_message");
  const std::pair<long long, std::string> now_here{epoch, kind};
  auto owner = owners.find(part_id);
  if (owner != owners.end() && owner->second != now_here) return _fail("stale_part");
  owners[part_id] = now_here;
  if (owners.size() > _MAX_PARTS) return _fail("part_limit");

  if (kind == "tool_use") {
    const Json* state = member(*part, "state");
    const Json* status = state && state->is_object() ? member(*state, "status") : nullptr;
    bool completed = status && status->is_string() && status->get_ref<const std::string&>() == "completed";
    bool errored = status && status->is_string() && status->get_ref<const std::string&>() == "error";
    const Json* input = state && state->is_object() ? member(*state, "input") : nullptr;
    const Json* outcome = state && state->is_object() ? member(*state, completed ? "output" : "error") : nullptr;
    bool finished = (completed || errored) && nonempty_text(member(*part, "tool")) &&
                    nonempty_text(member(*part, "callID")) && input && input->is_object() && outcome &&
                    outcome->is_string();
    if (!finished) return _fail("unfinished_tool");
    // Text written before a tool call is never part of the reply.
    texts.clear();
    text_bytes = 0;
  } else if (kind == "text") {
    const Json* raw = member(*part, "text");
    if (!raw || !raw->is_string()) return _fail("invalid_text");
    std::string trimmed = agent::stream_util::strip(raw->get_ref<const std::string&>());
    if (!platform::utf8::is_valid(trimmed)) return _fail("invalid_text");
    long long size = static_cast<long long>(trimmed.size());
    auto stored = std::find_if(texts.begin(), texts.end(), [&](const auto& entry) { return entry.first == part_id; });
    long long previous = stored == texts.end() ? 0 : static_cast<long long>(stored->second.size());
    if (text_bytes - previous + size > _MAX_TEXT_BYTES) return _fail("text_limit");
    if (stored == texts.end()) {
      texts.emplace_back(part_id, std::move(trimmed));
    } else {
      stored->second = std::move(trimmed);
    }
    text_bytes = text_bytes - previous + size;
  } else if (kind == "step_finish") {
    const Json* why = member(*part, "reason");
    finish = why && why->is_string() ? why->get<std::string>() : std::string("unknown");
    reason = *finish == "stop" ? "accepted" : "native_limit_or_unfinished";
  }
}

Json Observer::result() const {
  std::string reply;
  for (const auto& [id, text] : texts) {
    if (text.empty()) continue;
    if (!reply.empty()) reply += "\n\n";
    reply += text;
  }
  bool ok = !failed && finish == "stop" && !reply.empty();
  Json event = Json::object();
  event["type"] = "opencode.completed";
  event["sessionID"] = session_id ? Json(*session_id) : Json(nullptr);
  event["vardeko_reply"] = ok ? reply : "";
  event["vardeko_ok"] = ok;
  event["vardeko_opencode_checked"] = true;
  event["vardeko_opencode_incomplete"] = !ok && !failed;
  event["vardeko_completion_reason"] = ok ? std::string("accepted") : reason;
  return event;
}

}  // namespace vardeko::opencode_completion
