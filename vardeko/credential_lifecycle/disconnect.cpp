#include "vardeko/credential_lifecycle/disconnect.hpp"

#include <nlohmann/json.hpp>

#include "vardeko/access/transaction.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/credential_lifecycle/removal.hpp"

namespace vardeko::credential_lifecycle {

using bot_credentials::CredentialError;

namespace {

Json item_error(const char* key, const std::string& value, const CredentialError& e) {
  Json error = Json::object();
  error["code"] = std::string(e.code());
  error["message"] = e.what();
  Json item = Json::object();
  item[key] = value;
  item["error"] = std::move(error);
  return item;
}

bool needs_cleanup(const Json& item) {
  const Json& pending = _member(item, "pending_cleanup");
  return (pending.is_array() && !pending.empty()) || item.contains("error") ||
         _member(item, "activation_state") == "stop_required";
}

}  // namespace

Json _purge_retained(std::string_view retained_id, std::string_view operation_id, const Vault* provider) {
  access::Transaction held;
  Json data = _read();
  const std::string id(operation_id);
  Json& ops = data["operations"];
  if (!ops.contains(id)) {
    const std::string key(retained_id);
    const Json& record = _member(data["retained"], key);
    if (!record.is_object()) throw CredentialError("missing");
    Json context = _member(record, "credential_context");
    if (!context.is_string() || context.get_ref<const std::string&>().empty()) {
      const Json& origin = _member(ops, key);
      if (origin.is_object() && _member(origin, "credential_id") == _member(record, "credential_id") &&
          _member(origin, "profile") == _member(record, "profile"))
        context = _member(origin, "credential_context");
    }
    const Json& references = _member(record, "references");
    const bool has_references = references.is_array() && !references.empty();
    if (has_references && (!context.is_string() || context.get_ref<const std::string&>().empty()))
      throw CredentialError("permission_denied");
    Json op = record;
    op["operation_id"] = id;
    op["kind"] = "remove";
    op["credential_context"] = context.is_string() && !context.get_ref<const std::string&>().empty() ? context : Json(nullptr);
    op["retained_record_id"] = key;
    op["delete_token"] = true;
    op["phase"] = "cleanup_pending";
    op["credential_state"] = "deletion_pending";
    op["activation_state"] = "stopped";
    op["pending_cleanup"] = references.is_array() ? references : Json::array();
    ops[id] = std::move(op);
    _write(data);
    _checkpoint("purge:cleanup_pending");
  }
  return _finish_remove(data, ops[id], provider);
}

Json disconnect(std::string_view operation_id, const DisconnectOptions& options) {
  const std::string id = _id(operation_id);
  Json plan;
  {
    access::Transaction held;
    Json data = _read();
    if (!data.contains("disconnects") || !data["disconnects"].is_object()) data["disconnects"] = Json::object();
    const Json& stored = _member(data["disconnects"], id);
    if (stored.is_object() && !stored.empty()) {
      if (_member(stored, "all_profiles") != options.all_profiles ||
          _member(stored, "delete_token") != options.delete_token)
        throw CredentialError("conflict");
      plan = stored;
    } else {
      plan = Json::object();
      plan["operation_id"] = id;
      Json slugs = Json::array();
      Json snapshots = Json::object();
      for (const auto& profile : profiles::list_profiles()) {
        if (!options.all_profiles && profile.slug != config::DEFAULT_PROFILE) continue;
        slugs.push_back(profile.slug);
        snapshots[profile.slug] = profile.as_dict();
      }
      Json retained = Json::array();
      if (options.all_profiles && options.delete_token)
        for (const auto& [key, record] : data["retained"].items()) retained.push_back(key);
      plan["profiles"] = std::move(slugs);
      plan["profile_snapshots"] = std::move(snapshots);
      plan["retained"] = std::move(retained);
      plan["all_profiles"] = options.all_profiles;
      plan["delete_token"] = options.delete_token;
      data["disconnects"][id] = plan;
      _write(data);
      _checkpoint("disconnect:planned");
    }
  }
  Json items = Json::array();
  for (const auto& slug_value : _member(plan, "profiles")) {
    const std::string slug = slug_value.get<std::string>();
    const std::string child = _uuid5(id, slug);
    try {
      access::Transaction held;
      Json data = _read();
      if (!data["operations"].contains(child)) {
        const Json& snapshot = _member(_member(plan, "profile_snapshots"), slug);
        const Json now = _stored(_find(profiles::read_registry(), slug));
        if (snapshot.is_null() || !_same(now, snapshot)) throw CredentialError("conflict");
      }
      items.push_back(remove(slug, child, {.delete_token = options.delete_token, .provider = options.provider}));
    } catch (const CredentialError& e) {
      items.push_back(item_error("profile", slug, e));
    }
  }
  const Json& retained = _member(plan, "retained");
  if (retained.is_array()) {
    for (const auto& retained_id : retained) {
      const std::string child = _uuid5(id, "retained:" + retained_id.get<std::string>());
      try {
        items.push_back(_purge_retained(retained_id.get<std::string>(), child, options.provider));
      } catch (const CredentialError& e) {
        items.push_back(item_error("operation_id", child, e));
      }
    }
  }
  bool pending = false;
  for (const auto& item : items) pending = pending || needs_cleanup(item);
  Json out = Json::object();
  out["items"] = std::move(items);
  out["operation_id"] = id;
  out["pending_cleanup"] = pending;
  return out;
}

}  // namespace vardeko::credential_lifecycle
