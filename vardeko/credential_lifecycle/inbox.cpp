#include "vardeko/credential_lifecycle/inbox.hpp"

#include <nlohmann/json.hpp>

#include "vardeko/bot_discovery/pending.hpp"
#include "vardeko/credential_lifecycle/readable.hpp"
#include "vardeko/telegram/client.hpp"

namespace vardeko::credential_lifecycle {

Json inbox(std::string_view profile, const InboxOptions& options) {
  assert_readable(profile);
  Json out = Json::object();
  if (daemon_running()) {
    out["updates"] = bot_discovery::pending_updates(profile);
    return out;
  }
  const profiles::Profile saved = profiles::get_profile(profile);
  const std::string token = resolve_token(saved, {.provider = options.provider});
  telegram::TelegramClient client(token, {.api_base = saved.api_base});
  Json updates = Json::array();
  for (const auto& update : client.get_updates(std::nullopt, INBOX_POLL_SECONDS)) {
    const Json& raw = update.raw.get();
    updates.push_back(raw.is_null() ? Json(nullptr) : raw);
  }
  out["updates"] = std::move(updates);
  return out;
}

}  // namespace vardeko::credential_lifecycle
