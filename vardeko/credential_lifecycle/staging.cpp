#include "vardeko/credential_lifecycle/staging.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "vardeko/access/grants.hpp"
#include "vardeko/access/owners.hpp"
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

// Whether the profile is bound to a vault reference (an empty one is none).
bool holds_credential(const std::optional<profiles::Profile>& profile) {
  if (!profile || !profile->credential) return false;
  const Json& reference = profile->credential->get();
  return !reference.is_null() && !(reference.is_object() && reference.empty());
}

Json& operation(Json& data, const std::string& id) {
  Json& ops = data["operations"];
  auto it = ops.find(id);
  if (it == ops.end() || !it->is_object()) fail("conflict");  // gone between two sections
  return *it;
}

// The bot id of a getMe record: a positive whole number (a boolean is not one).
long long bot_id_of(const Json& identity) {
  const Json& id = _member(identity, "id");
  if (id.is_number_unsigned()) {
    if (id.get<unsigned long long>() > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      fail("invalid_request");
  } else if (!id.is_number_integer()) {
    fail("invalid_request");
  }
  if (id.get<long long>() <= 0) fail("invalid_request");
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
// `verify` reads a created secret back before it counts as stored.
void store_secret(const Vault& vault, const std::string& credential_id, const Json& reference,
                  std::string_view token, const std::string& context, const std::function<void()>& mark_creating,
                  std::string_view step, bool verify = true) {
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
    if (!verify) return;
    stored = vault.lookup(credential_id, reference, options);
  }
  if (!platform::crypto::constant_time_equal(stored, token)) fail("conflict");
}

// Gives the saved owner full access to the new profile in `access` (the
// after-image); nothing without a saved owner. CredentialError "conflict"
// when the profile already has explicit owners other than exactly the owner.
void grant_owner(Json& access, std::string_view slug) {
  std::optional<long long> owner = keychain::get_owner();
  if (!owner) return;
  const std::vector<access::UserId> owners = access::_explicit_owner_ids(access, slug);
  if (!owners.empty() && owners != std::vector<access::UserId>{access::UserId(*owner)}) fail("conflict");
  const std::string key = std::to_string(*owner);
  Json& users = access["users"];
  if (!users.is_object()) users = Json::object();
  if (!users.contains(key)) users[key] = Json{{"label", "Owner"}, {"enabled", true}, {"profiles", Json::object()}};
  Json& entry = users[key];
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
  using Clock = std::chrono::steady_clock;
  // One budget for the lock and the vault together, never above 15 seconds.
  const double budget = std::clamp(options.timeout, 0.0, MAX_PREFLIGHT_SECONDS);
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(budget));
  auto remaining = [&] {
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) fail("unavailable");
    return left;
  };
  profiles::validate_slug(slug);
  std::optional<std::string> id;
  if (options.operation_id) id = _id(*options.operation_id);
  {
    std::optional<access::Transaction> held;
    const double wait = remaining();
    try {
      held.emplace(access::TransactionOptions{.timeout = wait});
    } catch (const access::AccessLockTimeout&) {
      std::throw_with_nested(CredentialError("unavailable"));
    }
    profiles::Registry registry = profiles::read_registry();
    access::_load({.strict = true});
    Json data = _read();
    const Json* prior = nullptr;
    if (id) {
      const Json& ops = data["operations"];
      if (auto it = ops.find(*id); it != ops.end()) prior = &*it;
    }
    if (prior && (_text(*prior, "profile") != slug || _text(*prior, "kind") != options.mode)) fail("conflict");
    const std::optional<profiles::Profile> current = _find(registry, slug);
    if (!prior) {
      const bool has_credential = holds_credential(current);
      if (options.mode == "add" && current && (current->bot_id || has_credential)) fail("conflict");
      if ((options.mode == "replace" || options.mode == "migration") && !current) fail("missing");
      if (options.mode == "replace" && !has_credential) fail("missing");
    }
    assert_readable(slug, {.operation_id = id});
  }
  Json status = _provider(options.provider).status(remaining());
  remaining();
  const Json& state = _member(status, "state");
  if (state != "unlocked") fail(state.is_string() ? state.get<std::string>() : std::string("unavailable"));
  return status;
}

Json _identity(std::string_view token, const std::optional<profiles::Profile>& current) {
  try {
    telegram::TelegramClient client(token, {.api_base = current ? current->api_base : std::nullopt});
    return client.get_me();
  } catch (const std::exception&) {
    // An unreachable Telegram and a refused token look the same to the user.
    std::throw_with_nested(CredentialError("invalid_request"));
  }
}

namespace {

// The record of a new save: the identity, the vault context of the first
// preflight and the access document as read under the lock.
Json new_record(std::string_view slug, const std::string& id, const SaveOptions& options,
                const std::optional<profiles::Profile>& current, const Json& identity, long long bot_id,
                const std::string& context, const Json& access_before) {
  const std::string credential_id =
      current && current->credential_id && !current->credential_id->empty() ? *current->credential_id
                                                                            : bot_credentials::new_credential_id();
  const Json reference = bot_credentials::new_reference(credential_id);
  const std::optional<std::string> label =
      options.label && !options.label->empty() ? options.label : std::optional<std::string>();
  profiles::Profile after = profile_after(slug, current, label, bot_id, "", credential_id, reference, context, id);
  const Json& username = _member(identity, "username");
  after.username = username.is_string() ? std::optional<std::string>(username.get<std::string>()) : std::nullopt;

  Json access_after = access_before;
  if (options.grant_owner && options.mode == "add") grant_owner(access_after, slug);

  Json record = Json::object();
  record["operation_id"] = id;
  record["profile"] = std::string(slug);
  record["kind"] = options.mode;
  record["credential_id"] = credential_id;
  record["credential_context"] = context;
  record["new_reference"] = reference;
  record["old_reference"] = current && current->credential ? current->credential->get() : Json(nullptr);
  record["profile_before"] = _stored(current);
  record["profile_after"] = after.as_dict();
  record["phase"] = "prepared";
  record["pending_cleanup"] = Json::array();
  record["access_before"] = access_before;
  record["access_after"] = std::move(access_after);
  record["access_policy"] = std::string(ACCESS_POLICY);
  return record;
}

}  // namespace

Json save_token(std::string_view slug, std::string_view token, std::string_view operation_id,
                const SaveOptions& options) {
  const std::string id = _id(operation_id);
  const std::string& mode = options.mode;
  // Any other kind would journal a record no save can finish.
  if (mode != "add" && mode != "replace" && mode != "migration") fail("invalid_request");
  const Vault& vault = _provider(options.provider);

  // Stage 1: a committed operation of this id answers its result.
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

  // Stage 2, outside the lock: the checks and the bot's identity.
  const PreflightOptions checks{.mode = mode, .operation_id = id, .provider = options.provider};
  const Json status = preflight(slug, checks);
  std::optional<profiles::Profile> current = _find(profiles::read_registry(), slug);
  const Json validated = _stored(current);
  const Json identity = options.identity ? options.identity->get() : _identity(token, current);
  const long long bot_id = bot_id_of(identity);
  _checkpoint("save:identity");

  // Stage 3, under the lock: record, vault, commit.
  access::Transaction held;
  Json data = _read();
  Json& ops = data["operations"];
  current = _find(profiles::read_registry(), slug);
  const bool resumed = ops.contains(id);
  if (!resumed && !_same(_stored(current), validated)) fail("conflict");
  const Json access_before = access::_load({.strict = true});
  preflight(slug, checks);
  profiles::validate_bot_identity(slug, bot_id);
  if (mode == "replace" && (!current || current->bot_id != bot_id)) fail("conflict");
  if (mode == "migration" && current && current->bot_id && *current->bot_id != bot_id) fail("conflict");
  if (mode == "add" && !resumed && current && (holds_credential(current) || current->bot_id)) fail("conflict");
  if (!resumed) {
    ops[id] = new_record(slug, id, options, current, identity, bot_id, _text(status, "context"), access_before);
    _write(data);
    _checkpoint("save:prepared");
  } else if (_member(_member(ops[id], "profile_after"), "bot_id") != bot_id) {
    fail("conflict");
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
        "save", /*verify=*/false);
    op["phase"] = "secret_created";
    _write(data);
    _checkpoint("save:secret_created");
  }
  if (_committed(_text(op, "phase"))) return _result(op);
  if (_text(op, "phase") != "secret_created") fail("conflict");
  return _commit(data, op, options.provider);
}

}  // namespace vardeko::credential_lifecycle
