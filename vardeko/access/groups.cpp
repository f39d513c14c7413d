#include "vardeko/access/groups.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "vardeko/access/queries.hpp"
#include "vardeko/access/store.hpp"

namespace vardeko::access {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view NOT_A_GROUP_ID = "A Telegram group id is a negative integer.";
constexpr std::string_view NO_MEMBERS = "Add at least one member id.";
constexpr std::string_view BAD_CHIME = "chime must be normal, quiet, or off.";

bool _is_group_chat(std::string_view chat_type) { return chat_type == "group" || chat_type == "supergroup"; }

bool _holds_id(const Json* list, long long id) {
  return list != nullptr && list->is_array() && std::any_of(list->begin(), list->end(), [&](const Json& item) {
           return item.is_number_integer() && item.get<long long>() == id;
         });
}

// The ids, first occurrence kept, in order.
Json _unique_ids(const std::vector<long long>& ids) {
  Json kept = Json::array();
  for (long long id : ids) {
    if (!_holds_id(&kept, id)) kept.push_back(id);
  }
  return kept;
}

std::string _trim(std::string_view text) {
  const char* space = " \t\n\r\f\v";
  std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

// The loaded document and the group record of `chat_id` on the profile, or
// the refusal ("no group ..." or a failed check) with no document.
struct GroupLookup {
  std::optional<Json> data{};
  std::optional<Json> record{};
  std::optional<Result> error{};
};

GroupLookup _require_group(long long chat_id, std::string_view profile, std::string_view channel) {
  std::string key;
  try {
    key = _group_key(chat_id);
  } catch (const ValueError& error) {
    return {.error = Result{false, error.what()}};
  }
  if (Result check = validate_slug(profile, {.label = "Profile"}); !check.ok) return {.error = check};
  Json data = _load({.channel = std::string(channel)});
  const Json* record = _at(_at(&data, "groups"), key);
  const Json* owner = _at(record, "profile");
  if (record == nullptr || !record->is_object() || owner == nullptr || *owner != Json(profile)) {
    return {.error = Result{false, "no group " + key + " on " + std::string(profile) + "."}};
  }
  Json copy = *record;
  return {.data = std::move(data), .record = std::move(copy)};
}

// A change of one registered group: look it up, check, change, write.
template <typename Change>
Result _change_group(long long chat_id, const ProfileOptions& options, Change&& change) {
  GroupLookup found = _require_group(chat_id, options.profile, options.channel);
  if (found.error) return *found.error;
  Json& data = *found.data;
  Json& record = data["groups"][_group_key(chat_id)];
  if (std::optional<Result> refused = change(record)) return *refused;
  _write(data, {.channel = options.channel});
  return {true, ""};
}

std::optional<Result> _checked_id(long long id, std::string_view what) {
  try {
    _positive_id(id, what);
  } catch (const ValueError& error) {
    return Result{false, error.what()};
  }
  return std::nullopt;
}

}  // namespace

std::string _group_key(long long chat_id) {
  if (chat_id >= 0) throw ValueError(std::string(NOT_A_GROUP_ID));
  return std::to_string(chat_id);
}

long long _positive_id(long long id, std::string_view what) {
  if (id <= 0) throw ValueError(std::string(what) + " must be a positive integer.");
  return id;
}

std::optional<Json> group_grant(long long chat_id, const ProfileOptions& options) {
  if (chat_id >= 0) return std::nullopt;
  if (!validate_slug(options.profile, {.label = "Profile"}).ok) return std::nullopt;
  Json data = _load({.channel = options.channel});
  const Json* record = _at(_at(&data, "groups"), std::to_string(chat_id));
  if (record == nullptr || !record->is_object()) return std::nullopt;
  const Json* enabled = _at(record, "enabled");
  if (enabled != nullptr && *enabled == Json(false)) return std::nullopt;
  const Json* owner = _at(record, "profile");
  if (owner == nullptr || *owner != Json(options.profile)) return std::nullopt;
  return *record;
}

Json list_groups(const ListGroupsOptions& options) {
  Json data = _load({.channel = options.channel});
  const Json* groups = _at(&data, "groups");
  Json all = groups != nullptr && groups->is_object() ? *groups : Json::object();
  if (!options.profile) return all;
  Json kept = Json::object();
  for (auto& [key, record] : all.items()) {
    const Json* owner = _at(&record, "profile");
    if (owner != nullptr && *owner == Json(*options.profile)) kept[key] = record;
  }
  return kept;
}

Result _add_group(long long chat_id, const GroupOptions& options) {
  std::string key;
  try {
    key = _group_key(chat_id);
    for (long long member : options.members) _positive_id(member, "Member id");
  } catch (const ValueError& error) {
    return {false, error.what()};
  }
  if (options.members.empty()) return {false, std::string(NO_MEMBERS)};
  if (Result check = validate_slug(options.profile, {.label = "Profile"}); !check.ok) return check;
  if (Result check = validate_node_name(options.node); !check.ok) return check;
  const std::vector<long long> bots = options.ignore_bots.value_or(std::vector<long long>{});
  for (long long bot : bots) {
    if (auto refused = _checked_id(bot, "Bot id")) return *refused;
  }
  Json data = _load({.channel = options.channel});
  if (!data.contains("groups") || !data["groups"].is_object()) data["groups"] = Json::object();
  Json record = Json::object();
  record["profile"] = options.profile;
  record["enabled"] = true;
  record["label"] = _trim(options.label);
  record["members"] = _unique_ids(options.members);
  record["ignore_bots"] = _unique_ids(bots);
  record["node"] = options.node;
  record["chime"] = "normal";
  data["groups"][key] = std::move(record);
  _write(data, {.channel = options.channel});
  return {true, "group " + key + " is allowed on " + options.profile + "."};
}

Result _add_group_member(long long chat_id, long long user_id, const ProfileOptions& options) {
  Result done = _change_group(chat_id, options, [&](Json& record) -> std::optional<Result> {
    if (auto refused = _checked_id(user_id, "Member id")) return refused;
    if (!record.contains("members") || !record["members"].is_array()) record["members"] = Json::array();
    if (!_holds_id(&record["members"], user_id)) record["members"].push_back(user_id);
    return std::nullopt;
  });
  if (!done.ok) return done;
  return {true, "added " + std::to_string(user_id) + " to group " + std::to_string(chat_id) + "."};
}

Result _remove_group_member(long long chat_id, long long user_id, const ProfileOptions& options) {
  Result done = _change_group(chat_id, options, [&](Json& record) -> std::optional<Result> {
    if (auto refused = _checked_id(user_id, "Member id")) return refused;
    Json kept = Json::array();
    if (const Json* members = _at(&record, "members"); members != nullptr && members->is_array()) {
      for (const Json& item : *members) {
        if (!(item.is_number_integer() && item.get<long long>() == user_id)) kept.push_back(item);
      }
    }
    record["members"] = std::move(kept);
    return std::nullopt;
  });
  if (!done.ok) return done;
  return {true, "removed " + std::to_string(user_id) + " from group " + std::to_string(chat_id) + "."};
}

Result _add_ignore_bot(long long chat_id, long long bot_id, const ProfileOptions& options) {
  Result done = _change_group(chat_id, options, [&](Json& record) -> std::optional<Result> {
    if (auto refused = _checked_id(bot_id, "Bot id")) return refused;
    if (!record.contains("ignore_bots") || !record["ignore_bots"].is_array()) record["ignore_bots"] = Json::array();
    if (!_holds_id(&record["ignore_bots"], bot_id)) record["ignore_bots"].push_back(bot_id);
    return std::nullopt;
  });
  if (!done.ok) return done;
  return {true, "ignored bot " + std::to_string(bot_id) + " in group " + std::to_string(chat_id) + "."};
}

Result _set_group_chime(long long chat_id, const std::string& mode, const ProfileOptions& options) {
  if (std::find(CHIME_MODES.begin(), CHIME_MODES.end(), mode) == CHIME_MODES.end()) {
    return {false, std::string(BAD_CHIME)};
  }
  Result done = _change_group(chat_id, options, [&](Json& record) -> std::optional<Result> {
    record["chime"] = mode;
    return std::nullopt;
  });
  if (!done.ok) return done;
  return {true, "group " + std::to_string(chat_id) + " chime is " + mode + "."};
}

Result _remove_group(long long chat_id, const ProfileOptions& options) {
  GroupLookup found = _require_group(chat_id, options.profile, options.channel);
  if (found.error) return *found.error;
  found.data->at("groups").erase(_group_key(chat_id));
  _write(*found.data, {.channel = options.channel});
  return {true, "removed group " + std::to_string(chat_id) + "."};
}

std::optional<AuthContext> authorize_group(const SenderIdentity& update, const GroupAuthOptions& options) {
  if (!options.roster_ok || !validate_slug(options.profile, {.label = "Profile"}).ok) return std::nullopt;
  if (!_is_group_chat(update.chat_type)) return std::nullopt;
  if (!update.chat_id || *update.chat_id >= 0 || !update.from_id || *update.from_id <= 0) return std::nullopt;
  const long long chat_id = *update.chat_id;
  const long long sender = *update.from_id;
  // One read decides: every later step looks at this document.
  Json data = _load({.channel = "telegram"});
  const Json* record = _at(_at(&data, "groups"), std::to_string(chat_id));
  if (record == nullptr || !record->is_object()) return std::nullopt;
  if (const Json* enabled = _at(record, "enabled"); enabled == nullptr || *enabled != Json(true)) return std::nullopt;
  if (const Json* owner = _at(record, "profile"); owner == nullptr || *owner != Json(options.profile)) {
    return std::nullopt;
  }
  if (_denied(data, sender, options.profile) || _paused(data, sender, options.profile)) return std::nullopt;
  const Json* entry = _at(_at(&data, "users"), std::to_string(sender));
  if (const Json* enabled = _at(entry, "enabled"); enabled != nullptr && *enabled == Json(false)) return std::nullopt;
  if (!_holds_id(_at(record, "members"), sender)) return std::nullopt;
  const Json* node = _at(record, "node");
  if (node == nullptr || !node->is_string() || node->get_ref<const std::string&>().empty()) return std::nullopt;
  const std::string group_user = "g" + std::to_string(chat_id);
  return AuthContext{.user_id = group_user,
                     .profile = options.profile,
                     .role = "member",
                     .principal = state::Principal{group_user, options.profile},
                     .group_chat_id = chat_id,
                     .group_node = node->get<std::string>(),
                     .sender_id = sender,
                     .access_generation = _generation(data, sender, options.profile)};
}

std::string group_deny_reason(const SenderIdentity& update, const GroupDenyOptions& options) {
  if (!_is_group_chat(update.chat_type)) return "not-owner";
  if (!update.chat_id) return "group-unknown";
  if (!group_grant(*update.chat_id, {.profile = options.profile})) return "group-unknown";
  if (options.roster_label && *options.roster_label != "ok") {
    const std::string& label = *options.roster_label;
    if (label.rfind("roster-mismatch", 0) == 0 || label == "group-service") return label;
    return "roster-mismatch";
  }
  // Read again: the label follows whatever document each lookup saw.
  std::optional<Json> record = group_grant(*update.chat_id, {.profile = options.profile});
  Json empty = Json::object();
  const Json& group = record ? *record : empty;
  if (!update.from_id || profile_denied(*update.from_id, options.profile) ||
      !_holds_id(_at(&group, "members"), *update.from_id)) {
    return "sender-unknown";
  }
  return "not-owner";
}

}  // namespace vardeko::access
