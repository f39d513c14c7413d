#include "vardeko/agent/driver_helpers.hpp"

#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

#include "platform/unicode.hpp"
#include "vardeko/agent/constants.hpp"
#include "vardeko/agent/log.hpp"

namespace vardeko::agent {

namespace {

using Json = nlohmann::ordered_json;

const Json* member(const Json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The first of `keys` in `object` whose value the filter accepts.
std::optional<std::string> first_accepted(const Json& object, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    if (auto value = _recovery_log_value(member(object, key))) return value;
  }
  return std::nullopt;
}

std::optional<std::string> text_value(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  Json value = *text;
  return _recovery_log_value(&value);
}

}  // namespace

void _terminate(procs::Process& proc) {
  try {
    procs::stop_group(proc, TURN_STOP_GRACE_S);
  } catch (const std::exception& error) {
    _log(std::string("failed to terminate agent process: ") + error.what());
  }
}

std::string _format_elapsed(double seconds) {
  double rounded = std::nearbyint(seconds);  // the default rounding mode takes halves to even
  long long total = rounded < 0 ? 0 : static_cast<long long>(rounded);
  if (total < 60) return std::to_string(total) + "s";
  long long minutes = total / 60, secs = total % 60;
  if (minutes < 60) {
    return secs == 0 ? std::to_string(minutes) + "m" : std::to_string(minutes) + "m " + std::to_string(secs) + "s";
  }
  long long hours = minutes / 60, mins = minutes % 60;
  return mins == 0 ? std::to_string(hours) + "h" : std::to_string(hours) + "h " + std::to_string(mins) + "m";
}

std::optional<std::string> _recovery_log_value(const Json* value) {
  if (!value || value->is_null() || value->is_boolean()) return std::nullopt;
  if (value->is_number_integer()) {
    if (value->is_number_unsigned()) {
      auto n = value->get<unsigned long long>();
      return n <= 1000000 ? std::optional(std::to_string(n)) : std::nullopt;
    }
    auto n = value->get<long long>();
    return n >= 0 && n <= 1000000 ? std::optional(std::to_string(n)) : std::nullopt;
  }
  if (!value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  if (!RECOVERY_TOKEN().full_match(text)) return std::nullopt;
  if (text.front() == '.' || text.find("..") != std::string::npos) return std::nullopt;
  std::string folded = platform::unicode::casefold(text);
  for (const auto& marker : RECOVERY_SECRET_MARKERS()) {
    if (folded.find(marker) != std::string::npos) return std::nullopt;
  }
  return text;
}

std::vector<std::string> _recovery_log_fields(const Json& event) {
  std::vector<std::string> fields;
  std::optional<std::string> cause = first_accepted(event, {"lastCause", "cause"});
  const Json* type = member(event, "type");
  if (!cause && type && type->is_string() && type->get_ref<const std::string&>() == "turn.error") {
    cause = _recovery_log_value(member(event, "code"));
  }
  if (cause) fields.push_back("cause=" + *cause);
  if (auto model = first_accepted(event, {"decisionModel", "decision_model"})) fields.push_back("decision_model=" + *model);
  const Json* limits = member(event, "limits");
  for (const auto& [label, keys] : RECOVERY_LIMIT_FIELDS()) {
    std::optional<std::string> found = first_accepted(event, keys);
    if (!found && limits && limits->is_object()) {
      for (const auto& [nested_label, nested_keys] : RECOVERY_NESTED_LIMITS()) {
        if (nested_label == label) found = first_accepted(*limits, nested_keys);
      }
    }
    if (found) fields.push_back(label + "=" + *found);
  }
  const Json* segment = member(event, "segment");
  if (!(segment && segment->is_object())) {
    if (auto value = _recovery_log_value(segment)) fields.push_back("segment=" + *value);
  }
  return fields;
}

void _orv_recovery_log(std::string_view owner, const Json* event, const RecoveryLogOptions& options) {
  if (owner != "ORV-owned" && owner != "Vardeko compatibility shim") return;
  std::string line = "orv recovery owner=\"" + std::string(owner) + "\"";
  bool event_map = event && event->is_object();
  std::optional<std::string> toolset = text_value(options.toolset);
  if (!(toolset && RECOVERY_TOOLSETS().count(*toolset)) && event_map) {
    toolset = _recovery_log_value(member(*event, "toolset"));
  }
  if (toolset && RECOVERY_TOOLSETS().count(*toolset)) line += " toolset=" + *toolset;
  if (options.attempt && *options.attempt > 0) line += " attempt=" + std::to_string(*options.attempt);
  if (auto session = text_value(options.session_id)) line += " session=" + *session;
  if (event_map) {
    for (const auto& field : _recovery_log_fields(*event)) line += " " + field;
  }
  _log(line);
}

}  // namespace vardeko::agent
