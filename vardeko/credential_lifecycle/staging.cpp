#include "vardeko/credential_lifecycle/staging.hpp"

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "vardeko/access/grants.hpp"
#include "vardeko/access/queries.hpp"
#include "vardeko/access/store.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/credential_lifecycle/readable.hpp"
#include "vardeko/keychain.hpp"
#include "vardeko/telegram/client.hpp"

namespace vardeko::credential_lifecycle {

using bot_credentials::CredentialError;

namespace {

[[noreturn]] void fail(std::string_view code) { throw CredentialError(code); }

Json& operation(Json& data, const std::string& id) {
  Json& ops = data["operations"];
  auto it = ops.find(id);
  if (it == ops.end() || !it->is_object()) fail("conflict");  // gone between two sections
  return *it;
}

long long bot_id_of(const Json& identity) {
  const Json& id = _member(identity, "id");
  if (!id.is_number_integer() || id.get<long long>() <= 0) fail("invalid_request");
  return id.get<long long>();
}

// The profile after a save or staging: the current one (or a new one for the
// slug) bound to the new reference.
profiles::Profile profile_after(std::string_view slug, const std::optional<profiles::Profile>& current,
                                const std::optional<std::string>& label, long long bot_id,
                                const std::string& username, const std::string& credential_id,
                                const Json& reference, const std::string& context, const std::string& operation_id) {
  profiles::Profile after;
  if (current) {
    after = *current;
  } else {
    after.slug = std::string(slug);
    after.label = std::string(slug);
    after.token_account = profiles::token_account(slug);
  }
  if (label) after.label = *label;
  after.bot_id = bot_id;
  if (!after.username || after.username->empty()) {
    if (!username.empty()) after.username = username;
  }
  after.credential_id = credential_id;
  after.credential = profiles::JsonValue(reference);
  after.owned_revisions.push_back(profiles::JsonValue(reference));
  after.credential_context = context;
  after.credential_operation = operation_id;
  if (!after.generation) after.generation = profiles::_new_generation();
  after.activation_state = "reload_required";
  return after;
}

// Looks the secret up and stores the token when the vault has none, then
// compares; `mark_creating` records the "creating" phase before the create.
void store_secret(const Vault& vault, const std::string& credential_id, const Json& reference,
                  std::string_view token, const std::string& context, const std::function<void()>& mark_creating,
                  std::string_view step) {
  const bot_credentials::ValueOptions options{.expected_context = context};
  std::string stored;
  try {
    stored = vault.lookup(credential_id, reference, options);
  } catch (const CredentialError& e) {
    if (e.code() != "missing") throw;
    mark_creating();
    _checkpoint(std::string(step) + ":creating");
    vault.create(credential_id, reference, token, options);
    _checkpoint(std::string(step) + ":created");
    stored = vault.lookup(credential_id, reference, options);
  }
  if (!platform::crypto::constant_time_equal(stored, token)) fail("conflict");
}

void grant_owner(Json& access, std::string_view slug) {
  std::optional<long long> owner = keychain::get_owner();
  if (!owner) return;
  const std::string key = std::to_string(*owner);
  Json& users = access["users"];
  if (!users.is_object()) users = Json::object();
  if (!users.contains(key)) users[key] = Json{{"label", "Owner"}, {"enabled", true}, {"profiles", Json::object()}};
  Json& entry = users[key];
  entry["enabled"] = true;
  if (!entry["profiles"].is_object()) entry["profiles"] = Json::object();
  if (!entry["profiles"].contains(slug))
    entry["profiles"][std::string(slug)] =
        access::_grant("owner", std::vector<std::string>{"*"}, std::vector<std::string>{"*"});
  access::_clear_denial(access, key, slug);
}

}  // namespace

Json _commit(Json& data, Json& op, const Vault* /*provider*/) {
  const std::string slug = _text(op, "profile");
  profiles::Registry registry = profiles::read_registry();
  std::optional<profiles::Profile> current = _find(registry, slug);
  if (!(current && current->credential_operation == _text(op, "operation_id"))) {
    if (!_same(_stored(current), _member(op, "profile_before"))) fail("conflict");
    _put(registry, _profile_of(slug, _member(op, "profile_after")));
    profiles::write_registry(registry);
    _checkpoint("commit:profile");
  }
  const Json access = access::_load({.strict = true});
  if (!_same_access(access, _member(op, "access_after"))) {
    if (!_same_access(access, _member(op, "access_before"))) fail("conflict");
    access::_write(_member(op, "access_after"));
    _checkpoint("commit:access");
  }
  op["phase"] = "reference_committed";
  _write(data);
  _checkpoint("commit:reference_committed");
  return _result(op);
}

Json prepare_token(std::string_view slug, std::string_view token, std::string_view operation_id,
                   const PrepareOptions& options) {
  const std::string id = _id(operation_id);
  const std::string batch = _id(options.batch_id);
  const Vault& vault = _provider(options.provider);
  const long long bot_id = bot_id_of(options.identity.get());

  std::string credential_id;
  Json reference;
  {
    access::Transaction held;
    Json data = _read();
    profiles::Profile current = [&] {
      auto found = _find(profiles::read_registry(), slug);
      if (!found || !_same(found->as_dict(), options.expected_profile.get())) fail("conflict");
      return *found;
    }();
    if (current.bot_id && *current.bot_id != bot_id) fail("conflict");
    profiles::validate_bot_identity(slug, bot_id);
    Json& ops = data["operations"];
    if (!ops.contains(id)) {
      assert_readable(slug);
      credential_id = current.credential_id ? *current.credential_id : bot_credentials::new_credential_id();
      reference = bot_credentials::new_reference(credential_id);
      profiles::Profile after =
          profile_after(slug, current, std::nullopt, bot_id, _text(options.identity.get(), "username"), credential_id,
                        reference, options.expected_context, id);
      after.label = current.label;
      after.generation = current.generation;
      Json record = Json::object();
      record["operation_id"] = id;
      record["upgrade_batch"] = batch;
      record["profile"] = std::string(slug);
      record["kind"] = "migration";
      record["phase"] = "prepared";
      record["credential_id"] = credential_id;
      record["credential_context"] = options.expected_context;
      record["new_reference"] = reference;
      record["old_reference"] = current.credential ? current.credential->get() : Json(nullptr);
      record["profile_before"] = options.expected_profile.get();
      record["profile_after"] = after.as_dict();
      record["pending_cleanup"] = Json::array();
      record["access_policy"] = std::string(ACCESS_POLICY);
      ops[id] = std::move(record);
      _write(data);
      _checkpoint("stage:prepared");
    } else {
      const Json& record = ops[id];
      if (_text(record, "upgrade_batch") != batch || _text(record, "profile") != slug ||
          !_same(_member(record, "profile_before"), options.expected_profile.get()) ||
          _member(record, "credential_context") != options.expected_context ||
          _member(_member(record, "profile_after"), "bot_id") != bot_id)
        fail("conflict");
    }
    const Json& record = ops[id];
    credential_id = _text(record, "credential_id");
    reference = _member(record, "new_reference");
  }

  store_secret(
      vault, credential_id, reference, token, options.expected_context,
      [&] {
        access::Transaction held;
        Json data = _read();
        operation(data, id)["phase"] = "creating";
        _write(data);
      },
      "stage");

  access::Transaction held;
  Json data = _read();
  Json& op = operation(data, id);
  if (!_same(profiles::get_profile(slug).as_dict(), options.expected_profile.get())) fail("conflict");
  op["phase"] = "secret_created";
  _write(data);
  _checkpoint("stage:secret_created");
  return _result(op);
}

Json preflight(std::string_view slug, const PreflightOptions& options) {
  profiles::validate_slug(slug);
  const Vault& vault = _provider(options.provider);
  {
    access::Transaction held;
    profiles::Registry registry = profiles::read_registry();
    access::_load({.strict = true});
    Json data = _read();
    const Json* record = nullptr;
    if (options.operation_id) {
      const Json& ops = data["operations"];
      if (auto it = ops.find(*options.operation_id); it != ops.end()) record = &*it;
    }
    if (record && (_text(*record, "profile") != slug || _text(*record, "kind") != options.mode)) fail("conflict");
    std::optional<profiles::Profile> current = _find(registry, slug);
    if (!record) {
      if (options.mode == "add" && current && (current->bot_id || current->credential)) fail("conflict");
      if (options.mode != "add" && !current) fail("missing");
      if (options.mode == "replace" && !current->credential) fail("missing");
    }
    if (current)
      assert_readable(*current, {.operation_id = options.operation_id});
    else
      assert_readable(slug, {.operation_id = options.operation_id});
  }
  Json status = vault.status(options.timeout);
  const std::string state = _text(status, "state");
  if (state != "unlocked") fail(state.empty() ? "unavailable" : state);
  return status;
}

Json _identity(std::string_view token, const std::optional<profiles::Profile>& current) {
  try {
    telegram::TelegramClient client(token, {.api_base = current ? current->api_base : std::nullopt});
    return client.get_me();
  } catch (const std::exception&) {
    fail("invalid_request");
  }
}

Json save_token(std::string_view slug, std::string_view token, std::string_view operation_id,
                const SaveOptions& options) {
  const std::string id = _id(operation_id);
  const std::string& mode = options.mode;
  if (mode != "add" && mode != "replace" && mode != "migration") fail("invalid_request");
  const Vault& vault = _provider(options.provider);
  {
    access::Transaction held;
    Json data = _read();
    const Json& ops = data["operations"];
    if (auto it = ops.find(id); it != ops.end()) {
      if (!_text(*it, "upgrade_batch").empty()) fail("conflict");
      if (_text(*it, "profile") != slug || _text(*it, "kind") != mode) fail("conflict");
      if (_committed(_text(*it, "phase"))) return _result(*it);
    }
  }
  const Json status = preflight(slug, {.mode = mode, .operation_id = id, .provider = options.provider});
  std::optional<profiles::Profile> current;
  {
    access::Transaction held;
    current = _find(profiles::read_registry(), slug);
  }
  const Json identity = options.identity ? options.identity->get() : _identity(token, current);
  const long long bot_id = bot_id_of(identity);

  access::Transaction held;
  Json data = _read();
  Json& ops = data["operations"];
  if (!ops.contains(id)) {
    current = _find(profiles::read_registry(), slug);
    if (mode != "add" && current && current->bot_id && *current->bot_id != bot_id) fail("conflict");
    profiles::validate_bot_identity(slug, bot_id);
    const std::string context = _text(status, "context");
    const std::string credential_id =
        current && current->credential_id ? *current->credential_id : bot_credentials::new_credential_id();
    const Json reference = bot_credentials::new_reference(credential_id);
    profiles::Profile after = profile_after(slug, current, options.label, bot_id, _text(identity, "username"),
                                            credential_id, reference, context, id);
    Json access_before = access::_load({.strict = true});
    Json access_after = access_before;
    if (options.grant_owner && mode == "add") grant_owner(access_after, slug);
    Json record = Json::object();
    record["operation_id"] = id;
    record["profile"] = std::string(slug);
    record["kind"] = mode;
    record["phase"] = "prepared";
    record["credential_id"] = credential_id;
    record["credential_context"] = context;
    record["new_reference"] = reference;
    record["old_reference"] = current && current->credential ? current->credential->get() : Json(nullptr);
    record["profile_before"] = _stored(current);
    record["profile_after"] = after.as_dict();
    record["access_before"] = std::move(access_before);
    record["access_after"] = std::move(access_after);
    record["pending_cleanup"] = Json::array();
    record["access_policy"] = std::string(ACCESS_POLICY);
    ops[id] = std::move(record);
    _write(data);
    _checkpoint("save:prepared");
  }
  Json& op = ops[id];
  const std::string phase = _text(op, "phase");
  if (phase == "prepared" || phase == "creating") {
    store_secret(
        vault, _text(op, "credential_id"), _member(op, "new_reference"), token, _text(op, "credential_context"),
        [&] {
          op["phase"] = "creating";
          _write(data);
        },
        "save");
    op["phase"] = "secret_created";
    _write(data);
    _checkpoint("save:secret_created");
  }
  if (_committed(_text(op, "phase"))) return _result(op);
  if (_text(op, "phase") != "secret_created") fail("conflict");
  return _commit(data, op, options.provider);
}

}  // namespace vardeko::credential_lifecycle
