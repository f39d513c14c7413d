#pragma once
// Tests of the credential lifecycle: a vault kept in memory (with failures to
// order and every call recorded), a private state folder, and helpers that
// read back the journal and the registries.
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "testing/state_folder.hpp"
#include "vardeko/bot_credentials/test_support.hpp"
#include "vardeko/access/store.hpp"
#include "vardeko/credential_lifecycle/journal.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::credential_lifecycle::testing_lifecycle {

using json = nlohmann::ordered_json;

// Thrown by a checkpoint hook: the process "ends" at that step.
struct Crash : std::runtime_error {
  Crash() : std::runtime_error("crash") {}
};

class MemoryVault : public Vault {
 public:
  std::string state = "unlocked";
  std::string context = "user-501";

  json status(double timeout) const override {
    note("status", timeout_ok(timeout));
    fail_if("status");
    return json{{"provider", "tarnix-secrets"},
                {"protocol_version", 1},
                {"state", state},
                {"context", context},
                {"capabilities", json::array({"create", "discard", "lookup", "status"})}};
  }
  std::string lookup(std::string_view id, const json& reference,
                     const bot_credentials::ValueOptions& options) const override {
    const std::string name = check(id, reference, options, "lookup");
    std::lock_guard lock(mutex_);
    auto it = secrets_.find(name);
    if (it == secrets_.end()) throw bot_credentials::CredentialError("missing");
    return it->second;
  }
  void create(std::string_view id, const json& reference, std::string_view value,
              const bot_credentials::ValueOptions& options) const override {
    const std::string name = check(id, reference, options, "create");
    std::lock_guard lock(mutex_);
    secrets_[name] = std::string(value);
  }
  bool discard(std::string_view id, const json& reference,
               const bot_credentials::ValueOptions& options) const override {
    const std::string name = check(id, reference, options, "discard");
    std::lock_guard lock(mutex_);
    return secrets_.erase(name) > 0;
  }

  // Every later call of `op` fails with `code` ("" stops that).
  void fail(const std::string& op, const std::string& code) {
    std::lock_guard lock(mutex_);
    if (code.empty())
      failures_.erase(op);
    else
      failures_[op] = code;
  }
  // Only the call of `op` on `name` fails.
  void fail_name(const std::string& name, const std::string& code) {
    std::lock_guard lock(mutex_);
    name_failures_[name] = code;
  }
  void put(const json& reference, const std::string& value) {
    std::lock_guard lock(mutex_);
    secrets_[reference["name"].get<std::string>()] = value;
  }
  bool holds(const json& reference) const {
    std::lock_guard lock(mutex_);
    return secrets_.count(reference["name"].get<std::string>()) > 0;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return secrets_.size();
  }
  // "op" or "op name" for each call, in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count(const std::string& op) const {
    std::size_t n = 0;
    for (const auto& c : calls())
      if (c.rfind(op, 0) == 0) ++n;
    return n;
  }
  // Runs inside every call after it is recorded (a test moves its clock).
  std::function<void(const std::string& op)> on_call{};

 private:
  static std::string timeout_ok(double timeout) { return timeout > 0 ? "" : " (no time)"; }
  void note(const std::string& op, const std::string& what) const {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(what.empty() ? op : op + what);
    }
    if (on_call) on_call(op);
  }
  void fail_if(const std::string& op) const {
    std::lock_guard lock(mutex_);
    if (auto it = failures_.find(op); it != failures_.end()) throw bot_credentials::CredentialError(it->second);
  }
  std::string check(std::string_view id, const json& reference, const bot_credentials::ValueOptions& options,
                    const std::string& op) const {
    const std::string name = bot_credentials::validate_reference(id, reference);
    note(op, " " + name);
    fail_if(op);
    {
      std::lock_guard lock(mutex_);
      if (auto it = name_failures_.find(name); it != name_failures_.end())
        throw bot_credentials::CredentialError(it->second);
    }
    if (state != "unlocked") throw bot_credentials::CredentialError(state);
    if (options.expected_context && *options.expected_context != context)
      throw bot_credentials::CredentialError("permission_denied");
    return name;
  }

  mutable std::mutex mutex_;
  mutable std::map<std::string, std::string> secrets_;
  mutable std::vector<std::string> calls_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, std::string> name_failures_;
};

// A managed profile bound to `reference` (and owning `older` before it).
inline profiles::Profile managed(const std::string& slug, long long bot_id, const std::string& credential_id,
                                 const json& reference, const std::vector<json>& older = {},
                                 const std::string& context = "user-501") {
  profiles::Profile p;
  p.slug = slug;
  p.label = slug;
  p.token_account = profiles::token_account(slug);
  p.bot_id = bot_id;
  p.generation = profiles::_new_generation();
  p.credential_id = credential_id;
  p.credential = profiles::JsonValue(reference);
  for (const auto& r : older) p.owned_revisions.push_back(profiles::JsonValue(r));
  p.owned_revisions.push_back(profiles::JsonValue(reference));
  p.credential_context = context;
  p.activation_state = "active";
  return p;
}

inline json journal() { return _read(); }
inline json operation(const std::string& id) { return journal()["operations"][id]; }
inline std::optional<profiles::Profile> profile(const std::string& slug) {
  return _find(profiles::read_registry(), slug);
}
inline void put_profile(const profiles::Profile& p) {
  auto registry = profiles::read_registry();
  _put(registry, p);
  profiles::write_registry(registry);
}

// Ends the current call at `step` the first time it is reached.
class CrashAt {
 public:
  explicit CrashAt(std::string step)
      : step_(std::move(step)), seam_([this](std::string_view at) {
          if (!fired_ && at == step_) {
            fired_ = true;
            throw Crash();
          }
        }) {}
  bool fired() const { return fired_; }

 private:
  std::string step_;
  bool fired_ = false;
  ScopedCheckpoint seam_;
};

// A canonical operation id of its own for every call.
inline std::string new_id() { return _id(platform::crypto::uuid4_hex()); }

}  // namespace vardeko::credential_lifecycle::testing_lifecycle
