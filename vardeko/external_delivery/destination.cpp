#include "vardeko/external_delivery/destination.hpp"

#include <algorithm>

namespace vardeko::external_delivery {

std::string_view value(DeliveryOrigin origin) {
  switch (origin) {
    case DeliveryOrigin::CLI: return "cli-send";
    case DeliveryOrigin::ALERT: return "bridge-alert";
  }
  return {};
}

namespace {

bool _safe_profile(std::string_view profile) {
  if (profile.empty() || profile.size() > MAX_PROFILE_CHARS) return false;
  return std::all_of(profile.begin(), profile.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

}  // namespace

Destination::Destination(std::string profile_, long long bot_id_, long long chat_id_,
                         std::optional<long long> topic_id_)
    : profile(std::move(profile_)), bot_id(bot_id_), chat_id(chat_id_), topic_id(topic_id_) {
  if (!_safe_profile(profile)) throw ValueError(std::string(INVALID_PROFILE_MESSAGE));
  if (topic_id && *topic_id <= 0) throw ValueError(std::string(INVALID_TOPIC_MESSAGE));
}

std::string Destination::key() const {
  return profile + "|" + std::to_string(bot_id) + "|" + std::to_string(chat_id) + "|" +
         (topic_id ? std::to_string(*topic_id) : std::string("none"));
}

}  // namespace vardeko::external_delivery
