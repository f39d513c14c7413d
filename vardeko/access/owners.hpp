#pragma once
// Who owns a bot as the access registry records it: the users whose grant on
// the bot carries the owner role and who may use it at all.
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/access/records.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::access {

// The bot's owners on loaded data, in the order of its "users" map: users
// that are not disabled, not denied on the bot and, on Telegram, not paused
// on it, whose grant on the bot has the role "owner". Telegram ids come back
// as integers, other channels' as their text. Data that cannot be read
// safely (marked "_invalid") has no owners.
std::vector<UserId> _explicit_owner_ids(const nlohmann::ordered_json& data, std::string_view profile,
                                        const ChannelOption& option = {});

// The bot's owners, loaded anew, in ascending order (numerically for Telegram
// ids). Empty when the channel has no access file or the file cannot be read
// safely; errors the loader raises reach the caller.
std::vector<UserId> owner_ids(std::string_view profile = config::DEFAULT_PROFILE, const ChannelOption& option = {});

}  // namespace vardeko::access
