#include "vardeko/bot_settings/mutate.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <variant>

#include <nlohmann/json.hpp>

#include "vardeko/access/queries.hpp"
#include "vardeko/access/records.hpp"
#include "vardeko/access/rules.hpp"
#include "vardeko/access/store.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/bot_settings/operations.hpp"
#include "vardeko/bot_settings/outside.hpp"
#include "vardeko/bot_settings/resolve.hpp"
#include "vardeko/bot_settings/store.hpp"
#include "vardeko/bot_settings/values.hpp"
#include "vardeko/bot_settings/activation.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/nodes/nodes.hpp"

namespace vardeko::bot_settings {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view NOT_PART = "That setting is not part of this bot.";
constexpr std::string_view CANNOT_CHANGE = "You cannot change that setting.";
constexpr std::string_view NOT_BOT_CONTROL = "That setting is not a bot control.";
constexpr std::string_view IS_BOT_CONTROL = "That setting is a bot control.";
constexpr std::string_view INVALID_PROFILE = "Select a valid bot profile.";
constexpr std::string_view INVALID_CHANGE = "That change is not valid.";
constexpr std::string_view TARGET_CHANGED = "This profile is no longer the same bot.";
constexpr std::string_view ID_USED = "That operation id was already used.";
constexpr std::string_view TOO_MANY = "Too many recent settings changes. Try again later.";
constexpr std::string_view MAX_TIMEOUT_KEY = "timeout.max-seconds";
constexpr std::string_view START_NODE_KEY = "start.node";

constexpr std::array<std::string_view, 4> SCOPES{"default", "required", "bot", "personal"};
constexpr std::array<std::string_view, 2> OPERATIONS{"set", "unset"};

std::atomic<int> g_receipt_write_fault{0};

// Completes the receipts of a saved change.
void _write_receipts(std::string_view profile, const Json& record) {
  if (int error = g_receipt_write_fault.load()) throw OSError("cannot complete the receipt", error);
  _atomic_json(_path(profile), record);
}

long long _now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The text member `name` of a map, or none.
std::optional<std::string> _text(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

template <std::size_t N>
bool _one_of(const std::optional<std::string>& text, const std::array<std::string_view, N>& words) {
  return text && std::find(words.begin(), words.end(), *text) != words.end();
}

bool _is_bot_key(std::string_view key) {
  const auto& keys = bot_keys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A map member of `object`, or nullptr.
const Json* _map_member(const Json* object, std::string_view name) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto found = object->find(name);
  return found != object->end() && found->is_object() ? &*found : nullptr;
}

// Equal as JSON values: members compared by name, not by order (a request
// read back from the file has its members sorted).
bool _same(const Json& a, const Json& b) { return nlohmann::json(a) == nlohmann::json(b); }

// Seconds since the receipt was made. A receipt without a usable "at" (absent,
// not a number, or a number no clock gives, which could not even be
// converted safely) counts as made at 0.
long long _age(const Json& receipt, long long now) {
  constexpr double kLimit = 1e15;
  long long at = 0;
  if (receipt.is_object()) {
    auto found = receipt.find("at");
    if (found != receipt.end() && found->is_number()) {
      double value = found->get<double>();
      if (std::isfinite(value) && value > -kLimit && value < kLimit) at = static_cast<long long>(value);
    }
  }
  return now - at;
}

// The layer origin of a change for timeout_origins.
std::string _origin(std::string_view scope, const Actor& actor) {
  if (scope == "personal") return "personal:" + actor.user_id.value_or("");
  return std::string(scope);
}

// A path made absolute against the working folder and normalized lexically.
std::string _lexical(const std::string& path) {
  std::string normal = std::filesystem::absolute(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// Applies one screened change to `record`.
void _apply(Json& record, const Json& change, const Actor& actor) {
  auto scope = _text(change, "scope");
  auto op = _text(change, "op");
  if (!change.is_object() || !_one_of(scope, SCOPES) || !_one_of(op, OPERATIONS)) {
    throw SettingsError("invalid_request", std::string(INVALID_CHANGE));
  }
  auto key = _text(change, "key");
  if (!key) throw SettingsError("invalid_setting", std::string(NOT_PART));
  if (!actor.allows(*scope)) throw SettingsError("forbidden", std::string(CANNOT_CHANGE));
  std::optional<std::string_view> user_id;
  if (*scope == "personal" && actor.user_id) user_id = *actor.user_id;
  const std::string origin = _origin(*scope, actor);

  if (*op == "unset") {
    _layer(record, *scope, user_id).erase(*key);
    if (*key == MAX_TIMEOUT_KEY) {
      if (auto origins = record.find("timeout_origins"); origins != record.end() && origins->is_object()) {
        origins->erase(origin);
      }
    }
    return;
  }

  Json& layer = _layer(record, *scope, user_id);
  auto value_member = change.find("value");
  Json value = _normalize(*key, value_member != change.end() ? *value_member : Json(nullptr), *scope);
  if (*scope == "personal") {
    if (const Json* required = _map_member(&record, "required")) {
      auto held = required->find(*key);
      if (held != required->end() && *held != value) {
        throw SettingsError("forbidden", "The owner requires `" + _display(*held) + "`.");
      }
    }
  }
  layer[*key] = value;
  if (*key == MAX_TIMEOUT_KEY) {
    auto origins = record.find("timeout_origins");
    if (origins == record.end() || !origins->is_object()) record["timeout_origins"] = Json::object();
    record["timeout_origins"][origin] = Json{{"seconds", value}};
  }
}

}  // namespace

// --- Change permissions ------------------------------------------------------------

std::string _canonical_admin_key(const nlohmann::ordered_json& token) {
  std::optional<std::string> key;
  if (token.is_string()) key = catalog_key(token.get<std::string>());
  if (!key) throw SettingsError("invalid_setting", std::string(NOT_PART));
  return *key;
}

std::optional<std::string> _current_grant_role(std::string_view profile, std::optional<std::string_view> user_id) {
  if (!user_id || user_id->empty()) return std::nullopt;
  const std::string uid = access::_normalize_id(std::string(*user_id));
  const Json data = access::_load();
  if (auto invalid = data.find("_invalid"); invalid != data.end() && *invalid == true) return std::nullopt;
  if (access::_denied(data, uid, profile) || access::_paused(data, uid, profile)) return std::nullopt;
  const Json* user = _map_member(_map_member(&data, "users"), uid);
  if (user != nullptr) {
    if (auto enabled = user->find("enabled"); enabled != user->end() && *enabled == false) return std::nullopt;
  }
  if (const Json* grant = _map_member(_map_member(user, "profiles"), profile)) {
    if (_text(*grant, "role") == "owner") return "owner";
    return std::nullopt;
  }
  if (profile != config::DEFAULT_PROFILE) return std::nullopt;
  std::optional<long long> owner = _known_owner(profile);
  if (owner && std::to_string(*owner) == uid) return "owner";
  return std::nullopt;
}

void _require_current_owner(std::string_view profile, const Actor& actor) {
  if (actor.kind != "telegram-owner") return;
  std::optional<std::string_view> user_id;
  if (actor.user_id) user_id = *actor.user_id;
  if (_current_grant_role(profile, user_id) != "owner") throw SettingsError("forbidden", std::string(CANNOT_CHANGE));
}

// --- Mutation ---------------------------------------------------------------------

nlohmann::ordered_json _screen_change(const nlohmann::ordered_json& change, const Actor& actor) {
  if (!change.is_object()) return change;
  auto scope = _text(change, "scope");
  auto op = _text(change, "op");
  if (!_one_of(scope, SCOPES) || !_one_of(op, OPERATIONS)) return change;
  if (*op == "set") return change;
  auto key = _text(change, "key");
  if (!key) throw SettingsError("invalid_setting", std::string(NOT_PART));
  if (!actor.allows(*scope)) throw SettingsError("forbidden", std::string(CANNOT_CHANGE));
  std::optional<std::string> canonical = catalog_key(*key);
  if (!canonical) throw SettingsError("invalid_setting", std::string(NOT_PART));
  bool bot = _is_bot_key(*canonical);
  if (*scope == "bot" && !bot) throw SettingsError("invalid_setting", std::string(NOT_BOT_CONTROL));
  if (*scope != "bot" && bot) throw SettingsError("invalid_setting", std::string(IS_BOT_CONTROL));
  if (*canonical == *key) return change;
  Json screened = change;
  screened["key"] = *canonical;
  return screened;
}

void _refuse_unset_of_missing_layer(const nlohmann::ordered_json* record, const nlohmann::ordered_json& changes) {
  if (!changes.is_array()) return;
  for (const auto& change : changes) {
    if (!change.is_object() || _text(change, "op") != "unset") continue;
    auto scope = _text(change, "scope");
    if (!scope) continue;
    auto bucket = LAYER_BUCKET().find(*scope);
    if (bucket == LAYER_BUCKET().end()) continue;
    auto key = _text(change, "key");
    if (const Json* layer = _map_member(record, bucket->second); layer != nullptr && key && layer->contains(*key)) {
      continue;
    }
    const std::string key_text = key ? *key : "setting";
    if (*scope == "default" && key) {
      if (const Json* required = _map_member(record, "required"); required != nullptr && required->contains(*key)) {
        throw SettingsError("invalid_request", "`" + key_text + "` is required as `" + _display((*required)[*key]) +
                                                   "`. Use `/admin unrequire " + key_text + "`.");
      }
    }
    throw SettingsError("invalid_request", "`" + key_text + "` was not set.");
  }
}

std::optional<nlohmann::ordered_json> _receipt_for(const nlohmann::ordered_json& record, std::string_view idempotency,
                                                   const nlohmann::ordered_json& changes) {
  auto receipts = record.find("receipts");
  if (receipts == record.end() || !receipts->is_array()) return std::nullopt;
  for (const auto& receipt : *receipts) {
    if (_text(receipt, "key") != idempotency) continue;
    auto request = receipt.find("request");
    if (request == receipt.end() || !_same(*request, changes)) {
      throw SettingsError("invalid_request", std::string(ID_USED));
    }
    if (_age(receipt, _now_seconds()) > RECEIPT_TTL_SECONDS) return std::nullopt;
    auto result = receipt.find("result");
    if (result == receipt.end() || result->is_null()) return std::nullopt;
    return *result;
  }
  return std::nullopt;
}

void _prune_receipts(nlohmann::ordered_json& record) {
  const long long now = _now_seconds();
  Json kept = Json::array();
  if (auto receipts = record.find("receipts"); receipts != record.end() && receipts->is_array()) {
    for (const auto& receipt : *receipts) {
      if (_age(receipt, now) < RECEIPT_TTL_SECONDS) kept.push_back(receipt);
    }
  }
  record["receipts"] = std::move(kept);
}

void _bind_start_node_home(nlohmann::ordered_json& record, const nlohmann::ordered_json& changes) {
  if (!changes.is_array()) return;
  bool touched = std::any_of(changes.begin(), changes.end(), [](const Json& change) {
    return _text(change, "scope") == "bot" && _text(change, "key") == START_NODE_KEY;
  });
  if (!touched) return;
  const Json* bot = _map_member(&record, "bot");
  if (bot == nullptr || !bot->contains(START_NODE_KEY)) {
    record.erase("start_node_home");
    return;
  }
  std::optional<std::string> home = nodes::tarnix_home();
  if (home && !home->empty()) {
    record["start_node_home"] = *home;
  } else {
    record.erase("start_node_home");
  }
}

bool start_node_matches_home(std::string_view profile) {
  std::optional<Json> record;
  try {
    record = _load_store(profile);
  } catch (const SettingsError&) {
    return false;
  }
  if (!record) return true;
  auto stored = _text(*record, "start_node_home");
  if (!stored || stored->empty()) return true;
  std::optional<std::string> home = nodes::tarnix_home();
  if (!home) return true;
  return _lexical(*stored) == _lexical(*home);
}

nlohmann::ordered_json _mutate(std::string_view profile, const Actor& actor, const nlohmann::ordered_json& changes,
                               std::optional<std::string_view> idempotency) {
  _writes_allowed();
  if (!access::validate_slug(profile).ok) throw SettingsError("invalid_request", std::string(INVALID_PROFILE));
  const bool keyed = idempotency && !idempotency->empty();

  // Declared in this order so that the lock is let go before the guard.
  LookupsReady guard(profile, changes);
  StoreLock lock;

  _require_current_owner(profile, actor);

  if (!changes.is_array()) throw SettingsError("invalid_request", std::string(INVALID_CHANGE));
  Json request = Json::array();
  for (const auto& change : changes) request.push_back(_screen_change(change, actor));

  // Under the store lock this reads the file as saved, never a turn snapshot.
  std::optional<Json> loaded = _load_store(profile);
  if (loaded) {
    auto stored = loaded->find("bot_id");
    long long bot_id = _verified_bot_id(profile);
    if (stored == loaded->end() || !stored->is_number_integer() || stored->get<long long>() != bot_id) {
      throw SettingsError("target_changed", std::string(TARGET_CHANGED));
    }
    if (keyed) {
      if (auto earlier = _receipt_for(*loaded, *idempotency, request)) return *earlier;
    }
  }

  const Json* as_loaded = loaded ? &*loaded : nullptr;
  _refuse_unset_of_missing_layer(as_loaded, request);

  std::optional<Json> before_rows;
  if (_experience_sink() != nullptr) before_rows = _resolved_rows(profile, as_loaded);

  Json record = loaded ? std::move(*loaded) : _candidate(profile);
  loaded.reset();

  std::optional<std::string_view> actor_id;
  if (actor.user_id) actor_id = *actor.user_id;
  std::map<std::string, TimeoutPair> prior;
  for (const auto& user_id : _people_to_check(profile, record, actor_id)) {
    prior.emplace(user_id, _timeout_pair(record, user_id));
  }

  for (const auto& change : request) _apply(record, change, actor);

  _bind_start_node_home(record, request);
  std::vector<ExperienceChange> pending =
      _pending_experience(before_rows ? &*before_rows : nullptr, profile, record);
  _check_combinations(record, _people_to_check(profile, record, actor_id), &prior);

  _prune_receipts(record);
  if (keyed && record["receipts"].size() >= MAX_RECEIPTS) {
    throw SettingsError("invalid_request", std::string(TOO_MANY));
  }

  Json keys = Json::array();
  for (const auto& change : request) keys.push_back(change["key"]);
  Json result = Json::object();
  result["before"] = record.contains("revision") ? record["revision"] : Json();
  result["keys"] = std::move(keys);
  if (keyed) {
    Json receipt = Json::object();
    receipt["key"] = std::string(*idempotency);
    receipt["at"] = _now_seconds();
    receipt["request"] = request;
    receipt["result"] = result;
    receipt["actor"] = actor.kind;
    record["receipts"].push_back(std::move(receipt));
  }

  _save(profile, record);
  result["revision"] = record["revision"];

  if (keyed) {
    for (auto& receipt : record["receipts"]) {
      if (_text(receipt, "key") == *idempotency) receipt["result"] = result;
    }
    try {
      _write_receipts(profile, record);
    } catch (const std::exception&) {
      // The change is saved under its new revision; only the receipt's copy
      // of the result lacks that revision. Reporting the change as failed
      // would make the caller believe nothing happened.
    }
  }

  _publish_experience(pending);
  return result;
}

void assign_personal(std::string_view profile, const state::UserId& user_id, std::string_view key,
                     const nlohmann::ordered_json& value) {
  Actor actor{.kind = "telegram-member", .user_id = access::_id_text(user_id)};
  Json change = Json::object();
  change["scope"] = "personal";
  change["key"] = std::string(key);
  change["op"] = "set";
  change["value"] = value;
  _mutate(profile, actor, Json::array({change}));
}

void clear_personal(std::string_view profile, const state::UserId& user_id, std::string_view key) {
  Actor actor{.kind = "telegram-member", .user_id = access::_id_text(user_id)};
  Json change = Json::object();
  change["scope"] = "personal";
  change["key"] = std::string(key);
  change["op"] = "unset";
  _mutate(profile, actor, Json::array({change}));
}

ScopedReceiptWriteFault::ScopedReceiptWriteFault(int error_number)
    : previous_(g_receipt_write_fault.exchange(error_number)) {}

ScopedReceiptWriteFault::~ScopedReceiptWriteFault() { g_receipt_write_fault.store(previous_); }

}  // namespace vardeko::bot_settings
