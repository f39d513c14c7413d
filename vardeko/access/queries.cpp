#include "vardeko/access/queries.hpp"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "vardeko/access/rules.hpp"
#include "vardeko/access/store.hpp"
#include "vardeko/config/channels.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/state/core.hpp"

namespace vardeko::access {

namespace {

constexpr std::string_view NOT_POSITIVE_INTEGER = "Telegram user id must be a positive integer";
constexpr std::string_view NOT_PRIVATE_CHAT = "Telegram user id must be a positive private-chat id";
constexpr std::string_view EMPTY_ACTOR_ID = "Channel actor id must be a non-empty string";

// Whole-text match of [1-9][0-9]*.
bool _positive_digits(std::string_view text) {
  if (text.empty() || text.front() < '1' || text.front() > '9') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string _normalize_id(const UserId& user_id, const ChannelOption& option) {
  config::validate_namespace(option.channel);
  if (option.channel != "telegram") {
    const auto* text = std::get_if<std::string>(&user_id);
    if (text == nullptr) throw ValueError(std::string(EMPTY_ACTOR_ID));
    state::encode_component(*text);  // refuses the empty id
    return *text;
  }
  long long number = 0;
  if (const auto* text = std::get_if<std::string>(&user_id)) {
    if (!_positive_digits(*text)) throw ValueError(std::string(NOT_POSITIVE_INTEGER));
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
    if (error != std::errc() || end != text->data() + text->size()) throw ValueError(std::string(NOT_POSITIVE_INTEGER));
  } else {
    number = std::get<long long>(user_id);
  }
  if (number <= 0) throw ValueError(std::string(NOT_PRIVATE_CHAT));
  return std::to_string(number);
}

std::string revision(const ChannelOption& option) {
  const std::filesystem::path path = access_file(option.channel);
  try {
    return platform::crypto::sha256_hex(platform::files::read_file(path));
  } catch (const platform::files::FileError& error) {
    if (error.error_number() != ENOENT) return "invalid";
  }
  // Not found: a name that is still there is a link whose target is gone.
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  if (!ec && std::filesystem::exists(status)) return "invalid";
  return "missing";
}

void _clear_denial(nlohmann::ordered_json& data, const std::string& user_id, std::string_view profile) {
  if (!data.is_object()) return;
  auto denials = data.find("profile_denials");
  if (denials == data.end() || !denials->is_object()) return;
  auto list = denials->find(std::string(profile));
  if (list == denials->end() || !list->is_array()) return;
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  bool listed = false;
  for (const auto& item : *list) {
    if (item.is_string() && item.get_ref<const std::string&>() == user_id) {
      listed = true;
    } else {
      kept.push_back(item);
    }
  }
  if (listed) *list = std::move(kept);
}

bool profile_denied(const UserId& user_id, std::string_view profile, const ChannelOption& option) {
  nlohmann::ordered_json data = _load({.channel = option.channel});
  if (_denied(data, user_id, profile)) return true;
  if (option.channel != "telegram") return false;
  if (_paused(data, user_id, profile)) return true;
  auto users = data.find("users");
  if (users == data.end() || !users->is_object()) return false;
  auto record = users->find(_id_text(user_id));
  if (record == users->end() || !record->is_object()) return false;
  auto enabled = record->find("enabled");
  return enabled != record->end() && *enabled == nlohmann::ordered_json(false);
}

}  // namespace vardeko::access
