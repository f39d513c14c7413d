#pragma once
// Who may talk to one Telegram bot. The policy keeps no access data: it
// turns a message's address back into Telegram ids for the access rules,
// checks a group's membership against its grant first, and remembers the
// last label of each group so that a refusal can say why.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/access/records.hpp"
#include "vardeko/channels/base.hpp"
#include "vardeko/channels/telegram/definitions.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/group_roster.hpp"

namespace vardeko::channels::telegram {

struct AccessPolicyOptions {
  std::string profile{config::DEFAULT_PROFILE};
  // The group roster check; without one every group message is refused.
  std::shared_ptr<group_roster::TelegramRoster> roster{};
};

class TelegramAccessPolicy : public base::ChannelAccessPolicy {
 public:
  explicit TelegramAccessPolicy(std::optional<long long> owner_id, AccessPolicyOptions options = {});

  // The context as the access rules grant it, or none.
  std::optional<access::AuthContext> authorize(const base::InboundMessage& message) override;
  // "not-owner", "user-paused", "group-unknown", "group-service",
  // "roster-mismatch[ n=<d>]" or "sender-unknown".
  std::string deny_reason(const base::InboundMessage& message) override;
  std::optional<long long> owner_id() const override { return _owner_id; }

  // The message is for this channel and this bot profile.
  bool _matches(const base::InboundMessage& message) const;
  std::optional<access::AuthContext> _authorize_group(const base::InboundMessage& message);

  // The label recorded for a group by its latest authorization.
  std::optional<std::string> group_label(long long chat_id) const;

 private:
  std::optional<long long> _owner_id;
  std::string _profile;
  std::shared_ptr<group_roster::TelegramRoster> _roster;
  std::map<long long, std::string> _group_labels;
};

}  // namespace vardeko::channels::telegram
