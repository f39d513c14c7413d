#pragma once
// The read side of the settings contract: the descriptors of every setting,
// whether this bridge can serve one bot's settings now, and a bot's stored
// layers with, for one person, the value in force of every preference.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::bot_settings {

// One {"key", "scope", "require", "label"} per preference ("preference";
// require true, "off-only" for ack.mode), then per bot control ("bot";
// require false), in catalog order. A new list on each call.
nlohmann::ordered_json describe();

// {"contract", "contract_version", "store" ("absent", "invalid" or
// "active"), "supported", "readable", "writable", "ready", "target" (24 hex
// digits naming the profile and its bot), "keys", "revision"}. Reads, and
// tests the daemon lock; changes nothing. invalid_request for a bad profile
// slug, target_changed when the stored record belongs to another bot.
nlohmann::ordered_json capability(std::string_view profile);

// {"revision", "activated", "defaults", "required", "bot", "descriptors",
// "values" (one {"key", "value", "source", "label"} per preference for the
// user; null without a user), "user_id"}. invalid_request for a bad profile
// slug; a store that cannot be read fails with its own error.
nlohmann::ordered_json get_settings(std::string_view profile,
                                    const std::optional<std::string>& user_id = std::nullopt);

}  // namespace vardeko::bot_settings
