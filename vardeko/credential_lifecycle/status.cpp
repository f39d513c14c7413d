#include "vardeko/credential_lifecycle/status.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "vardeko/access/records.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::credential_lifecycle {

using bot_credentials::CredentialError;

namespace {

struct Rows {
  std::vector<std::pair<std::string, Json>> rows;
  const std::optional<std::string>& profile;
  void add(const std::string& slug, const std::string& id, const Json& credential_state, const Json& activation_state,
           bool pending, const Json& phase) {
    if (profile && slug != *profile) return;
    Json row = Json::object();
    row["profile"] = slug;
    row["operation_id"] = id;
    row["credential_state"] = credential_state;
    row["activation_state"] = activation_state;
    row["pending_cleanup"] = pending;
    row["phase"] = phase;
    for (auto& [key, existing] : rows) {
      if (key == id) {
        existing = std::move(row);
        return;
      }
    }
    rows.emplace_back(id, std::move(row));
  }
  bool has(const std::string& id) const {
    return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.first == id; });
  }
};

bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_array() || value.is_object() || value.is_string()) return !value.empty();
  if (value.is_number()) return value.get<double>() != 0;
  return true;
}

// The journal as the report reads it; a failed check is noted in `journal`.
struct Snapshot {
  Json data;
  std::vector<std::string> doubtful;
  Json journal;  // null when sound
};

Snapshot read_snapshot() {
  try {
    return {_read(), {}, Json(nullptr)};
  } catch (const JournalError&) {
    Json data;
    Salvage salvage = _salvage(data);
    Json journal = Json::object();
    journal["state"] = "invalid";
    journal["path"] = _path().string();
    journal["problem"] = salvage.problem;
    journal["dropped"] = salvage.dropped;
    journal["repair"] = std::string(JOURNAL_REPAIR_MESSAGE);
    return {std::move(data), std::move(salvage.doubtful_profiles), std::move(journal)};
  }
}

bool doubtful(const Snapshot& snapshot, const std::string& slug) {
  return std::find(snapshot.doubtful.begin(), snapshot.doubtful.end(), slug) != snapshot.doubtful.end();
}

}  // namespace

bool _status_readable(const profiles::Profile& entry, const Json& data) {
  const Json& ops = _member(data, "operations");
  if (!ops.is_object()) return true;
  for (const auto& [key, op] : ops.items()) {
    if (_text(op, "profile") != entry.slug) continue;
    const std::string phase = _text(op, "phase");
    if (_committed(phase)) continue;
    if (_text(op, "kind") == "remove" && phase == "cleanup_pending") {
      const Json& id = _member(op, "credential_id");
      const Json mine = entry.credential_id ? Json(*entry.credential_id) : Json(nullptr);
      if (id != mine) continue;
    }
    return false;
  }
  return true;
}

Json _recovery_operations(const Json& data, const std::optional<std::string>& profile,
                          const profiles::Registry* registry) {
  Rows rows{{}, profile};
  if (const Json& ops = _member(data, "operations"); ops.is_object()) {
    for (const auto& [key, op] : ops.items()) {
      if (_text(op, "phase") == "complete") continue;
      const Json result = _result(op);
      rows.add(_text(op, "profile"), key, result["credential_state"], result["activation_state"],
               truthy(result["pending_cleanup"]), result["phase"]);
    }
  }
  const Json& migrations = _member(data, "migrations");
  if (migrations.is_object()) {
    for (const auto& [key, record] : migrations.items()) {
      const std::string state = _text(record, "state");
      if (rows.has(key) || state == "consumer_verified" || state == "legacy_removed") continue;
      const bool committed = state == "reference_committed" || state == "cleanup_pending";
      const std::string activation = _member(record, "consumer_verified") == true ? "active"
                                     : committed                                  ? "reload_required"
                                                                                  : "blocked";
      rows.add(_text(record, "profile"), key, committed ? "saved" : "recovery_pending", activation,
               state == "cleanup_pending", _member(record, "state"));
    }
  }
  if (const Json& retirements = _member(data, "retirements"); retirements.is_object()) {
    for (const auto& [key, record] : retirements.items()) {
      if (_text(record, "state") == "legacy_removed") continue;
      const std::string slug = _text(record, "profile");
      Json activation = "unknown";
      if (registry) {
        const auto current = _find(*registry, slug);
        if (!current) {
          activation = "stopped";
        } else if (migrations.is_object() && current->credential_operation) {
          for (const auto& [id, migration] : migrations.items()) {
            if (_text(migration, "profile") == slug &&
                _member(migration, "operation_id") == *current->credential_operation) {
              activation = current->activation_state ? Json(*current->activation_state) : Json(nullptr);
              break;
            }
          }
        }
      }
      rows.add(slug, key, "saved", activation, true, _member(record, "state"));
    }
  }
  if (const Json& plans = _member(data, "disconnects"); plans.is_object()) {
    for (const auto& [key, plan] : plans.items()) {
      std::string root;
      try {
        root = _id(key);
      } catch (const CredentialError&) {
        continue;
      }
      std::vector<std::string> slugs;
      if (const Json& listed = _member(plan, "profiles"); listed.is_array())
        for (const auto& s : listed)
          if (s.is_string()) slugs.push_back(s.get<std::string>());
      std::vector<std::string> children;
      for (const auto& s : slugs) children.push_back(_uuid5(root, s));
      if (const Json& retained = _member(plan, "retained"); retained.is_array()) {
        for (const auto& r : retained) {
          if (!r.is_string()) continue;
          const std::string child = _uuid5(root, "retained:" + r.get<std::string>());
          children.push_back(child);
          Json record = _member(_member(data, "retained"), r.get<std::string>());
          if (!record.is_object() || record.empty()) record = _member(_member(data, "operations"), child);
          const std::string slug = _text(record, "profile");
          if (!slug.empty() && std::find(slugs.begin(), slugs.end(), slug) == slugs.end()) slugs.push_back(slug);
        }
      }
      const bool finished = std::all_of(children.begin(), children.end(), [&](const std::string& child) {
        return _text(_member(_member(data, "operations"), child), "phase") == "complete";
      });
      if (finished) continue;
      if (profile && std::find(slugs.begin(), slugs.end(), *profile) == slugs.end()) continue;
      const std::string slug =
          profile ? *profile : !slugs.empty() ? slugs.front() : std::string(config::DEFAULT_PROFILE);
      rows.add(slug, key, "recovery_pending", "blocked", true, "disconnect_pending");
    }
  }
  Json out = Json::array();
  for (auto& [key, row] : rows.rows) out.push_back(std::move(row));
  return out;
}

Json status(const std::optional<std::string>& profile, const StatusOptions& options) {
  const platform::Clock& clock = options.clock ? *options.clock : platform::real_clock();
  const double deadline = clock.monotonic() + std::min(STATUS_BUDGET, std::max(0.0, options.timeout));
  auto remaining = [&] {
    const double left = deadline - clock.monotonic();
    if (left <= 0) throw CredentialError("unavailable");
    return left;
  };
  const Vault& vault = _provider(options.provider);
  if (profile) profiles::validate_slug(*profile);

  Snapshot snapshot;
  std::vector<profiles::Profile> entries;
  {
    access::Transaction held({.timeout = remaining()});
    snapshot = read_snapshot();
    for (auto& entry : profiles::list_profiles())
      if (!profile || entry.slug == *profile) entries.push_back(std::move(entry));
  }

  Json result;
  try {
    result = vault.status(remaining());
    remaining();
  } catch (const CredentialError& e) {
    result = Json::object();
    result["state"] = std::string(e.code());
    result["context"] = nullptr;
    result["protocol_version"] = 1;
    result["capabilities"] = Json::array();
    result["error"] = Json{{"code", std::string(e.code())}, {"message", e.what()}};
  }
  result["provider"] = std::string(bot_credentials::PROVIDER);
  result["credential_protocol_version"] = 1;
  if (!snapshot.journal.is_null()) result["journal"] = snapshot.journal;

  profiles::Registry snapshot_registry;
  for (const auto& entry : entries) snapshot_registry.emplace_back(entry.slug, entry);
  result["operations"] = _recovery_operations(snapshot.data, profile, &snapshot_registry);

  Json migrations = Json::array();
  if (const Json& records = _member(snapshot.data, "migrations"); records.is_object()) {
    for (const auto& [key, record] : records.items()) {
      if (profile && _text(record, "profile") != *profile) continue;
      Json row = Json::object();
      row["profile"] = _member(record, "profile");
      row["operation_id"] = _member(record, "operation_id");
      row["source"] = _member(record, "source");
      row["account"] = _member(record, "account");
      row["migration_state"] = _member(record, "state");
      row["history"] = _member(record, "history");
      row["consumer_verified"] = record.contains("consumer_verified") ? record["consumer_verified"] : Json(false);
      row["legacy_retained"] = record.contains("legacy_retained") ? record["legacy_retained"] : Json(true);
      migrations.push_back(std::move(row));
    }
  }
  result["migrations"] = std::move(migrations);

  Json rows = Json::array();
  bool exhausted = false;
  const bool unlocked = _text(result, "state") == "unlocked";
  for (const auto& entry : entries) {
    const bool has_reference = entry.credential && !entry.credential->get().is_null();
    std::string state = has_reference ? "saved" : "migration_required";
    if (!_status_readable(entry, snapshot.data) || doubtful(snapshot, entry.slug)) state = "recovery_pending";
    if (state == "saved" && unlocked) {
      try {
        if (exhausted) throw CredentialError("unavailable");
        vault.lookup(entry.credential_id.value_or(""), entry.credential->get(),
                     {.timeout = remaining(), .expected_context = entry.credential_context});
        remaining();
      } catch (const CredentialError& e) {
        state = e.code() == "missing" ? "repair_required" : std::string(e.code());
        exhausted = clock.monotonic() >= deadline || e.code() == "unavailable";
      }
    }
    Json row = Json::object();
    row["profile"] = entry.slug;
    row["credential_state"] = state;
    row["activation_state"] = (state == "saved" || state == "migration_required") && entry.activation_state
                                  ? Json(*entry.activation_state)
                                  : Json("blocked");
    row["credential"] = has_reference ? entry.credential->get() : Json(nullptr);
    row["credential_id"] = entry.credential_id ? Json(*entry.credential_id) : Json(nullptr);
    row["enabled"] = entry.enabled;
    rows.push_back(std::move(row));
  }
  result["profiles"] = std::move(rows);

  try {
    access::Transaction held({.timeout = remaining()});
    Snapshot fresh = read_snapshot();
    const profiles::Registry registry = profiles::read_registry();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& entry = entries[i];
      const auto now = _find(registry, entry.slug);
      const bool changed = _recovery_operations(snapshot.data, entry.slug, &snapshot_registry) !=
                           _recovery_operations(fresh.data, entry.slug, &registry);
      if (!now || !(*now == entry) || changed || !_status_readable(entry, fresh.data) || doubtful(fresh, entry.slug)) {
        result["profiles"][i]["credential_state"] = "recovery_pending";
        result["profiles"][i]["activation_state"] = "blocked";
      }
    }
    result["operations"] = _recovery_operations(fresh.data, profile, &registry);
    remaining();
  } catch (const access::AccessLockTimeout&) {
    for (auto& row : result["profiles"])
      if (row["credential_state"] == "saved") row["credential_state"] = "unavailable", row["activation_state"] = "blocked";
  } catch (const CredentialError&) {
    for (auto& row : result["profiles"])
      if (row["credential_state"] == "saved") row["credential_state"] = "unavailable", row["activation_state"] = "blocked";
  }
  return result;
}

}  // namespace vardeko::credential_lifecycle
