#include "vardeko/credential_lifecycle.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "vardeko/access/transaction.hpp"

namespace vardeko::credential_lifecycle {

using Clock = std::chrono::steady_clock;

namespace {

std::string resolve_in_transaction(const profiles::Profile& profile, std::optional<Clock::time_point> deadline,
                                   const ResolveOptions& options) {
  assert_readable(profile);
  if (!profile.credential_id || profile.credential_id->empty() || !profile.credential ||
      profile.credential->get().is_null()) {
    throw bot_credentials::CredentialError("missing");
  }
  bot_credentials::ValueOptions lookup{.timeout = bot_credentials::DEFAULT_TIMEOUT,
                                       .expected_context = profile.credential_context};
  if (deadline) {
    double left = std::chrono::duration<double>(*deadline - Clock::now()).count();
    if (left <= 0) throw bot_credentials::CredentialError("unavailable");
    lookup.timeout = left;
  }
  const auto& provider = options.provider ? *options.provider : bot_credentials::_default();
  return provider.lookup(*profile.credential_id, profile.credential->get(), lookup);
}

std::optional<Clock::time_point> deadline_of(const ResolveOptions& options) {
  if (!options.timeout) return std::nullopt;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*options.timeout));
}

}  // namespace

void assert_readable(const profiles::Profile& /*profile*/) {}

std::string resolve_token(std::string_view slug, const ResolveOptions& options) {
  const auto deadline = deadline_of(options);
  access::Transaction held({.timeout = options.timeout});
  return resolve_in_transaction(profiles::get_profile(slug), deadline, options);
}

std::string resolve_token(const profiles::Profile& profile, const ResolveOptions& options) {
  const auto deadline = deadline_of(options);
  access::Transaction held({.timeout = options.timeout});
  return resolve_in_transaction(profile, deadline, options);
}

nlohmann::ordered_json _result(const ResultFields& fields) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["profile"] = fields.profile;
  out["credential_state"] = fields.credential_state;
  out["activation_state"] = fields.activation_state;
  out["operation_id"] = fields.operation_id;
  out["pending_cleanup"] = nlohmann::ordered_json::array();
  for (const auto& entry : fields.pending_cleanup) out["pending_cleanup"].push_back(entry.get());
  return out;
}

}  // namespace vardeko::credential_lifecycle
