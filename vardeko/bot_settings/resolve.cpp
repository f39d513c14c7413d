#include "vardeko/bot_settings/resolve.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/access/records.hpp"
#include "vardeko/access/rules.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/bot_settings/legacy.hpp"
#include "vardeko/bot_settings/outside.hpp"
#include "vardeko/bot_settings/store.hpp"
#include "vardeko/bot_settings/values.hpp"
#include "vardeko/cli_catalog.hpp"
#include "vardeko/config/efforts.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/state/core.hpp"

namespace vardeko::bot_settings {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view CHOOSE_MODEL = "Choose a model.";
constexpr std::string_view NO_LOCAL_NODE = "Choose a registered local node.";
constexpr std::string_view NODE_IS_PATH = "Choose a registered local node. A folder path is not a starting node.";
constexpr std::string_view IDLE_OVER_LIMIT = "Idle timeout cannot be longer than the turn limit.";
constexpr std::string_view EFFORT_NOT_OFFERED = "That effort is not available for this model.";
constexpr std::size_t MAX_MODEL_LENGTH = 200;
// The harnesses whose effort menu depends on the model, in the order tested.
constexpr std::array<std::string_view, 2> EFFORT_TESTED_HARNESSES{"grok", "codex"};

// The layer member `name` of the record when it is a map holding `key`.
const Json* _layer_value(const Json* layer_owner, std::string_view name, std::string_view key) {
  if (layer_owner == nullptr || !layer_owner->is_object()) return nullptr;
  auto layer = layer_owner->find(name);
  if (layer == layer_owner->end() || !layer->is_object()) return nullptr;
  auto found = layer->find(key);
  return found != layer->end() ? &*found : nullptr;
}

bool _is_bot_key(std::string_view key) {
  const auto& keys = bot_keys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// What a bot control is when neither the bot nor the older files set it.
// The relock controls never get here: their older reading always answers.
Json _bot_fallback(std::string_view key) {
  if (key == "daemon.restart-echo") return true;
  if (key == "voice.keep") return false;
  return nullptr;
}

Json _installation_defaults() {
  auto observation = read_observation();
  if (!observation) return Json::object();
  auto defaults = observation->find("defaults");
  return defaults != observation->end() && defaults->is_object() ? *defaults : Json::object();
}

// The stored text of the record's `bot_id` compared with the profile's bot.
void _require_same_bot(std::string_view profile, const Json& record) {
  auto stored = record.find("bot_id");
  long long bot_id = _verified_bot_id(profile);
  if (stored == record.end() || !stored->is_number_integer() || stored->get<long long>() != bot_id) {
    throw SettingsError("target_changed", "This profile is no longer the same bot.");
  }
}

// The key of `found` naming a local node: `text` exactly, else the one local
// node whose name folds alike.
std::optional<std::string> _matching_local_node(const nodes::NodeMap& found, const std::string& text) {
  auto local = [&](const std::string& key) { return nodes::is_eligible_local(nodes::node_entry(found, key)); };
  if (nodes::node_entry(found, text) != nullptr && local(text)) return text;
  std::string folded = platform::unicode::casefold(text);
  std::optional<std::string> match;
  int matches = 0;
  for (const auto& entry : found) {
    if (platform::unicode::casefold(entry.first) == folded && local(entry.first)) {
      match = entry.first;
      ++matches;
    }
  }
  return matches == 1 ? match : std::nullopt;
}

// A user id of decimal digits as the number it spells (access grants key
// Telegram users by number); any other id, or one too long for a number, as
// the text itself.
state::UserId _user_id_value(std::string_view user_id) {
  bool digits = !user_id.empty() && std::all_of(user_id.begin(), user_id.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return std::string(user_id);
  long long number = 0;
  auto [end, error] = std::from_chars(user_id.data(), user_id.data() + user_id.size(), number);
  if (error != std::errc() || end != user_id.data() + user_id.size()) return std::string(user_id);
  return number;
}

}  // namespace

Resolved _resolve(const nlohmann::ordered_json* record, std::optional<std::string_view> user_id, std::string_view key,
                  std::optional<std::string_view> profile) {
  Json installation = _installation_defaults();
  if (_is_bot_key(key)) {
    if (const Json* value = _layer_value(record, "bot", key)) return {*value, "bot"};
    if (auto older = _legacy_fallback(profile, key)) return *older;
    return {_bot_fallback(key), "product"};
  }
  if (const Json* value = _layer_value(record, "required", key)) return {*value, "required"};
  if (user_id && !user_id->empty()) {
    if (const Json* users = _layer_value(record, "users", *user_id)) {
      if (users->is_object()) {
        if (auto found = users->find(key); found != users->end()) return {*found, "personal"};
      }
    }
  }
  if (const Json* value = _layer_value(record, "defaults", key)) return {*value, "default"};
  if (auto seconds = _install_wide_timeout(key)) return {*seconds, "installation"};
  if (auto harness = _install_wide_harness(key)) return {*harness, "installation"};
  if (auto older = _legacy_fallback(profile, key)) return *older;
  if (auto found = installation.find(key); found != installation.end() && !OBSERVATION_IGNORED().contains(key)) {
    return {*found, "installation"};
  }
  const Json& product = PRODUCT_DEFAULTS();
  auto found = product.find(key);
  return {found != product.end() ? *found : Json(nullptr), "product"};
}

std::optional<Resolved> effective(std::string_view profile, std::string_view user_id, std::string_view key) {
  auto record = _load_store(profile);
  if (!record) return std::nullopt;
  _require_same_bot(profile, *record);
  return _resolve(&*record, user_id, key, profile);
}

std::optional<Resolved> effective(std::string_view profile, long long user_id, std::string_view key) {
  return effective(profile, std::to_string(user_id), key);
}

std::string max_timeout_origin(std::string_view profile, std::string_view user_id) {
  auto record = _load_store(profile);
  if (!record) return "legacy_unknown";
  _require_same_bot(profile, *record);
  auto [seconds, source] = _resolve(&*record, user_id, "timeout.max-seconds", profile);
  if (source == "product") return "default";
  if (source == "required" || source == "default" || source == "personal") {
    std::string origin = source == "personal" ? "personal:" + std::string(user_id) : source;
    const Json* entry = _layer_value(&*record, "timeout_origins", origin);
    if (entry == nullptr || !entry->is_object()) return "legacy_unknown";
    auto stored = entry->find("seconds");
    if (stored == entry->end() || *stored != seconds) return "legacy_unknown";
    return source == "personal" ? "owner" : "host";
  }
  // An older installation file is in force: nobody can say who wrote it.
  if (_install_wide_timeout("timeout.max-seconds")) return "legacy_unknown";
  auto observation = read_observation();
  if (observation) {
    auto origin = observation->find("timeout_max_origin");
    if (origin != observation->end() && (*origin == "default" || *origin == "environment")) {
      return origin->get<std::string>();
    }
  }
  return "legacy_unknown";
}

std::string max_timeout_origin(std::string_view profile, long long user_id) {
  return max_timeout_origin(profile, std::to_string(user_id));
}

// The catalog model whose effort menu applies to the user's model of the
// harness, or none when no catalog model can be named.
std::optional<std::string> _menu_model(const nlohmann::ordered_json& record, std::string_view user_id, std::string_view harness) {
  Json value = _resolve(&record, user_id, std::string(harness) + ".model").first;
  bool empty = value.is_null() || value == false || (value.is_number() && value == 0) || value == "";
  std::string text = empty ? "" : _strip(_text_form(value));
  if (text.empty() || text == config::MODEL_AUTO) return cli_catalog::unconfigured_model(harness);
  if (!cli_catalog::resolve_model_token(harness, text)) return std::nullopt;
  return cli_catalog::effort_subject(harness, text);
}

// Whether the effort the owner fixed for the harness (required or bot
// default) is off the menu of the model the user would run.
bool _effort_conflicts(const nlohmann::ordered_json& record, std::string_view user_id, std::string_view harness) {
  auto [value, source] = _resolve(&record, user_id, std::string(harness) + ".effort");
  if (source != "required" && source != "default") return false;
  if (!value.is_string()) return false;
  std::string effort = _strip(value.get<std::string>());
  if (effort.empty() || effort == config::EFFORT_AUTO) return false;
  auto model = _menu_model(record, user_id, harness);
  if (!model) return false;
  auto menu = config::valid_efforts_for_harness(harness, *model);
  return std::find(menu.begin(), menu.end(), effort) == menu.end();
}

std::string _as_mode(const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "on" : "off";
  return platform::unicode::lower(_strip(_text_form(value)));
}

std::string _setting_harness(std::string_view key) { return std::string(key.substr(0, key.find('.'))); }

std::string _canonical_effort(std::string_view key, const nlohmann::ordered_json& value) {
  std::string token = config::resolve_effort_token(_text_form(value));
  if (token == config::EFFORT_AUTO) return token;
  std::vector<std::string> allowed = config::valid_efforts_for_harness(_setting_harness(key));
  if (std::find(allowed.begin(), allowed.end(), token) != allowed.end()) return token;
  std::string message = "Choose one of: ";
  for (const auto& effort : allowed) message += effort + ", ";
  message += std::string(config::EFFORT_AUTO) + ".";
  throw SettingsError("invalid_value", message);
}

std::string _catalog_model(std::string_view key, const nlohmann::ordered_json& value) {
  std::string text = _strip(_text_form(value));
  bool control = std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32; });
  if (text.empty() || platform::utf8::length(text) > MAX_MODEL_LENGTH || control) {
    throw SettingsError("invalid_value", std::string(CHOOSE_MODEL));
  }
  std::string lowered = platform::unicode::lower(text);
  if (lowered == config::MODEL_AUTO) return lowered;
  if (config::is_valid_model_for_harness(_setting_harness(key), lowered)) return lowered;
  throw SettingsError("invalid_value", std::string(CHOOSE_MODEL));
}

bool _is_node_path(std::string_view text) {
  if (text == "." || text == "..") return true;
  if (!text.empty() && (text.front() == '~' || text.front() == '/' || text.front() == '\\')) return true;
  return text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos;
}

std::string _normalize_start_node(const nlohmann::ordered_json& value) {
  std::string text = _strip(_text_form(value));
  if (_is_node_path(text)) throw SettingsError("invalid_value", std::string(NODE_IS_PATH));
  if (text.empty() || !access::validate_node_name(text).ok) {
    throw SettingsError("invalid_value", std::string(NO_LOCAL_NODE));
  }
  std::shared_ptr<const nodes::NodeMap> found = _start_node_registry();
  auto name = _matching_local_node(*found, text);
  if (!name) throw SettingsError("invalid_value", std::string(NO_LOCAL_NODE));
  return *name;
}

bool _start_node_visible(std::string_view profile, std::string_view user_id, std::string_view role,
                         const nlohmann::ordered_json& value) {
  if (role == "owner" || !value.is_string() || value.get_ref<const std::string&>().empty()) return true;
  access::AuthContext context;
  context.user_id = _user_id_value(user_id);
  context.profile = std::string(profile);
  context.role = std::string(role);
  context.principal = state::Principal{.user_id = context.user_id, .profile = std::string(profile)};
  return access::node_allowed(context, value.get_ref<const std::string&>());
}

std::vector<std::string> _affected_user_ids(std::string_view profile, const nlohmann::ordered_json& record) {
  std::set<std::string> ids;
  if (record.is_object()) {
    if (auto users = record.find("users"); users != record.end() && users->is_object()) {
      for (const auto& entry : users->items()) ids.insert(entry.key());
    }
  }
  for (const auto& grant : _grants(profile)) {
    if (!grant.is_object()) continue;
    auto id = grant.find("user_id");
    if (id == grant.end() || id->is_null()) continue;
    ids.insert(_text_form(*id));
  }
  // std::set orders the ids by their bytes, which for UTF-8 text is the
  // code-point order.
  return {ids.begin(), ids.end()};
}

std::vector<std::string> _people_to_check(std::string_view profile, const nlohmann::ordered_json& record,
                                          std::optional<std::string_view> user_id) {
  std::vector<std::string> people = _affected_user_ids(profile, record);
  if (user_id && !user_id->empty() && std::find(people.begin(), people.end(), *user_id) == people.end()) {
    people.emplace_back(*user_id);
  }
  return people;
}

TimeoutPair _timeout_pair(const nlohmann::ordered_json& record, std::string_view user_id) {
  return {_resolve(&record, user_id, "timeout.idle-seconds").first,
          _resolve(&record, user_id, "timeout.max-seconds").first};
}

void _check_combinations(const nlohmann::ordered_json& record, const std::vector<std::string>& user_ids,
                         const std::map<std::string, TimeoutPair>* prior) {
  for (const auto& user_id : user_ids) {
    TimeoutPair pair = _timeout_pair(record, user_id);
    if (!pair.first.is_number_integer() || !pair.second.is_number_integer()) continue;
    if (pair.first.get<long long>() <= pair.second.get<long long>()) continue;
    if (prior != nullptr) {
      auto before = prior->find(user_id);
      if (before != prior->end() && before->second == pair) continue;
    }
    throw SettingsError("incompatible_settings", std::string(IDLE_OVER_LIMIT),
                        Json{{"key", "timeout.idle-seconds"}, {"users", 1}});
  }
  for (std::string_view harness : EFFORT_TESTED_HARNESSES) {
    long long conflicts = 0;
    for (const auto& user_id : user_ids) {
      if (_effort_conflicts(record, user_id, harness)) ++conflicts;
    }
    if (conflicts > 0) {
      throw SettingsError("incompatible_settings", std::string(EFFORT_NOT_OFFERED),
                          Json{{"key", std::string(harness) + ".effort"}, {"users", conflicts}});
    }
  }
}

}  // namespace vardeko::bot_settings
