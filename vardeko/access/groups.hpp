#pragma once
// Telegram group chats a bot serves: the group records of the access
// registry, their lookups and changes, and the authorization of a message
// written in a registered group. A served group is one conversation: every
// member's message gets the group's context ("g" and the chat id), and the
// sender rides along for the per-person rules (denial, pause, generation).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/access/grants.hpp"
#include "vardeko/access/records.hpp"
#include "vardeko/access/rules.hpp"
#include "vardeko/access/writers.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::access {

inline constexpr std::array<std::string_view, 3> CHIME_MODES{"normal", "quiet", "off"};

// The group key of a chat: its id in decimal with the minus sign. ValueError
// "A Telegram group id is a negative integer." for 0 and above.
std::string _group_key(long long chat_id);
// `id` when above 0; else ValueError "<what> must be a positive integer.".
long long _positive_id(long long id, std::string_view what);

// The enabled group record of the chat for the profile, read anew; none for
// a chat id that is not negative, a bad profile slug, no record, a disabled
// record or a record of another profile.
std::optional<nlohmann::ordered_json> group_grant(long long chat_id, const ProfileOptions& options = {});

struct ListGroupsOptions {
  std::optional<std::string> profile{};  // none: the groups of every profile
  std::string channel{"telegram"};
};
// The group records, disabled ones included, in the document's key order.
nlohmann::ordered_json list_groups(const ListGroupsOptions& options = {});

struct GroupOptions {
  std::vector<long long> members{};
  std::string node{};
  std::string label{};
  std::optional<std::vector<long long>> ignore_bots{};
  std::string profile{config::DEFAULT_PROFILE};
  std::string channel{"telegram"};
};
// Registers the group for the profile, replacing any record of the chat
// whole (whatever profile it belonged to): enabled, chime "normal".
Result _add_group(long long chat_id, const GroupOptions& options);
inline const auto add_group = _serialized_writer(&_add_group);

Result _add_group_member(long long chat_id, long long user_id, const ProfileOptions& options);
inline const auto add_group_member = _serialized_writer(&_add_group_member);

Result _remove_group_member(long long chat_id, long long user_id, const ProfileOptions& options);
inline const auto remove_group_member = _serialized_writer(&_remove_group_member);

Result _add_ignore_bot(long long chat_id, long long bot_id, const ProfileOptions& options);
inline const auto add_ignore_bot = _serialized_writer(&_add_ignore_bot);

// `mode` is one of CHIME_MODES, exactly.
Result _set_group_chime(long long chat_id, const std::string& mode, const ProfileOptions& options);
inline const auto set_group_chime = _serialized_writer(&_set_group_chime);

Result _remove_group(long long chat_id, const ProfileOptions& options);
inline const auto remove_group = _serialized_writer(&_remove_group);

// --- Messages written in a group --------------------------------------------------

struct GroupAuthOptions {
  std::string profile{config::DEFAULT_PROFILE};
  // The verdict of the roster check; a message is never served without it.
  bool roster_ok = false;
};
// The group's shared context for a message from one of its members, decided
// on one read of the Telegram access file; none for any refusal.
std::optional<AuthContext> authorize_group(const SenderIdentity& update, const GroupAuthOptions& options = {});

struct GroupDenyOptions {
  std::string profile{config::DEFAULT_PROFILE};
  std::optional<std::string> roster_label{};
};
// The short label of why a group message was refused: "not-owner",
// "group-unknown", a roster label, "sender-unknown".
std::string group_deny_reason(const SenderIdentity& update, const GroupDenyOptions& options = {});

}  // namespace vardeko::access
