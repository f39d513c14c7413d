#pragma once
// What the running bridge has kept of a bot's pending private messages, for
// a probe that must not poll the bot itself while the bridge does.
#include <string_view>

#include "vardeko/bot_discovery/storage.hpp"

namespace vardeko::bot_discovery {

inline constexpr std::string_view START_PROFILE_MESSAGE = "Start this saved bot profile to pair it.";

// The reduced updates kept in the profile's runtime record (an empty list
// when none). DiscoveryError "invalid_profile" for a profile that is not
// registered, the credential refusal's code and text while the profile's
// credential may not be read, "unavailable" START_PROFILE_MESSAGE when no
// healthy bridge of the saved identity serves the profile.
Json pending_updates(std::string_view profile);

}  // namespace vardeko::bot_discovery
