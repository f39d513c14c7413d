#pragma once
// The changing side of the access registry for private chats: registering a
// bot's owner, admitting users with their nodes and threads, adding and
// withdrawing single node grants, a member's right to rename the bot, and the
// list of a bot's users. Every change runs in the serialized frame of its
// channel, so changes from any thread or process never lose one another.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/access/records.hpp"
#include "vardeko/access/writers.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::access {

inline constexpr std::string_view WILDCARD = "*";

// A new grant record of exactly "role", "nodes" and "threads": an unknown
// role becomes "member", no nodes an empty list, no threads DEFAULT_THREAD.
nlohmann::ordered_json _grant(std::string_view role,
                              const std::optional<std::vector<std::string>>& nodes = std::nullopt,
                              const std::optional<std::vector<std::string>>& threads = std::nullopt);

// The bot profile and channel an access change works on.
struct ProfileOptions {
  std::string profile{config::DEFAULT_PROFILE};
  std::string channel{"telegram"};
};

struct OwnerOptions {
  std::string label{"Owner"};
  std::string profile{config::DEFAULT_PROFILE};
  std::string channel{"telegram"};
};
// Registers the user as an owner of the bot unless a grant there exists
// already (that grant stays as it is); enables the user and lifts a removal
// from the bot. On the default Telegram bot the older single-user state is
// carried over to the owner.
Result _ensure_owner(const UserId& user_id, const OwnerOptions& options);
inline const auto ensure_owner = _serialized_writer(&_ensure_owner);

struct UserOptions {
  std::string label{};
  std::string role{"member"};
  std::optional<std::vector<std::string>> nodes{};
  std::optional<std::vector<std::string>> threads{};
  std::string profile{config::DEFAULT_PROFILE};
  std::string channel{"telegram"};
};
// Admits the user on the bot with a new grant that replaces the old one
// whole; enables the user and lifts a removal from the bot.
Result _add_user(const UserId& user_id, const UserOptions& options);
inline const auto add_user = _serialized_writer(&_add_user);

struct GrantNodeOptions {
  std::optional<std::vector<std::string>> threads{};
  std::string profile{config::DEFAULT_PROFILE};
  std::string channel{"telegram"};
};
// Adds one node (and threads) to a registered user's grant on the bot,
// making a member grant when there is none. Neither enables the user nor
// lifts a removal.
Result _grant_node(const UserId& user_id, const std::string& node, const GrantNodeOptions& options);
inline const auto grant_node = _serialized_writer(&_grant_node);

// Withdraws every entry equal to `node` from the user's grant on the bot.
Result _revoke_node(const UserId& user_id, const std::string& node, const ProfileOptions& options);
inline const auto revoke_node = _serialized_writer(&_revoke_node);

// Gives a member the right to rename the bot (`allowed`) or takes it away.
// An owner's right comes from the role and is never written.
Result _set_rename(const UserId& user_id, bool allowed, const ProfileOptions& options);
inline const auto set_rename = _serialized_writer(&_set_rename);

// Turns the installation's multi-user switch on or off: the "multi-user" file
// of the state folder holds "on" or "off" and a line break. It has no channel
// and always runs in the Telegram transaction, so it is refused like any other
// change while that access file cannot be read safely.
Result _set_multi_user(bool enabled);
inline const auto set_multi_user = _serialized_writer(&_set_multi_user);

struct ListUsersOptions {
  std::optional<std::string> profile{};  // none: every user
  std::string channel{"telegram"};
};
// The users map of the channel's access file, loaded anew (no lock), or only
// the users with a grant on the profile, in file order. A file that cannot be
// read safely lists nobody.
nlohmann::ordered_json list_users(const ListUsersOptions& options = {});

}  // namespace vardeko::access
