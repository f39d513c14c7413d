#include "vardeko/credential_lifecycle/readable.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "vardeko/access/transaction.hpp"
#include "vardeko/lock.hpp"

namespace vardeko::credential_lifecycle {

using Clock = std::chrono::steady_clock;

namespace {

bool staged_by_batch(const Json& op) {
  const Json& batch = _member(op, "upgrade_batch");
  const std::string phase = _text(op, "phase");
  return batch.is_string() && !batch.get_ref<const std::string&>().empty() &&
         (phase == "prepared" || phase == "creating" || phase == "secret_created");
}

// `holder` is the profile whose credential is in question, none when it does
// not exist.
void check(std::string_view slug, const std::optional<profiles::Profile>& holder,
           const std::optional<std::string>& operation_id) {
  Json data;
  std::vector<std::string> doubtful;
  try {
    data = _read();
  } catch (const JournalError&) {
    Salvage salvage = _salvage(data);
    doubtful = std::move(salvage.doubtful_profiles);
  }
  if (std::find(doubtful.begin(), doubtful.end(), slug) != doubtful.end())
    throw bot_credentials::CredentialError("unavailable");
  for (const auto& [key, op] : data["operations"].items()) {
    if (_text(op, "profile") != slug) continue;
    if (staged_by_batch(op)) continue;
    const std::string phase = _text(op, "phase");
    if (_text(op, "kind") == "remove" && phase == "cleanup_pending") {
      const Json& record_id = _member(op, "credential_id");
      if (!holder || !holder->credential_id || record_id != *holder->credential_id) continue;
    }
    if (operation_id && key == *operation_id) continue;
    if (!_committed(phase)) throw bot_credentials::CredentialError("unavailable");
  }
}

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
  return _provider(options.provider).lookup(*profile.credential_id, profile.credential->get(), lookup);
}

std::optional<Clock::time_point> deadline_of(const ResolveOptions& options) {
  if (!options.timeout) return std::nullopt;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*options.timeout));
}

}  // namespace

void assert_readable(const profiles::Profile& profile, const ReadableOptions& options) {
  access::Transaction held;
  check(profile.slug, profile, options.operation_id);
}

void assert_readable(std::string_view slug, const ReadableOptions& options) {
  access::Transaction held;
  std::optional<profiles::Profile> holder;
  for (auto& [key, profile] : profiles::read_registry())
    if (key == slug) holder = std::move(profile);
  check(slug, holder, options.operation_id);
}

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

bool daemon_running() { return lock::held_elsewhere(); }

}  // namespace vardeko::credential_lifecycle
