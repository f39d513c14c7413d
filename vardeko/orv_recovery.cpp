#include "vardeko/orv_recovery.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace vardeko::orv_recovery {

namespace {

using Json = nlohmann::ordered_json;

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool present(const Json* value) { return value && !value->is_null(); }

bool text_is(const Json* value, std::string_view expected) {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

bool nonempty_text(const Json* value) {
  return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

}  // namespace

Capability capability(const Json& event) {
  const Json* raw = member(event, "logicalTurnRecovery");
  if (!present(raw)) {
    const Json* nested = member(event, "capabilities");
    raw = nested && nested->is_object() ? member(*nested, "logicalTurnRecovery") : nullptr;
  }
  Capability result;
  result.advertised = present(raw);
  if (raw && raw->is_object()) {
    const Json* version = member(*raw, "version");
    result.owned = text_is(member(*raw, "owner"), "orv") && version && version->is_number_integer() &&
                   (version->is_number_unsigned() || version->get<long long>() >= 1) &&
                   text_is(member(*raw, "mode"), "automatic");
  }
  return result;
}

std::optional<CompatibilityRequest> compatibility_request(const Json* event, const CompatibilityOptions& options) {
  if (!event || !event->is_object() || options.capability_advertised) return std::nullopt;
  const Json* recoverable = member(*event, "recoverable");
  if (!text_is(member(*event, "type"), "turn.error") || !text_is(member(*event, "code"), "needs_continuation") ||
      !(recoverable && recoverable->is_boolean() && recoverable->get<bool>()) ||
      !text_is(member(*event, "nextAction"), "resume")) {
    return std::nullopt;
  }
  const Json* unknown = member(*event, "unknownEffect");
  const Json* safe = member(*event, "recoverySafe");
  if ((unknown && unknown->is_boolean() && unknown->get<bool>()) || (safe && safe->is_boolean() && !safe->get<bool>())) {
    return std::nullopt;
  }
  const Json* effect = member(*event, "effectState");
  if (text_is(effect, "unknown") || text_is(effect, "started")) return std::nullopt;
  const Json* session = member(*event, "sessionId");
  const Json* active = member(*event, "activeSessionId");
  const Json* target = present(active) ? active : session;
  if (!nonempty_text(target) || !nonempty_text(session)) return std::nullopt;
  if (!options.started_session_id || options.started_session_id->empty() ||
      *options.started_session_id != session->get_ref<const std::string&>()) {
    return std::nullopt;
  }
  const std::string& target_id = target->get_ref<const std::string&>();
  if (options.abandoned_session_ids) {
    const auto& abandoned = *options.abandoned_session_ids;
    if (std::find(abandoned.begin(), abandoned.end(), target_id) != abandoned.end()) return std::nullopt;
  }
  return CompatibilityRequest{target_id};
}

long long deadline_ms(double remaining_seconds) {
  const long long total = static_cast<long long>(std::max(0.0, remaining_seconds) * 1000.0);
  const long long reserve = static_cast<long long>(CLEANUP_RESERVE_SECONDS * 1000.0);
  return std::min(total, std::max(FLOOR_DEADLINE_MS, total - reserve));
}

bool continuation_launch_allowed(double remaining_seconds) {
  if (remaining_seconds <= CLEANUP_RESERVE_SECONDS + static_cast<double>(FLOOR_DEADLINE_MS) / 1000.0) return false;
  return deadline_ms(remaining_seconds) > FLOOR_DEADLINE_MS;
}

bool continuous_capability(const Json& document) {
  if (!document.is_object()) return false;
  const Json* nested = member(document, "capabilities");
  const Json& caps = nested ? *nested : document;
  if (!caps.is_object()) return false;
  const Json* c = member(caps, "continuousOwnerTurns");
  if (!c || !c->is_object()) return false;
  auto integer_is = [](const Json* value, long long expected) {
    return value && value->is_number_integer() && value->get<long long>() == expected;
  };
  auto null_member = [&](const char* key) {
    const Json* value = member(*c, key);
    return value && value->is_null();
  };
  const Json* explicit_limits = member(*c, "explicitLimits");
  return text_is(member(*c, "owner"), "orv") && integer_is(member(*c, "version"), 1) &&
         text_is(member(*c, "mode"), "continuous") && integer_is(member(*c, "logicalTurnRecordVersion"), 2) &&
         null_member("defaultModelCallLimit") && null_member("defaultDeadlineMs") && explicit_limits &&
         explicit_limits->is_boolean() && explicit_limits->get<bool>();
}

bool is_needs_continuation(const Json* event) {
  return event && event->is_object() && text_is(member(*event, "type"), "turn.error") &&
         text_is(member(*event, "code"), "needs_continuation");
}

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string recovery_delivery_reply(const std::string& reply, bool resumable, bool previous_continues) {
  if (reply.empty() || resumable) return reply;
  const std::string_view closing = previous_continues ? PREVIOUS_CONTINUES : NOT_RESUMED;
  if (reply.find(THIS_CONTINUES) != std::string::npos || reply == EXHAUSTED_REPLY || reply == DEADLINE_REPLY) {
    return std::string(closing);
  }
  return replace_all(replace_all(reply, RESUME_OR_NEW, closing), RESUME_AFTER_REVIEW, closing);
}

}  // namespace vardeko::orv_recovery
