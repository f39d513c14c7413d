#include "vardeko/credential_lifecycle/activation.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "vardeko/access/transaction.hpp"
#include "vardeko/credential_lifecycle/removal.hpp"

namespace vardeko::credential_lifecycle {

using bot_credentials::CredentialError;

namespace {

[[noreturn]] void fail(std::string_view code) { throw CredentialError(code); }

bool contains(const Json& list, const Json& reference) {
  return list.is_array() && std::any_of(list.begin(), list.end(), [&](const Json& r) { return _same(r, reference); });
}

bool owns(const profiles::Profile& profile, const Json& reference) {
  return std::any_of(profile.owned_revisions.begin(), profile.owned_revisions.end(),
                     [&](const profiles::JsonValue& r) { return _same(r.get(), reference); });
}

profiles::Profile without(profiles::Profile profile, const Json& reference) {
  std::erase_if(profile.owned_revisions, [&](const profiles::JsonValue& r) { return _same(r.get(), reference); });
  return profile;
}

std::optional<std::string> text_or_none(const Json& value) {
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

}  // namespace

bool _reference_held(const Json& data, const profiles::Registry& registry, const Json& reference,
                     std::string_view operation_id) {
  for (const auto& [slug, profile] : registry)
    if (profile.credential && _same(profile.credential->get(), reference)) return true;
  if (const Json& retained = _member(data, "retained"); retained.is_object())
    for (const auto& [key, record] : retained.items())
      if (contains(_member(record, "references"), reference)) return true;
  if (const Json& ops = _member(data, "operations"); ops.is_object()) {
    for (const auto& [key, op] : ops.items()) {
      if (_text(op, "operation_id") == operation_id) continue;
      const std::string phase = _text(op, "phase");
      if (phase != "prepared" && phase != "creating" && phase != "secret_created") continue;
      if (_same(_member(op, "old_reference"), reference) || _same(_member(op, "new_reference"), reference))
        return true;
    }
  }
  return false;
}

Json confirm_activation(std::string_view slug, std::string_view operation_id, const ActivationOptions& options) {
  if (!options.consumer_verified) fail("invalid_request");
  access::Transaction held;
  Json data = _read();
  const std::string id = _id(operation_id);
  Json& ops = data["operations"];
  auto found = ops.find(id);
  if (found == ops.end() || _text(*found, "profile") != slug || !_committed(_text(*found, "phase")))
    fail("conflict");
  Json& op = *found;
  profiles::Registry registry = profiles::read_registry();
  const std::optional<profiles::Profile> read = _find(registry, slug);
  if (!read || read->credential_operation != operation_id) fail("conflict");
  profiles::Profile now = *read;
  now.activation_state = "active";
  _put(registry, now);
  profiles::write_registry(registry);
  _checkpoint("activate:profile");
  op["activation_state"] = "active";

  if (auto migrations = data.find("migrations"); migrations != data.end() && migrations->is_object()) {
    if (auto record = migrations->find(std::string(operation_id));
        record != migrations->end() && record->is_object() && !record->empty()) {
      (*record)["consumer_verified"] = true;
      (*record)["state"] = "consumer_verified";
      Json& history = (*record)["history"];
      if (!history.is_array()) history = Json::array();
      if (!contains(history, "consumer_verified")) history.push_back("consumer_verified");
    }
  }

  std::vector<Json> candidates;
  for (const auto& r : read->owned_revisions)
    if (!(read->credential && _same(r.get(), read->credential->get()))) candidates.push_back(r.get());
  const Vault& vault = _provider(options.provider);
  Json pending = Json::array();
  for (const auto& candidate : candidates) {
    if (_reference_held(data, registry, candidate, operation_id)) {
      pending.push_back(candidate);
      continue;
    }
    pending.push_back(candidate);
    Json listed = pending;
    const profiles::Profile current = *_find(registry, slug);
    for (const auto& other : candidates)
      if (!contains(listed, other) && owns(current, other)) listed.push_back(other);
    op["pending_cleanup"] = listed;
    op["phase"] = "activation_pending";
    _write(data);
    _checkpoint("activate:activation_pending");
    try {
      vault.discard(read->credential_id.value_or(""), candidate, {.expected_context = read->credential_context});
    } catch (const CredentialError&) {
      continue;
    }
    _checkpoint("activate:discarded");
    pending.erase(pending.end() - 1);
    _put(registry, without(*_find(registry, slug), candidate));
    profiles::write_registry(registry);
  }
  op["pending_cleanup"] = pending;
  if (!pending.empty()) {
    op["phase"] = "activation_pending";
    _write(data);
    return _result(op);
  }
  op["phase"] = "complete";
  for (auto& [key, other] : ops.items()) {
    if (key == operation_id || _text(other, "profile") != slug) continue;
    const std::string kind = _text(other, "kind");
    if ((kind == "add" || kind == "replace" || kind == "migration") && _text(other, "phase") == "reference_committed") {
      other["phase"] = "complete";
      other["activation_state"] = "superseded";
    }
  }
  _write(data);
  return _result(op);
}

Json _retry_cleanup(Json& data, Json& op, const Vault* provider) {
  access::Transaction held;
  profiles::Registry registry = profiles::read_registry();
  const Vault& vault = _provider(provider);
  const std::string id = _text(op, "operation_id");
  const std::string credential_id = _text(op, "credential_id");
  Json stayed = Json::array();
  const Json pending = _member(op, "pending_cleanup").is_array() ? _member(op, "pending_cleanup") : Json::array();
  for (const auto& reference : pending) {
    if (_reference_held(data, registry, reference, id)) {
      stayed.push_back(reference);
      continue;
    }
    try {
      vault.discard(credential_id, reference, {.expected_context = text_or_none(_member(op, "credential_context"))});
    } catch (const CredentialError&) {
      stayed.push_back(reference);
      continue;
    }
    const profiles::Registry snapshot = registry;
    for (const auto& [slug, profile] : snapshot) {
      if (profile.credential_id != credential_id || !owns(profile, reference)) continue;
      _put(registry, without(*_find(registry, slug), reference));
      profiles::write_registry(registry);
    }
  }
  op["pending_cleanup"] = stayed;
  if (stayed.empty()) op["phase"] = "complete";
  const auto profile = _find(registry, _text(op, "profile"));
  if (!profile || profile->credential_operation != id) op["activation_state"] = "superseded";
  _write(data);
  return _result(op);
}

Json confirm_stopped(std::string_view slug, const StopOptions& options) {
  Json items = Json::array();
  access::Transaction held;
  Json data = _read();
  std::vector<std::string> keys;
  for (const auto& [key, op] : data["operations"].items()) keys.push_back(key);
  for (const auto& key : keys) {
    Json& op = data["operations"][key];
    if (_text(op, "profile") != slug || _text(op, "kind") != "remove" || _text(op, "phase") == "complete") continue;
    if (_text(op, "phase") != "cleanup_pending") {
      const auto profile = _find(profiles::read_registry(), slug);
      if (profile && (profile->enabled || !_same(profile->as_dict(), _member(op, "disabled_profile"))))
        fail("conflict");
      op["consumer_stopped"] = true;
      _write(data);
      _checkpoint("stopped:consumer_stopped");
    }
    items.push_back(_finish_remove(data, op, options.provider));
  }
  Json out = Json::object();
  out["items"] = std::move(items);
  return out;
}

}  // namespace vardeko::credential_lifecycle
