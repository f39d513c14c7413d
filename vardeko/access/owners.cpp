#include "vardeko/access/owners.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "vardeko/access/rules.hpp"
#include "vardeko/access/store.hpp"

namespace vardeko::access {
namespace {

using Json = nlohmann::ordered_json;


// Telegram keys its users by decimal ids; an id that does not read as one is
// kept as its text rather than dropped.
UserId id_of(const std::string& key, std::string_view channel) {
  if (channel != "telegram") return key;
  long long number = 0;
  auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), number);
  if (error != std::errc() || end != key.data() + key.size()) return key;
  return number;
}

}  // namespace

std::vector<UserId> _explicit_owner_ids(const Json& data, std::string_view profile, const ChannelOption& option) {
  std::vector<UserId> owners;
  const Json* users = _at(&data, "users");
  if (users == nullptr || !users->is_object()) return owners;
  for (const auto& [key, record] : users->items()) {
    UserId id = id_of(key, option.channel);
    if (const Json* enabled = _at(&record, "enabled"); enabled != nullptr && *enabled == Json(false)) continue;
    if (_denied(data, id, profile)) continue;
    if (option.channel == "telegram" && _paused(data, id, profile)) continue;
    const Json* role = _at(_at(_at(&record, "profiles"), profile), "role");
    if (role != nullptr && *role == Json("owner")) owners.push_back(std::move(id));
  }
  return owners;
}

std::vector<UserId> owner_ids(std::string_view profile, const ChannelOption& option) {
  std::vector<UserId> owners = _explicit_owner_ids(_load({.channel = option.channel}), profile, option);
  // Integers sort by value and before any text id; texts by their text.
  std::sort(owners.begin(), owners.end());
  return owners;
}

}  // namespace vardeko::access
