#pragma once
// Resuming a recorded credential operation, or a disconnect plan, from its
// operation id alone.
#include <string_view>

#include "vardeko/credential_lifecycle/journal.hpp"

namespace vardeko::credential_lifecycle {

struct RetryOptions {
  const Vault* provider{};
};
// The answer of the step that resumes the record: a disconnect result, a
// removal's, a clean-up's or a commit's result record, or the record's own
// result once committed. CredentialError "missing" for an unknown id,
// "conflict" for a record that needs its token again or waits for its batch.
Json retry(std::string_view operation_id, const RetryOptions& options = {});

}  // namespace vardeko::credential_lifecycle
