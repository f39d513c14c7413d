#pragma once
// Small questions on the access registry that other modules ask: the stored
// form of a user id, and a fingerprint of the registry file that changes with
// every byte of it.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/access/records.hpp"
#include "vardeko/access/transaction.hpp"

namespace vardeko::access {

// The key under which the channel's access file stores the user. Telegram: the
// decimal text of a positive whole number (a text must be digits without a
// leading zero); ValueError "Telegram user id must be a positive integer" or,
// for 0 and below, "Telegram user id must be a positive private-chat id".
// Other channels: the id text unchanged (ValueError for an empty one). A bad
// channel name fails with its own ValueError.
std::string _normalize_id(const UserId& user_id, const ChannelOption& option = {});

// The SHA-256 of the channel's access file as stored (64 lower-case hex
// digits); "missing" when there is no file, "invalid" when it cannot be read
// (a dangling link included). Reads the file on every call.
std::string revision(const ChannelOption& option = {});

// Lifts the user's denial on the bot in loaded data: every occurrence of the
// id text leaves the bot's denial list, the others keep their order, and the
// list stays (empty when it held only this user). Generations and pauses are
// left alone. Run inside the access transaction, before the data is written.
void _clear_denial(nlohmann::ordered_json& data, const std::string& user_id, std::string_view profile);

// Whether the user is shut out of the bot, from a fresh read of the access
// file: denied (everyone, while the file cannot be read safely) and, on
// Telegram only, also paused on the bot or disabled everywhere.
bool profile_denied(const UserId& user_id, std::string_view profile = config::DEFAULT_PROFILE,
                    const ChannelOption& option = {});

}  // namespace vardeko::access
