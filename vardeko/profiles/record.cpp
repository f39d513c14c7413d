// The bot profile record: the slug rule, the stored entry of a record and
// the lenient reading of an entry back into a record.
#include <array>
#include <cstdint>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/keychain.hpp"
#include "vardeko/local_api.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::profiles {
using Json = nlohmann::ordered_json;

namespace {

// Objects compare by their members whatever their order, as stored JSON does.
bool _json_equal(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !_json_equal(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!_json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

constexpr std::array<std::string_view, 14> KNOWN_KEYS{
    "label",         "token_account", "bot_id",      "username",           "enabled",
    "request_router", "generation",   "api_base",    "credential_id",      "credential",
    "owned_revisions", "credential_context", "credential_operation", "activation_state"};

bool _known_key(std::string_view key) {
  for (std::string_view known : KNOWN_KEYS) {
    if (key == known) return true;
  }
  return false;
}

bool _is_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > 32) return false;
  if (slug[0] < 'a' || slug[0] > 'z') return false;
  for (char c : slug.substr(1)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

const Json* _member(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> _non_empty_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> _text_or_none(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<long long> _positive_bot_id(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    std::uint64_t n = value->get<std::uint64_t>();
    if (n == 0 || n > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(n);
  }
  if (value->is_number_integer()) {
    long long n = value->get<long long>();
    if (n > 0) return n;
  }
  return std::nullopt;
}

bool _is_generation(const Json* value) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A credential id that is not text is refused the way the vault refuses one.
void _check_reference(const Json& credential_id, const Json& reference) {
  if (!credential_id.is_string()) throw bot_credentials::CredentialError("invalid_request");
  bot_credentials::validate_reference(credential_id.get_ref<const std::string&>(), reference);
}

void _check_credential(const Json& credential_id, const Json& credential, const Json& owned) {
  try {
    _check_reference(credential_id, credential);
  } catch (const bot_credentials::CredentialError&) {
    std::throw_with_nested(ProfileError(std::string(INVALID_CREDENTIAL_MESSAGE)));
  }
  if (!owned.is_array()) throw ProfileError(std::string(INVALID_CREDENTIAL_MESSAGE));
  bool found = false;
  for (const Json& revision : owned) {
    try {
      _check_reference(credential_id, revision);
    } catch (const bot_credentials::CredentialError&) {
      std::throw_with_nested(ProfileError(std::string(INVALID_CREDENTIAL_MESSAGE)));
    }
    if (_json_equal(revision, credential)) found = true;
  }
  if (!found) throw ProfileError(std::string(INVALID_CREDENTIAL_MESSAGE));
}

Json _or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

std::string _no_profile_message(std::string_view slug) { return "no profile '" + std::string(slug) + "'."; }

JsonValue::JsonValue() : value_(std::make_shared<const Json>()) {}
JsonValue::JsonValue(const Json& value) : value_(std::make_shared<const Json>(value)) {}
JsonValue::JsonValue(Json&& value) : value_(std::make_shared<const Json>(std::move(value))) {}
bool operator==(const JsonValue& a, const JsonValue& b) {
  return a.value_ == b.value_ || _json_equal(*a.value_, *b.value_);
}

Json Profile::as_dict() const {
  Json entry = Json::object();
  if (extra && extra->get().is_object()) {
    for (const auto& [key, value] : extra->get().items()) entry[key] = value;
  }
  entry["label"] = label;
  entry["token_account"] = token_account;
  entry["bot_id"] = bot_id ? Json(*bot_id) : Json(nullptr);
  entry["username"] = _or_null(username);
  entry["enabled"] = enabled;
  if (request_router) entry["request_router"] = *request_router;
  if (generation) entry["generation"] = *generation;
  if (api_base && !api_base->empty()) entry["api_base"] = *api_base;
  if (credential_id) {
    entry["credential_id"] = *credential_id;
    entry["credential"] = credential ? credential->get() : Json(nullptr);
    Json owned = Json::array();
    for (const JsonValue& revision : owned_revisions) owned.push_back(revision.get());
    entry["owned_revisions"] = std::move(owned);
    entry["credential_context"] = _or_null(credential_context);
    entry["credential_operation"] = _or_null(credential_operation);
    entry["activation_state"] = _or_null(activation_state);
  }
  return entry;
}

bool is_managed(const Profile& profile) {
  return profile.credential && !profile.credential->get().is_null() && !profile.credential->get().empty();
}

void validate_slug(std::string_view slug) {
  if (!_is_slug(slug)) throw ProfileError(std::string(INVALID_SLUG_MESSAGE));
}

std::string token_account(std::string_view slug) {
  validate_slug(slug);
  return keychain::token_account(slug);
}

Profile _default_profile() {
  std::string slug(config::DEFAULT_PROFILE);
  return Profile{.slug = slug, .label = "Default", .token_account = keychain::token_account(slug)};
}

std::optional<std::string> _coerce_api_base(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string stripped = local_api::_strip_space(value.get_ref<const std::string&>());
  if (stripped.empty()) return std::nullopt;
  try {
    return local_api::normalize_api_base(std::optional<std::string_view>(stripped));
  } catch (const local_api::LocalApiError&) {
    // Kept as written (bar the white space) so that a bad base stays visible
    // and is reported where it is used, instead of silently becoming cloud.
    return stripped;
  }
}

std::optional<Profile> _coerce_profile(std::string_view slug, const Json& raw_value) {
  if (!_is_slug(slug)) return std::nullopt;
  static const Json empty = Json::object();
  const Json& raw = raw_value.is_object() ? raw_value : empty;
  std::string name(slug);

  Profile profile;
  profile.slug = name;
  profile.token_account = _non_empty_text(_member(raw, "token_account")).value_or(keychain::token_account(name));
  profile.bot_id = _positive_bot_id(_member(raw, "bot_id"));
  profile.username = _non_empty_text(_member(raw, "username"));
  profile.label = _non_empty_text(_member(raw, "label"))
                      .value_or(name == config::DEFAULT_PROFILE ? std::string("Default") : name);
  if (const Json* router = _member(raw, "request_router")) {
    profile.request_router = router->is_boolean() && router->get<bool>();
  }
  if (const Json* generation = _member(raw, "generation"); _is_generation(generation)) {
    profile.generation = generation->get<std::string>();
  }
  const Json* api_base = _member(raw, "api_base");
  profile.api_base = _coerce_api_base(api_base ? *api_base : Json(nullptr));

  static const Json null_value = nullptr;
  static const Json no_revisions = Json::array();
  const Json* credential_id = _member(raw, "credential_id");
  const Json* credential = _member(raw, "credential");
  const Json* owned = _member(raw, "owned_revisions");
  if (!credential_id) credential_id = &null_value;
  if (!credential) credential = &null_value;
  if (!owned) owned = &no_revisions;
  if (!credential_id->is_null() || !credential->is_null()) {
    _check_credential(*credential_id, *credential, *owned);
    profile.credential_id = credential_id->get<std::string>();
    profile.credential = JsonValue(*credential);
  }

  const Json* enabled = _member(raw, "enabled");
  profile.enabled = !(enabled && enabled->is_boolean() && !enabled->get<bool>());
  // An unbound entry's revisions are never written back; a value that is not
  // a list there reads as none.
  if (owned->is_array()) {
    for (const Json& revision : *owned) profile.owned_revisions.emplace_back(revision);
  }
  profile.credential_context = _text_or_none(_member(raw, "credential_context"));
  profile.credential_operation = _text_or_none(_member(raw, "credential_operation"));
  const Json* activation = _member(raw, "activation_state");
  profile.activation_state = activation ? _text_or_none(activation) : std::string(DEFAULT_ACTIVATION_STATE);

  Json extra = Json::object();
  for (const auto& [key, value] : raw.items()) {
    if (!_known_key(key)) extra[key] = value;
  }
  profile.extra = JsonValue(std::move(extra));
  return profile;
}

}  // namespace vardeko::profiles
