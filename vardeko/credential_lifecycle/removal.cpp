#include "vardeko/credential_lifecycle/removal.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "vardeko/access/store.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/bot_discovery/storage.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/credential_lifecycle/readable.hpp"
#include "vardeko/keychain.hpp"

namespace vardeko::credential_lifecycle {

using bot_credentials::CredentialError;

namespace {

[[noreturn]] void fail(std::string_view code) { throw CredentialError(code); }

Json references_of(const profiles::Profile& profile) {
  Json out = Json::array();
  for (const auto& r : profile.owned_revisions) out.push_back(r.get());
  return out;
}

// The access document once the profile is gone: its members, groups and
// per-profile records withdrawn, its former users denied and revoked.
Json access_without(const Json& before, const std::string& slug) {
  Json after = before;
  std::vector<std::string> former;
  if (auto users = after.find("users"); users != after.end() && users->is_object()) {
    for (auto& [key, user] : users->items()) {
      if (!user.is_object()) continue;
      auto profiles = user.find("profiles");
      if (profiles == user.end() || !profiles->is_object() || !profiles->contains(slug)) continue;
      former.push_back(key);
      profiles->erase(slug);
    }
  }
  Json groups = Json::object();
  if (const Json& old = _member(before, "groups"); old.is_object())
    for (const auto& [key, group] : old.items())
      if (_member(group, "profile") != slug) groups[key] = group;
  after["groups"] = std::move(groups);
  for (const char* map : {"profile_denials", "profile_members", "profile_user_pauses", "discovery_receipts"}) {
    if (auto it = after.find(map); it != after.end() && it->is_object()) it->erase(slug);
  }
  if (slug == config::DEFAULT_PROFILE) {
    if (std::optional<long long> owner = keychain::get_owner()) former.push_back(std::to_string(*owner));
  }
  if (!former.empty()) {
    std::set<std::string> denied(former.begin(), former.end());
    if (!after["profile_denials"].is_object()) after["profile_denials"] = Json::object();
    after["profile_denials"][slug] = Json(std::vector<std::string>(denied.begin(), denied.end()));
    if (!after["profile_revocations"].is_object()) after["profile_revocations"] = Json::object();
    Json& counters = after["profile_revocations"][slug];
    if (!counters.is_object()) counters = Json::object();
    for (const auto& user : former) {
      const Json& count = _member(counters, user);
      counters[user] = (count.is_number_integer() ? count.get<long long>() : 0) + 1;
    }
  }
  return after;
}

profiles::Profile disabled(profiles::Profile profile) {
  profile.enabled = false;
  profile.activation_state = "stop_required";
  return profile;
}

bool holds_as_current(const profiles::Registry& registry, const Json& reference) {
  return std::any_of(registry.begin(), registry.end(), [&](const auto& member) {
    return member.second.credential && _same(member.second.credential->get(), reference);
  });
}

}  // namespace

bool _stop_expected(std::string_view slug) {
  if (!daemon_running()) return false;
  const auto path = config::STATE_DIR() / "bot-discovery" / (std::string(slug) + "-runtime.json");
  return bot_discovery::_healthy(bot_discovery::_read(path)) != "offline";
}

Json remove(std::string_view slug, std::string_view operation_id, const RemoveOptions& options) {
  const std::string id = _id(operation_id);
  access::Transaction held;
  Json data = _read();
  Json& ops = data["operations"];
  if (auto it = ops.find(id); it != ops.end()) {
    if (_text(*it, "profile") != slug || _text(*it, "kind") != "remove" ||
        _member(*it, "delete_token") != options.delete_token)
      fail("conflict");
    return _finish_remove(data, *it, options.provider);
  }
  const profiles::Profile profile = profiles::get_profile(slug);
  assert_readable(profile);
  const std::string key(slug);
  Json access_before = access::_load({.strict = true});
  Json access_after = access_without(access_before, key);

  const bool has_credential = profile.credential.has_value() && !profile.credential->get().is_null();
  Json references = references_of(profile);
  Json op = Json::object();
  op["operation_id"] = id;
  op["kind"] = "remove";
  op["profile"] = key;
  op["phase"] = "prepared";
  op["delete_token"] = options.delete_token;
  op["credential_id"] = profile.credential_id ? Json(*profile.credential_id) : Json(nullptr);
  op["credential_context"] = profile.credential_context ? Json(*profile.credential_context) : Json(nullptr);
  op["references"] = references;
  op["pending_cleanup"] = options.delete_token ? references : Json::array();
  op["credential_state"] = !has_credential ? "migration_required" : options.delete_token ? "deletion_pending" : "retained";
  op["activation_state"] = "stopped";
  op["profile_before"] = profile.as_dict();
  op["disabled_profile"] = disabled(profile).as_dict();
  op["access_before"] = std::move(access_before);
  op["access_after"] = std::move(access_after);
  ops[id] = std::move(op);
  _write(data);
  _checkpoint("remove:prepared");
  return _finish_remove(data, ops[id], options.provider);
}

Json _finish_remove(Json& data, Json& op, const Vault* provider) {
  access::Transaction held;
  if (_text(op, "phase") == "complete") return _result(op);
  const std::string slug = _text(op, "profile");
  profiles::Registry registry = profiles::read_registry();
  const std::optional<profiles::Profile> current = _find(registry, slug);
  if (current && _text(op, "phase") != "cleanup_pending") {
    const Json stored = current->as_dict();
    if (!_same(stored, _member(op, "profile_before")) && !_same(stored, _member(op, "disabled_profile")))
      fail("conflict");
    _put(registry, disabled(*current));
    profiles::write_registry(registry);
    op["phase"] = "stop_required";
    op["activation_state"] = "stop_required";
    _write(data);
    _checkpoint("remove:stop_required");
    if (_member(op, "consumer_stopped") != true && _stop_expected(slug)) return _result(op);

    const Json access = access::_load({.strict = true});
    if (!(_same_access(access, _member(op, "access_after")) && access::exists())) {
      if (!_same_access(access, _member(op, "access_before")) && !_same_access(access, _member(op, "access_after")))
        fail("conflict");
      access::_write(_member(op, "access_after"));
      _checkpoint("remove:access");
    }
    _erase(registry, slug);
    profiles::write_registry(registry);
    _checkpoint("remove:deleted");
  }
  op["activation_state"] = "stopped";
  const std::string retained_id =
      op.contains("retained_record_id") ? _text(op, "retained_record_id") : _text(op, "operation_id");
  Json record = Json::object();
  record["profile"] = slug;
  record["credential_id"] = _member(op, "credential_id");
  record["credential_context"] = _member(op, "credential_context");
  record["references"] = _member(op, "references").is_array() ? _member(op, "references") : Json::array();
  data["retained"][retained_id] = std::move(record);
  op["phase"] = "cleanup_pending";
  _write(data);
  _checkpoint("remove:cleanup_pending");

  if (_member(op, "delete_token") == true) {
    const Vault& vault = _provider(provider);
    Json remaining = Json::array();
    const Json pending = _member(op, "pending_cleanup").is_array() ? _member(op, "pending_cleanup") : Json::array();
    const std::string credential_id = _text(op, "credential_id");
    const Json& context = _member(op, "credential_context");
    for (const auto& reference : pending) {
      if (holds_as_current(registry, reference)) {
        remaining.push_back(reference);
        continue;
      }
      try {
        vault.discard(credential_id, reference,
                      {.expected_context = context.is_string() ? std::optional<std::string>(context.get<std::string>())
                                                               : std::nullopt});
        _checkpoint("remove:discarded");
      } catch (const CredentialError&) {
        remaining.push_back(reference);
      }
    }
    op["pending_cleanup"] = remaining;
    if (remaining.empty()) {
      data["retained"].erase(retained_id);
      if (!credential_id.empty()) op["credential_state"] = "deleted";
    }
  }
  const Json& left = _member(op, "pending_cleanup");
  if (!left.is_array() || left.empty()) op["phase"] = "complete";
  _write(data);
  return _result(op);
}

}  // namespace vardeko::credential_lifecycle
