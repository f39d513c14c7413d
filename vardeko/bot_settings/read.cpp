#include "vardeko/bot_settings/read.hpp"

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "vardeko/access/records.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/bot_settings/resolve.hpp"
#include "vardeko/bot_settings/store.hpp"
#include "vardeko/bot_settings/values.hpp"
#include "vardeko/bot_settings/activation.hpp"

namespace vardeko::bot_settings {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t TARGET_DIGITS = 24;

void _check_profile(std::string_view profile) {
  if (!access::validate_slug(profile).ok) throw SettingsError("invalid_request", "Select a valid bot profile.");
}

Json _descriptor(const std::string& key, std::string_view scope, Json require) {
  Json descriptor = Json::object();
  descriptor["key"] = key;
  descriptor["scope"] = std::string(scope);
  descriptor["require"] = std::move(require);
  descriptor["label"] = key;
  return descriptor;
}

// The record's layer, or an empty map when there is no record or the layer
// is missing, empty or not a map.
Json _layer_copy(const std::optional<Json>& record, std::string_view name) {
  if (!record || !record->is_object()) return Json::object();
  auto found = record->find(name);
  return found != record->end() && found->is_object() ? *found : Json::object();
}

// The stored revision of a record, else the source fingerprint.
Json _revision(std::string_view profile, const std::optional<Json>& record) {
  if (record) {
    auto found = record->find("revision");
    return found != record->end() ? *found : Json();
  }
  return _fingerprint(profile);
}

}  // namespace

nlohmann::ordered_json describe() {
  Json descriptors = Json::array();
  for (const auto& key : preference_keys()) {
    descriptors.push_back(_descriptor(key, "preference", key == "ack.mode" ? Json("off-only") : Json(true)));
  }
  for (const auto& key : bot_keys()) descriptors.push_back(_descriptor(key, "bot", false));
  return descriptors;
}

nlohmann::ordered_json capability(std::string_view profile) {
  _check_profile(profile);
  std::optional<Json> observation = read_observation();
  const bool running = _daemon_running();

  std::string store = "absent";
  bool readable = true;
  bool writable = false;
  std::optional<Json> record;
  try {
    record = _load_store(profile);
    if (record) store = "active";
    writable = observation && (!running || _recorded_by_lock_holder(*observation));
  } catch (const SettingsError&) {
    record.reset();
    store = "invalid";
    readable = false;
    writable = false;
  }

  std::optional<long long> bot_id;
  try {
    bot_id = _verified_bot_id(profile);
  } catch (const SettingsError&) {
    writable = false;
  }
  if (bot_id && record) {
    auto stored = record->find("bot_id");
    if (stored == record->end() || !stored->is_number_integer() || stored->get<long long>() != *bot_id) {
      throw SettingsError("target_changed", "This profile is no longer the same bot.");
    }
  }

  Json keys = Json::array();
  for (const auto& descriptor : describe()) keys.push_back(descriptor["key"]);
  std::string subject = std::string(profile) + ":" + (bot_id ? std::to_string(*bot_id) : std::string("None"));

  Json answer = Json::object();
  answer["contract"] = std::string(CONTRACT_ID);
  answer["contract_version"] = CONTRACT_VERSION;
  answer["store"] = store;
  answer["supported"] = true;
  answer["readable"] = readable;
  answer["writable"] = writable;
  answer["ready"] = observation.has_value() && readable;
  answer["target"] = platform::crypto::sha256_hex(subject).substr(0, TARGET_DIGITS);
  answer["keys"] = std::move(keys);
  answer["revision"] = _revision(profile, record);
  return answer;
}

nlohmann::ordered_json get_settings(std::string_view profile, const std::optional<std::string>& user_id) {
  _check_profile(profile);
  std::optional<Json> record = _load_store(profile);
  Json revision = _revision(profile, record);

  Json values = nullptr;
  if (user_id) {
    values = Json::array();
    const Json* stored = record ? &*record : nullptr;
    for (const auto& key : preference_keys()) {
      auto [value, source] = _resolve(stored, *user_id, key, profile);
      auto label = SOURCE_LABELS().find(source);
      Json row = Json::object();
      row["key"] = key;
      row["value"] = std::move(value);
      row["source"] = source;
      row["label"] = label != SOURCE_LABELS().end() ? label->second : source;
      values.push_back(std::move(row));
    }
  }

  Json answer = Json::object();
  answer["revision"] = std::move(revision);
  answer["activated"] = record.has_value();
  answer["defaults"] = _layer_copy(record, "defaults");
  answer["required"] = _layer_copy(record, "required");
  answer["bot"] = _layer_copy(record, "bot");
  answer["descriptors"] = describe();
  answer["values"] = std::move(values);
  answer["user_id"] = user_id ? Json(*user_id) : Json(nullptr);
  return answer;
}

}  // namespace vardeko::bot_settings
