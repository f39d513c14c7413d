#include "vardeko/credential_lifecycle/retry.hpp"

#include <nlohmann/json.hpp>

#include "vardeko/access/transaction.hpp"
#include "vardeko/credential_lifecycle/activation.hpp"
#include "vardeko/credential_lifecycle/disconnect.hpp"
#include "vardeko/credential_lifecycle/removal.hpp"
#include "vardeko/credential_lifecycle/staging.hpp"

namespace vardeko::credential_lifecycle {

using bot_credentials::CredentialError;

Json retry(std::string_view operation_id, const RetryOptions& options) {
  const std::string id = _id(operation_id);
  access::Transaction held;
  Json data = _read();
  if (const Json& plan = _member(_member(data, "disconnects"), id); plan.is_object() && !plan.empty()) {
    return disconnect(id, {.all_profiles = _member(plan, "all_profiles") == true,
                           .delete_token = _member(plan, "delete_token") == true,
                           .provider = options.provider});
  }
  Json& ops = data["operations"];
  auto found = ops.find(id);
  if (found == ops.end() || !found->is_object() || found->empty()) throw CredentialError("missing");
  Json& op = *found;
  const std::string kind = _text(op, "kind");
  const std::string phase = _text(op, "phase");
  if (kind == "remove" || kind == "disconnect") return _finish_remove(data, op, options.provider);
  if (!_text(op, "upgrade_batch").empty() && !_committed(phase)) throw CredentialError("conflict");
  if (phase == "activation_pending") return _retry_cleanup(data, op, options.provider);
  if (phase == "reference_committed" || phase == "complete") return _result(op);
  if (phase == "prepared" || phase == "creating") throw CredentialError("conflict");
  return _commit(data, op, options.provider);
}

}  // namespace vardeko::credential_lifecycle
