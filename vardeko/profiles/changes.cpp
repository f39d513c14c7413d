// Registration and changes of bot profiles. Each change is one
// read-modify-write of the whole registry inside the access transaction, so
// two changes from any threads or processes never lose one another.
#include <exception>

#include <nlohmann/json.hpp>

#include "vardeko/access/transaction.hpp"
#include "vardeko/addons.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/keychain.hpp"
#include "vardeko/local_api.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::profiles {

namespace {

Profile* _find(Registry& registry, std::string_view slug) {
  for (auto& [key, profile] : registry) {
    if (key == slug) return &profile;
  }
  return nullptr;
}

// Adds the entry, or replaces it where it stands.
void _put(Registry& registry, std::string_view slug, const Profile& profile) {
  if (Profile* current = _find(registry, slug)) {
    *current = profile;
  } else {
    registry.emplace_back(std::string(slug), profile);
  }
}

Profile _store(std::string_view slug, const Profile& updated) {
  Registry registry = read_registry();
  _put(registry, slug, updated);
  write_registry(registry);
  return updated;
}

Profile _new_profile(std::string_view slug, const std::optional<std::string>& label) {
  std::string name(slug);
  return Profile{.slug = name,
                 .label = label && !label->empty() ? *label : name,
                 .token_account = keychain::token_account(name)};
}

}  // namespace

void validate_bot_identity(std::string_view slug, std::optional<long long> bot_id) {
  validate_slug(slug);
  if (!bot_id) return;
  if (*bot_id <= 0) throw ProfileError(std::string(BAD_BOT_ID_MESSAGE));
  for (const auto& [key, profile] : read_registry()) {
    if (profile.slug != slug && profile.bot_id == bot_id) {
      throw ProfileError("bot id " + std::to_string(*bot_id) + " is already configured for profile '" + profile.slug +
                         "'.");
    }
  }
}

Profile upsert_profile(std::string_view slug, const UpsertOptions& options) {
  access::Transaction transaction;
  validate_bot_identity(slug, options.bot_id);
  Registry registry = read_registry();
  Profile current;
  if (Profile* stored = _find(registry, slug)) {
    current = *stored;
  } else if (slug == config::DEFAULT_PROFILE) {
    current = _default_profile();
  } else {
    current = _new_profile(slug, options.label);
  }
  bool bot_changes = options.bot_id && options.bot_id != current.bot_id;
  if (is_managed(current) && bot_changes) throw ProfileError(std::string(MANAGED_IDENTITY_MESSAGE));
  bool enabled_changes = options.enabled && *options.enabled != current.enabled;

  Profile updated = current;
  if (!current.generation || bot_changes || enabled_changes) updated.generation = _new_generation();
  if (options.label && !options.label->empty()) {
    updated.label = *options.label;
  } else if (current.label.empty()) {
    updated.label = std::string(slug);
  }
  if (options.bot_id) updated.bot_id = options.bot_id;
  if (options.username) updated.username = options.username;
  if (options.enabled) updated.enabled = *options.enabled;

  _put(registry, slug, updated);
  write_registry(registry);
  return updated;
}

Profile set_enabled(std::string_view slug, bool enabled) {
  access::Transaction transaction;
  Profile updated = get_profile(slug);
  if (updated.enabled != enabled) updated.generation = _new_generation();
  updated.enabled = enabled;
  return _store(slug, updated);
}

Profile set_request_router(std::string_view slug, bool enabled) {
  access::Transaction transaction;
  validate_slug(slug);
  Registry registry = read_registry();
  Profile* current = _find(registry, slug);
  if (current == nullptr) throw ProfileError(_no_profile_message(slug));
  Profile updated = *current;
  updated.request_router = enabled;
  _put(registry, slug, updated);
  write_registry(registry);
  return updated;
}

Profile set_api_base(std::string_view slug, std::optional<std::string_view> api_base) {
  std::optional<std::string> base;
  try {
    base = local_api::normalize_api_base(api_base);
  } catch (const local_api::LocalApiError& error) {
    std::throw_with_nested(ProfileError(error.what()));
  }
  access::Transaction transaction;
  Profile updated = get_profile(slug);
  updated.api_base = base;
  return _store(slug, updated);
}

Profile ensure_generation(std::string_view slug) {
  access::Transaction transaction;
  Profile current = get_profile(slug);
  if (!current.enabled || !current.bot_id) throw ProfileError(std::string(MONITORING_MESSAGE));
  if (current.generation) return current;
  current.generation = _new_generation();
  return _store(slug, current);
}

void remove_profile(std::string_view slug) {
  access::Transaction transaction;
  validate_slug(slug);
  if (slug == config::DEFAULT_PROFILE) throw ProfileError(std::string(DEFAULT_NOT_REMOVABLE_MESSAGE));
  Registry registry = read_registry();
  Profile* current = _find(registry, slug);
  if (current == nullptr) throw ProfileError(_no_profile_message(slug));
  if (is_managed(*current)) throw ProfileError(std::string(MANAGED_REMOVAL_MESSAGE));
  std::erase_if(registry, [&](const auto& member) { return member.first == slug; });
  write_registry(registry);
  // The profile is gone whatever happens to its persona binding; a binding
  // left behind only names a bot that no longer exists.
  try {
    addons::drop_bot_mapping(slug);
  } catch (const std::exception&) {
  }
}

}  // namespace vardeko::profiles
