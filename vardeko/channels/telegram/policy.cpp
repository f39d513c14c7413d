#include "vardeko/channels/telegram/policy.hpp"

#include <nlohmann/json.hpp>

#include "vardeko/access/groups.hpp"
#include "vardeko/access/rules.hpp"
#include "vardeko/channels/telegram/normalize.hpp"

namespace vardeko::channels::telegram {

namespace {

bool _is_group(std::string_view kind) { return kind == "group" || kind == "supergroup"; }

access::SenderIdentity _sender(const _TelegramIdentity& identity) {
  return access::SenderIdentity{identity.chat_type, identity.chat_id, identity.from_id};
}

// A grant's id list; none when an entry is not a whole number (the roster
// cannot ask Telegram about it, so the group cannot match).
std::optional<std::vector<long long>> _ids(const nlohmann::ordered_json& grant, const char* key) {
  std::vector<long long> ids;
  auto it = grant.find(key);
  if (it == grant.end() || it->is_null()) return ids;
  if (!it->is_array()) {
    bool unset = (it->is_boolean() && !it->get<bool>()) || (it->is_number() && *it == 0) ||
                 ((it->is_string() || it->is_object()) && it->empty());
    return unset ? std::optional(ids) : std::nullopt;
  }
  for (const auto& entry : *it) {
    if (!entry.is_number_integer()) return std::nullopt;
    ids.push_back(entry.get<long long>());
  }
  return ids;
}

}  // namespace

TelegramAccessPolicy::TelegramAccessPolicy(std::optional<long long> owner_id, AccessPolicyOptions options)
    : _owner_id(owner_id), _profile(std::move(options.profile)), _roster(std::move(options.roster)) {}

bool TelegramAccessPolicy::_matches(const base::InboundMessage& message) const {
  return message.address.channel == CHANNEL_NAME && message.address.profile == _profile;
}

std::optional<access::AuthContext> TelegramAccessPolicy::authorize(const base::InboundMessage& message) {
  if (!_matches(message)) return std::nullopt;
  if (_is_group(message.address.conversation_kind)) return _authorize_group(message);
  return access::authorize(_sender(_identity(message)), _owner_id, access::AuthorizeOptions{.profile = _profile});
}

std::optional<access::AuthContext> TelegramAccessPolicy::_authorize_group(const base::InboundMessage& message) {
  _TelegramIdentity identity = _identity(message);
  if (!identity.chat_id) return std::nullopt;
  const long long chat_id = *identity.chat_id;
  auto grant = access::group_grant(chat_id, access::ProfileOptions{.profile = _profile});
  if (!grant) {
    _group_labels[chat_id] = "group-unknown";
    return std::nullopt;
  }
  const std::string service = message.service.value_or("");
  const bool force = service == "join" || service == "leave";

  bool ok = false;
  std::string label(group_roster::MISMATCH_LABEL);
  auto members = _ids(*grant, "members");
  auto ignore_bots = _ids(*grant, "ignore_bots");
  if (_roster && members && ignore_bots) {
    std::tie(ok, label) = _roster->check(
        chat_id, group_roster::CheckOptions{.members = *members, .ignore_bots = *ignore_bots, .force = force});
  }
  _group_labels[chat_id] = ok || !label.empty() ? label : std::string(group_roster::MISMATCH_LABEL);

  if (!service.empty()) {
    // Service messages only refresh the roster; they are never answered.
    if (ok) _group_labels[chat_id] = "group-service";
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return access::authorize_group(_sender(identity),
                                 access::GroupAuthOptions{.profile = _profile, .roster_ok = true});
}

std::string TelegramAccessPolicy::deny_reason(const base::InboundMessage& message) {
  if (!_matches(message)) return "not-owner";
  _TelegramIdentity identity = _identity(message);
  if (_is_group(message.address.conversation_kind)) {
    std::optional<std::string> label;
    if (identity.chat_id) label = group_label(*identity.chat_id);
    if (label && !label->empty() && *label != group_roster::OK_LABEL) return *label;
    return access::group_deny_reason(_sender(identity), access::GroupDenyOptions{.profile = _profile});
  }
  return access::deny_reason(_sender(identity), _owner_id, access::AuthorizeOptions{.profile = _profile});
}

std::optional<std::string> TelegramAccessPolicy::group_label(long long chat_id) const {
  auto it = _group_labels.find(chat_id);
  if (it == _group_labels.end()) return std::nullopt;
  return it->second;
}

}  // namespace vardeko::channels::telegram
