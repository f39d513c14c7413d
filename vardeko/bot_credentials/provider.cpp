// The client of the bot tokens in Tarnix Secrets: every operation asks the
// vault's status first and tests every field of every reply it uses before a
// caller sees it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/utf8.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"

namespace vardeko::bot_credentials {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t MAX_CONTEXT = 256;  // characters

[[noreturn]] void fail(std::string_view code) { throw CredentialError(code); }

// Whole milliseconds of a budget, never below 1.
long long timeout_ms(double seconds) {
  double ms = std::floor(seconds * 1000.0);
  return ms < 1 ? 1 : static_cast<long long>(ms);
}

Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double seconds_left(Clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// The integer PROTOCOL_VERSION as written: no boolean, no 1.0.
bool is_protocol_version(const json& value) {
  if (value.is_number_unsigned()) return value.get<unsigned long long>() == PROTOCOL_VERSION;
  if (value.is_number_integer()) return value.get<long long>() == PROTOCOL_VERSION;
  return false;
}

const json* member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_known_state(const json* state) {
  if (state == nullptr || !state->is_string()) return false;
  const auto& s = state->get_ref<const std::string&>();
  return s == "unlocked" || s == "locked" || s == "uninitialized";
}

// A context the bridge can record and compare: 1 to 256 characters, none of
// them a control character below the space, and nothing shaped like a bot
// token (masking leaves it unchanged).
bool is_valid_context(const json* context) {
  if (context == nullptr || !context->is_string()) return false;
  const auto& text = context->get_ref<const std::string&>();
  if (text.empty() || platform::utf8::length(text) > MAX_CONTEXT) return false;
  for (unsigned char c : text) {
    if (c < 32) return false;
  }
  return redact(text) == text;
}

bool is_capability(std::string_view name) {
  return std::find(CAPABILITIES.begin(), CAPABILITIES.end(), name) != CAPABILITIES.end() ||
         std::find(OPTIONAL_CAPABILITIES.begin(), OPTIONAL_CAPABILITIES.end(), name) != OPTIONAL_CAPABILITIES.end();
}

bool is_value_text(const json* value) {
  if (value == nullptr || !value->is_string()) return false;
  std::size_t size = value->get_ref<const std::string&>().size();
  return size >= 1 && size <= MAX_VALUE;
}

bool has_capability(const json& record, std::string_view name) {
  for (const auto& c : record["capabilities"]) {
    if (c.get_ref<const std::string&>() == name) return true;
  }
  return false;
}

const std::string& text_of(const json& record, const char* key) { return record[key].get_ref<const std::string&>(); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> _canonical_uuid(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place != (text[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (hex_value(digits[i]) < 0) return std::nullopt;
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    char c = digits[i];
    out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

json TarnixSecretsProvider::status(const StatusOptions& options) const {
  const double budget = _timeout_seconds(options.timeout);
  json request = json::object();
  request["protocol_version"] = PROTOCOL_VERSION;
  request["op"] = "status";
  request["timeout_ms"] = timeout_ms(budget);
  const json result = _transport(request, budget);

  const json* version = member(result, "protocol_version");
  const json* state = member(result, "state");
  if (version == nullptr || !is_protocol_version(*version) || !is_known_state(state)) fail("incompatible_runtime");
  const json* context = member(result, "context");
  const json* capabilities = member(result, "capabilities");
  if (!is_valid_context(context) || capabilities == nullptr || !capabilities->is_array()) {
    fail("incompatible_runtime");
  }
  std::set<std::string> known;
  for (const auto& name : *capabilities) {
    if (!name.is_string()) fail("incompatible_runtime");
    if (is_capability(name.get_ref<const std::string&>())) known.insert(name.get<std::string>());
  }
  if (state->get_ref<const std::string&>() == "unlocked") {
    for (std::string_view required : CAPABILITIES) {
      if (!known.count(std::string(required))) fail("incompatible_runtime");
    }
  }
  if (expected_context_ && *expected_context_ != context->get_ref<const std::string&>()) fail("permission_denied");

  json record = json::object();
  record["provider"] = std::string(PROVIDER);
  record["protocol_version"] = PROTOCOL_VERSION;
  record["state"] = *state;
  record["context"] = *context;
  record["capabilities"] = json::array();
  for (const auto& name : known) record["capabilities"].push_back(name);  // std::set: ascending
  return record;
}

json TarnixSecretsProvider::_value(std::string_view op, std::string_view credential_id, const json& reference,
                                   const std::optional<std::string>& value, const ValueOptions& options) const {
  const std::string name = validate_reference(credential_id, reference);
  const double budget = _timeout_seconds(options.timeout);
  const Clock::time_point deadline = deadline_after(budget);
  const json record = status({.timeout = budget});
  const std::string& context = text_of(record, "context");
  if (options.expected_context && *options.expected_context != context) fail("permission_denied");
  const std::string& state = text_of(record, "state");
  if (state != "unlocked") fail(state);
  const double remaining = seconds_left(deadline);
  if (remaining <= 0) fail("unavailable");

  json request = json::object();
  request["protocol_version"] = PROTOCOL_VERSION;
  request["op"] = std::string(op);
  request["name"] = name;
  request["timeout_ms"] = timeout_ms(remaining);
  request["expected_context"] = context;
  if (value) {
    // A value that is not UTF-8 is not text and could not be sent as JSON.
    if (value->empty() || value->size() > MAX_VALUE || !platform::utf8::is_valid(*value)) fail("invalid_request");
    request["value"] = *value;
  }
  return _transport(request, remaining);
}

std::string TarnixSecretsProvider::lookup(std::string_view credential_id, const json& reference,
                                          const ValueOptions& options) const {
  const json result = _value("lookup", credential_id, reference, std::nullopt, options);
  const json* found = member(result, "found");
  if (found != nullptr && found->is_boolean() && !found->get<bool>()) fail("missing");
  if (found == nullptr || !found->is_boolean()) fail("incompatible_runtime");
  const json* value = member(result, "value");
  if (!is_value_text(value)) fail("incompatible_runtime");
  return value->get<std::string>();
}

void TarnixSecretsProvider::create(std::string_view credential_id, const json& reference, std::string_view value,
                                   const ValueOptions& options) const {
  const json result = _value("create", credential_id, reference, std::string(value), options);
  const json* created = member(result, "created");
  if (created == nullptr || !created->is_boolean() || !created->get<bool>()) fail("incompatible_runtime");
}

bool TarnixSecretsProvider::discard(std::string_view credential_id, const json& reference,
                                    const ValueOptions& options) const {
  const json result = _value("discard", credential_id, reference, std::nullopt, options);
  const json* removed = member(result, "removed");
  if (removed == nullptr || !removed->is_boolean()) fail("incompatible_runtime");
  return removed->get<bool>();
}

json TarnixSecretsProvider::backup(std::string_view operation_id, const json& metadata,
                                   const std::optional<std::string>& expected_context,
                                   const BackupOptions& options) const {
  const std::optional<std::string> id = _canonical_uuid(operation_id);
  if (!id || !metadata.is_object()) fail("invalid_request");
  const double budget = _timeout_seconds(options.timeout);
  const Clock::time_point deadline = deadline_after(budget);
  const json record = status({.timeout = budget});
  const std::string& context = text_of(record, "context");
  // Always compared: a backup is only ever made for a vault the caller names.
  if (!expected_context || *expected_context != context) fail("permission_denied");
  const std::string& state = text_of(record, "state");
  if (state != "unlocked") fail(state);
  if (!has_capability(record, "backup")) fail("incompatible_runtime");
  const double remaining = seconds_left(deadline);
  if (remaining <= 0) fail("unavailable");

  json request = json::object();
  request["protocol_version"] = PROTOCOL_VERSION;
  request["op"] = "backup";
  request["operation_id"] = *id;
  request["metadata"] = metadata;
  request["expected_context"] = *expected_context;
  request["timeout_ms"] = timeout_ms(remaining);
  const json result = _transport(request, remaining);

  const json* backup_id = member(result, "backup_id");
  std::optional<std::string> canonical;
  if (backup_id != nullptr && backup_id->is_string()) canonical = _canonical_uuid(backup_id->get_ref<const std::string&>());
  if (!canonical) fail("incompatible_runtime");
  const json* encrypted = member(result, "encrypted");
  if (encrypted == nullptr || !encrypted->is_boolean() || !encrypted->get<bool>()) fail("incompatible_runtime");

  json out = json::object();
  out["encrypted"] = true;
  out["backup_id"] = *canonical;
  return out;
}

const TarnixSecretsProvider& _default() {
  static const TarnixSecretsProvider provider;
  return provider;
}

json status(const StatusOptions& options) { return _default().status(options); }

std::string lookup(std::string_view credential_id, const json& reference, const ValueOptions& options) {
  return _default().lookup(credential_id, reference, options);
}

void create(std::string_view credential_id, const json& reference, std::string_view value,
            const ValueOptions& options) {
  _default().create(credential_id, reference, value, options);
}

bool discard(std::string_view credential_id, const json& reference, const ValueOptions& options) {
  return _default().discard(credential_id, reference, options);
}

}  // namespace vardeko::bot_credentials
