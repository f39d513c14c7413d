#include "vardeko/agent/stream_results.hpp"

#include <nlohmann/json.hpp>

#include "vardeko/agent/stream_util.hpp"
#include "vardeko/ctxprobe.hpp"
#include "vardeko/orv_completion.hpp"

namespace vardeko::agent {

using namespace stream_util;

namespace {

// The text of a field, trimmed; "" when it is empty or not text.
std::string trimmed(const Event& event, std::string_view key) {
  const Json* value = get(event, key);
  if (is_empty(value) || !is_text(value)) return "";
  return strip(value->get_ref<const std::string&>());
}

// The field's text as the event gives it (an empty text stays empty); none
// when it is missing or not text.
std::optional<std::string> id_field(const Event& event, std::string_view key) { return as_text(get(event, key)); }

// The first non-empty text among the orv session keys, else none.
std::optional<std::string> _orv_persisted_session_id(const Event& event) {
  for (const char* key : {"vardeko_orv_active_session_id", "activeSessionId", "sessionId"}) {
    const Json* value = get(event, key);
    if (is_text(value) && !value->get_ref<const std::string&>().empty()) return value->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

ParseResult _parse_result(const Event& event, std::string_view harness) {
  const Json* type = get(event, "type");
  if (harness == "grok") {
    return {trimmed(event, "vardeko_reply"), id_field(event, "sessionId"), text_is(type, "end")};
  }
  if (harness == "orv") {
    const Json* reply = has(event, "vardeko_reply") ? get(event, "vardeko_reply") : get(event, "reply");
    std::string text = is_text(reply) ? strip(reply->get_ref<const std::string&>()) : "";
    return {text, _orv_persisted_session_id(event), orv_completion::terminal_ok(event)};
  }
  if (harness == "codex") {
    return {trimmed(event, "vardeko_reply"), id_field(event, "thread_id"), text_is(type, "turn.completed")};
  }
  if (harness == "opencode") {
    bool ok = text_is(type, "opencode.completed") && is_given(get(event, "vardeko_ok"));
    return {trimmed(event, "vardeko_reply"), id_field(event, "sessionID"), ok};
  }
  bool ok = is_empty(get(event, "is_error")) && text_is(get(event, "subtype"), "success");
  return {trimmed(event, "result"), id_field(event, "session_id"), ok};
}

std::optional<Usage> usage_from_event(const Event* event, std::string_view harness) {
  if (!event || !event->is_object()) return std::nullopt;
  static const Json no_usage = Json::object();
  const Json* usage_value = get(*event, "usage");
  const Json& usage = is_mapping(usage_value) ? *usage_value : no_usage;
  bool claude = harness == "claude";

  std::optional<long long> used;
  bool have_used = false;
  if (claude) {
    used = ctxprobe::claude_occupancy(usage);
    have_used = used.has_value();
  }
  if (!have_used) {
    const Json* total = get(usage, "total_tokens");
    used = as_integer(is_given(total) ? total : get(*event, "contextTokensUsed"));
  }
  const Json* window_value = get(*event, "contextWindowTokens");
  if (is_empty(window_value)) window_value = get(usage, "context_window");
  std::optional<long long> window = as_integer(window_value);
  const Json* model_value = get(*event, "model");
  if (is_empty(model_value)) model_value = get(*event, "primaryModelId");
  std::optional<std::string> model = as_text(model_value);

  if (claude) {
    if (!window) window = ctxprobe::claude_window_for_model(model);
    if (!ctxprobe::occupancy_fits_window(used, window)) used.reset();
  }
  Usage record;
  record.used = used;
  record.window = window;
  if (model && !model->empty()) record.model = model;
  record.turns = as_integer(get(*event, "num_turns"));
  if (record.empty()) return std::nullopt;
  return record;
}

bool _resume_swallowed(const Outcome& outcome, std::optional<std::string_view> session_id,
                       std::string_view harness) {
  if (harness == "codex") return false;
  if (!session_id || session_id->empty()) return false;
  if (outcome.timed_out) return false;
  if (outcome.returncode && *outcome.returncode != 0) return false;
  if (!outcome.result_event) return false;
  ParseResult parsed = _parse_result(*outcome.result_event, harness);
  if (!parsed.ok || !parsed.reply.empty()) return false;
  return outcome.relayed.empty() && !outcome.saw_tools;
}

}  // namespace vardeko::agent
