#include "vardeko/agent/sessions.hpp"

#include "vardeko/orv_routes/replies.hpp"

#include <nlohmann/json.hpp>

#include "vardeko/agent/framing.hpp"

namespace vardeko::agent {
namespace {

using Json = nlohmann::ordered_json;

// Null, false, zero and empty texts and collections count as absent.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<long long>() != 0;
  if (value.is_number_unsigned()) return value.get<unsigned long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::optional<std::string> non_empty_text(const Json& event, const char* key) {
  auto it = event.find(key);
  if (it != event.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> non_blank_trimmed(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (_is_blank(text)) return std::nullopt;
  return _strip(text);
}

}  // namespace

std::optional<std::string> _landed_session_id(const Outcome& outcome, const std::optional<std::string>& session_id) {
  if (!outcome.result_event || !outcome.result_event->is_object()) return session_id;
  const Json& event = *outcome.result_event;
  for (const char* key : {"session_id", "thread_id", "sessionID", "sessionId"}) {
    auto it = event.find(key);
    if (it != event.end() && truthy(*it)) return as_text(*it);
  }
  return session_id;
}

std::optional<std::string> _orv_persisted_session_id(const Json* event, const std::optional<std::string>& fallback) {
  if (event == nullptr || !event->is_object()) return fallback;
  for (const char* key : {"vardeko_orv_active_session_id", "activeSessionId", "sessionId"}) {
    if (auto id = non_empty_text(*event, key)) return id;
  }
  return fallback;
}

std::optional<std::string> _orv_protocol_session_id(const Json* event, const std::optional<std::string>& fallback) {
  if (event == nullptr || !event->is_object()) return fallback;
  auto stamped = non_empty_text(*event, "vardeko_orv_active_session_id");
  auto pivot_it = event->find("vardeko_orv_pivot_only");
  bool pivot = pivot_it != event->end() && pivot_it->is_boolean() && pivot_it->get<bool>();
  auto harness_it = event->find("vardeko_harness");
  bool accepted = pivot || event->contains("vardeko_orv_recovery_advertised") ||
                  (harness_it != event->end() && harness_it->is_string() && *harness_it == "orv");
  if (!accepted) return fallback;
  if (stamped) return stamped;
  if (pivot) return fallback;
  if (auto id = non_empty_text(*event, "sessionId")) return id;
  return fallback;
}

std::optional<std::string> _orv_exit_session_id(const Outcome* outcome, const std::optional<std::string>& session_id,
                                                std::string_view harness) {
  if (harness != "orv" || outcome == nullptr) return session_id;
  const Json* event = outcome->result_event.get();
  if (outcome->timed_out == "orv_protocol") return _orv_protocol_session_id(event, session_id);
  return _orv_persisted_session_id(event, session_id);
}

std::string _orv_supplied_terminal_text(const Json& event) {
  if (!event.is_object()) return "";
  auto error = event.find("error");
  if (error != event.end()) {
    if (auto text = non_blank_trimmed(*error)) return *text;
    if (error->is_object()) {
      auto message = error->find("message");
      if (message != error->end()) {
        if (auto text = non_blank_trimmed(*message)) return *text;
      }
    }
  }
  auto message = event.find("message");
  if (message != event.end()) {
    if (auto text = non_blank_trimmed(*message)) return *text;
  }
  return "";
}

std::string _compatibility_terminal_reply(const Json& event, const CompatibilityReplyOptions& options) {
  const std::string supplied = _orv_supplied_terminal_text(event);
  if (supplied.empty()) return options.fallback;
  if (!options.route_record) {
    std::string bounded = orv_routes::bound_orv_message(supplied);
    return bounded.empty() ? options.fallback : bounded;
  }
  std::optional<std::string> code;
  if (event.is_object()) {
    auto it = event.find("code");
    if (it != event.end() && it->is_string()) code = it->get<std::string>();
  }
  return orv_routes::error_reply(code, options.route_record,
                                 {.message = supplied,
                                  .sent_image = options.sent_image,
                                  .sent_file = options.sent_file,
                                  .images_disabled_flag = options.images_disabled_flag,
                                  .empty_transcript = options.empty_transcript});
}

}  // namespace vardeko::agent
