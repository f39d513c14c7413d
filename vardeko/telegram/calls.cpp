// The calls that neither send nor move files: the bot's own profile, logging
// out, the long poll and the questions about chat members.
#include <nlohmann/json.hpp>

#include "vardeko/config/transport.hpp"
#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/errors.hpp"
#include "vardeko/telegram/updates.hpp"

namespace vardeko::telegram {

namespace {

// The name of a JSON value's kind, as the getUpdates refusal shows it.
std::string kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "float";
    case Json::value_t::null: return "null";
    default: return "value";
  }
}

}  // namespace

Json TelegramClient::get_me() {
  Json result = _api("getMe");
  if (!result.is_object()) throw TelegramError("getMe returned no profile");
  return result;
}

void TelegramClient::log_out() { _api("logOut"); }

std::vector<Update> TelegramClient::get_updates(std::optional<long long> offset, std::optional<long long> timeout) {
  const long long wait = timeout.value_or(config::transport().POLL_TIMEOUT);
  FormFields params{{"timeout", std::to_string(wait)}};
  if (offset) params.emplace_back("offset", std::to_string(*offset));
  Json result = _api("getUpdates", params,
                     {.socket_timeout = static_cast<double>(wait + config::transport().POLL_SOCKET_MARGIN),
                      .kind = "poll"});
  if (!result.is_array()) throw TelegramError("getUpdates: expected a list, got " + kind_name(result));

  std::function<bool()> callback;
  {
    std::lock_guard lock(_state_mutex);
    callback = _activation_callback;
  }
  if (callback && callback()) {
    std::lock_guard lock(_state_mutex);
    _activation_callback = nullptr;
  }

  std::vector<Update> updates;
  for (const Json& item : result) {
    if (std::optional<Update> update = _parse_update(item)) updates.push_back(std::move(*update));
  }
  return updates;
}

long long TelegramClient::get_chat_member_count(long long chat_id) {
  Json result = _api("getChatMemberCount", {{"chat_id", std::to_string(chat_id)}});
  if (!result.is_number_integer()) throw TelegramError("getChatMemberCount returned no count");
  return result.get<long long>();
}

std::string TelegramClient::get_chat_member_status(long long chat_id, long long user_id) {
  Json result =
      _api("getChatMember", {{"chat_id", std::to_string(chat_id)}, {"user_id", std::to_string(user_id)}});
  if (!result.is_object()) throw TelegramError("getChatMember returned no member");
  if (!result.contains("status") || !result["status"].is_string() || result["status"].get<std::string>().empty()) {
    return "left";
  }
  std::string status = result["status"].get<std::string>();
  if (status == "restricted" && result.contains("is_member") && result["is_member"].is_boolean() &&
      !result["is_member"].get<bool>()) {
    return "left";
  }
  return status;
}

}  // namespace vardeko::telegram
