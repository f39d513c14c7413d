#include "vardeko/access/turn.hpp"

#include <climits>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_writer.hpp"
#include "vardeko/access/document.hpp"
#include "vardeko/access/rules.hpp"

namespace vardeko::access {
namespace {
using Json = nlohmann::ordered_json;

constexpr std::string_view INVALID_RECORD = "invalid turn access metadata";
constexpr std::string_view INVALID_PRIVATE = "invalid private turn access metadata";
constexpr std::string_view INVALID_GROUP = "invalid group turn access metadata";

// The carried fields, in the order the value lists them.
const std::set<std::string>& _carried_keys() {
  static const std::set<std::string> keys{"access_generation", "group_chat_id", "group_node", "legacy",
                                          "profile",           "role",          "sender_id",  "user_id"};
  return keys;
}

template <typename T>
Json _or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A JSON integer (never a flag or a fraction) that fits a long long.
std::optional<long long> _integer(const Json& value) {
  if (value.is_number_unsigned()) {
    auto number = value.get<unsigned long long>();
    if (number > static_cast<unsigned long long>(LLONG_MAX)) return std::nullopt;
    return static_cast<long long>(number);
  }
  if (value.is_number_integer()) return value.get<long long>();
  return std::nullopt;
}

[[noreturn]] void _invalid(std::string_view message) { throw ValueError(std::string(message)); }

Json _read(std::string_view raw) {
  try {
    return platform::json::loads(raw, {.object_builder = _unique_object});
  } catch (const platform::json::JsonReadError& error) {
    throw ValueError(error.what());
  }
}

}  // namespace

std::map<std::string, std::string> turn_send_env(const AuthContext* ctx) {
  if (ctx == nullptr || ctx->channel != "telegram") return {};
  Json record = Json::object();
  record["access_generation"] = ctx->access_generation;
  record["group_chat_id"] = _or_null(ctx->group_chat_id);
  record["group_node"] = _or_null(ctx->group_node);
  record["legacy"] = ctx->legacy;
  record["profile"] = ctx->profile;
  record["role"] = ctx->role;
  record["sender_id"] = _or_null(ctx->sender_id);
  record["user_id"] = std::holds_alternative<long long>(ctx->user_id) ? Json(std::get<long long>(ctx->user_id))
                                                                      : Json(std::get<std::string>(ctx->user_id));
  std::string text = platform::json::dumps(
      record, {.item_separator = ",", .key_separator = ":", .ensure_ascii = true, .sort_keys = true});
  return {{std::string(TURN_ACCESS_ENV), std::move(text)}};
}

AuthContext _parse_turn_access(std::string_view raw) {
  Json record = _read(raw);
  if (!record.is_object()) _invalid(INVALID_RECORD);
  std::set<std::string> keys;
  for (const auto& item : record.items()) keys.insert(item.key());
  if (keys != _carried_keys()) _invalid(INVALID_RECORD);
  const Json& profile = record["profile"];
  if (!profile.is_string() || !validate_slug(profile.get_ref<const std::string&>(), {.label = "Profile"}).ok) {
    _invalid(INVALID_RECORD);
  }
  const Json& role = record["role"];
  if (!role.is_string() || !valid_role(role.get_ref<const std::string&>())) _invalid(INVALID_RECORD);
  if (!record["legacy"].is_boolean()) _invalid(INVALID_RECORD);
  std::optional<long long> generation = _integer(record["access_generation"]);
  if (!generation || *generation < 0) _invalid(INVALID_RECORD);

  AuthContext ctx{.profile = profile.get<std::string>(),
                  .role = role.get<std::string>(),
                  .legacy = record["legacy"].get<bool>(),
                  .access_generation = *generation};
  const Json& user_id = record["user_id"];
  const Json& group_node = record["group_node"];
  const Json& sender_id = record["sender_id"];
  if (record["group_chat_id"].is_null()) {
    std::optional<long long> user = _integer(user_id);
    if (!user || *user <= 0 || !group_node.is_null() || !sender_id.is_null()) _invalid(INVALID_PRIVATE);
    ctx.user_id = *user;
    return ctx;
  }
  std::optional<long long> chat = _integer(record["group_chat_id"]);
  if (!chat || *chat >= 0) _invalid(INVALID_GROUP);
  std::string group_user_id = "g";
  group_user_id += std::to_string(*chat);
  if (!user_id.is_string() || user_id.get_ref<const std::string&>() != group_user_id) {
    _invalid(INVALID_GROUP);
  }
  if (ctx.role != "member" || ctx.legacy) _invalid(INVALID_GROUP);
  std::optional<long long> sender = _integer(sender_id);
  if (!sender || *sender <= 0) _invalid(INVALID_GROUP);
  if (!group_node.is_string() || !validate_node_name(group_node.get_ref<const std::string&>()).ok) {
    _invalid(INVALID_GROUP);
  }
  ctx.user_id = user_id.get<std::string>();
  ctx.group_chat_id = *chat;
  ctx.group_node = group_node.get<std::string>();
  ctx.sender_id = *sender;
  return ctx;
}

std::optional<AuthContext> turn_access_context() {
  std::optional<std::string> raw = platform::env::get(TURN_ACCESS_ENV);
  if (!raw) return std::nullopt;
  try {
    AuthContext ctx = _parse_turn_access(*raw);
    if (!context_authorized(ctx)) return std::nullopt;
    return ctx;
  } catch (const ValueError&) {
    // Unusable or unreadable facts never say why; the turn simply has no access.
    return std::nullopt;
  }
}

bool turn_send_authorized() {
  if (!platform::env::get(TURN_ACCESS_ENV)) return true;
  return turn_access_context().has_value();
}

}  // namespace vardeko::access
