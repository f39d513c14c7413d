#pragma once
// Disconnecting the default profile, or every profile, in one journaled batch
// of removals that a repeated call resumes; and deleting the tokens that a
// removed profile left in the vault.
#include <string_view>

#include "vardeko/credential_lifecycle/journal.hpp"

namespace vardeko::credential_lifecycle {

struct DisconnectOptions {
  bool all_profiles = false;
  bool delete_token = false;
  const Vault* provider{};
};
// {"items": [...], "operation_id", "pending_cleanup": bool}. Each item is a
// removal's or purge's result, or an item error {"profile" | "operation_id",
// "error": {"code", "message"}}.
Json disconnect(std::string_view operation_id, const DisconnectOptions& options = {});

// Turns the retained record into a removal of its own that deletes its
// tokens; an operation already stored under `operation_id` is continued.
Json _purge_retained(std::string_view retained_id, std::string_view operation_id, const Vault* provider);

}  // namespace vardeko::credential_lifecycle
