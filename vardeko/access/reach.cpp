#include "vardeko/access/reach.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "vardeko/access/owners.hpp"
#include "vardeko/access/rules.hpp"
#include "vardeko/access/store.hpp"

namespace vardeko::access {
namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string> _threads_of(const std::optional<Json>& grant) {
  std::vector<std::string> threads;
  const Json* list = grant ? _at(&*grant, "threads") : nullptr;
  if (list == nullptr || !list->is_array()) return threads;
  for (const Json& item : *list) {
    if (item.is_string()) threads.push_back(item.get<std::string>());
  }
  return threads;
}

// The channel's data, refused when it cannot be read safely: a menu decided
// on unreadable data could be handed to the wrong people or taken from all.
Json _readable_data(std::string_view channel) {
  Json data = _load({.channel = std::string(channel)});
  if (const Json* marker = _at(&data, "_invalid"); marker != nullptr && *marker == Json(true)) {
    throw AccessDataError();
  }
  return data;
}

void _add_texts(std::set<std::string>& ids, const Json* list) {
  if (list == nullptr || !list->is_array()) return;
  for (const Json& item : *list) {
    if (item.is_string()) ids.insert(item.get<std::string>());
  }
}

}  // namespace

bool thread_allowed(const AuthContext& ctx, std::optional<std::string_view> thread) {
  if (ctx.group_node) return !thread || thread->empty() || *thread == DEFAULT_THREAD;
  if (ctx.legacy && ctx.channel == "telegram") return context_authorized(ctx);
  std::vector<std::string> threads = _threads_of(_profile_grant(ctx.user_id, ctx.profile, {.channel = ctx.channel}));
  auto listed = [&](std::string_view name) { return std::find(threads.begin(), threads.end(), name) != threads.end(); };
  return listed("*") || (thread && listed(*thread));
}

std::vector<std::string> allowed_threads(const AuthContext& ctx) {
  if (ctx.legacy && ctx.channel == "telegram") return {"*"};
  std::vector<std::string> threads = _threads_of(_profile_grant(ctx.user_id, ctx.profile, {.channel = ctx.channel}));
  if (threads.empty()) threads.emplace_back(DEFAULT_THREAD);
  return threads;
}

bool can_manage(const AuthContext& ctx) { return ctx.role == "owner"; }

bool can_rename(const AuthContext& ctx) {
  if (ctx.group_chat_id || ctx.channel != "telegram") return false;
  if (ctx.legacy && ctx.role == "owner") return true;
  std::optional<Json> grant = _profile_grant(ctx.user_id, ctx.profile, {.channel = ctx.channel});
  if (!grant || !grant->is_object()) return false;
  if (const Json* role = _at(&*grant, "role"); role != nullptr && *role == Json("owner")) return true;
  const Json* rename = _at(&*grant, "rename");
  return rename != nullptr && *rename == Json(true);
}

std::vector<UserId> owner_menu_ids(std::string_view profile, std::optional<long long> owner_id,
                                   const ChannelOption& option) {
  Json data = _readable_data(option.channel);
  std::vector<UserId> ids = _explicit_owner_ids(data, profile, option);
  if (option.channel == "telegram" && owner_id && *owner_id > 0 &&
      std::find(ids.begin(), ids.end(), UserId(*owner_id)) == ids.end()) {
    std::optional<AuthContext> legacy = _legacy_from_data(data, *owner_id, owner_id, profile);
    if (legacy && can_manage(*legacy)) ids.emplace_back(*owner_id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<UserId> owner_menu_cleanup_ids(std::string_view profile, const ChannelOption& option) {
  Json data = _readable_data(option.channel);
  const bool telegram = option.channel == "telegram";
  std::set<std::string> texts;
  if (const Json* users = _at(&data, "users"); users != nullptr && users->is_object()) {
    for (const auto& [key, entry] : users->items()) {
      if (_at(_at(&entry, "profiles"), profile) != nullptr) texts.insert(key);
    }
  }
  _add_texts(texts, _at(_at(&data, "profile_denials"), profile));
  if (telegram) _add_texts(texts, _at(_at(&data, "profile_user_pauses"), profile));
  std::vector<UserId> ids;
  for (const std::string& text : texts) {
    if (!telegram) {
      ids.emplace_back(text);
      continue;
    }
    // Telegram keys are validated decimal ids on load; anything else cannot
    // be a chat to take a menu from.
    long long number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error == std::errc() && end == text.data() + text.size()) ids.emplace_back(number);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace vardeko::access
