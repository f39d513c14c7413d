#pragma once
// What an authorized person may do beyond talking to a bot: which threads
// they may work in, whether they manage or may rename the bot, and which
// private chats get the owner command menu. Every question reads the access
// file anew and takes no lock.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vardeko/access/records.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::access {

// Whether the context may work in `thread`. A group works only in the
// default thread (none and the empty text count as it); elsewhere the grant
// must list the thread or "*" (no fallback to the default thread).
bool thread_allowed(const AuthContext& ctx, std::optional<std::string_view> thread);
// The thread names the context may use, a new list; "*" stands for every
// thread. No grant, or a grant without threads, gives the default thread.
std::vector<std::string> allowed_threads(const AuthContext& ctx);

// Whether the context is an owner of its bot: its role alone decides.
bool can_manage(const AuthContext& ctx);
// Whether the person may change the bot's name and picture from a private
// Telegram chat: owners, and members whose grant carries the rename flag.
bool can_rename(const AuthContext& ctx);

// The private chats that get the bot's owner menu, ascending: its explicit
// owners and, on Telegram, the bound older single-bot owner while that owner
// is still served as one. AccessDataError when the file cannot be read safely.
std::vector<UserId> owner_menu_ids(std::string_view profile = config::DEFAULT_PROFILE,
                                   std::optional<long long> owner_id = std::nullopt,
                                   const ChannelOption& option = {});
// Every chat that may hold the owner menu from earlier, ascending: each user
// with a grant on the bot, whatever its role or state, each user denied on it
// and, on Telegram, each user paused on it. AccessDataError as above.
std::vector<UserId> owner_menu_cleanup_ids(std::string_view profile = config::DEFAULT_PROFILE,
                                           const ChannelOption& option = {});

}  // namespace vardeko::access
