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

}  // namespace vardeko::orv_recovery
