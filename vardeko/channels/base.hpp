#pragma once
// The channel-neutral records of a received message: where it came from, what
// it carries and what it answers. Every field is set once when the record is
// built; builders (a channel's update normaliser) are responsible for their
// contents, the records check nothing.
#include <compare>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardeko::channels::base {

// One conversation endpoint as seen through one bot profile. Ids that come
// from the channel are carried as text, whatever their form there.
struct ChannelAddress {
  std::string channel{};
  std::string profile{};
  std::string conversation_id{};
  std::string actor_id{};
  std::string conversation_kind{};  // "private", "group", "supergroup", ...

  auto operator<=>(const ChannelAddress&) const = default;
  bool operator==(const ChannelAddress&) const = default;
};

// The one attachment of a received message, before it is fetched.
struct AttachmentRef {
  std::string kind{};
  std::string remote_id{};  // the channel's handle to fetch the file with
  std::optional<std::string> file_name{};
  std::optional<std::string> mime_type{};
  std::optional<long long> file_size{};

  auto operator<=>(const AttachmentRef&) const = default;
  bool operator==(const AttachmentRef&) const = default;
};

// The message a received message replies to.
struct ReplyRef {
  std::optional<std::string> message_id{};
  std::optional<std::string> text{};  // possibly shortened by the producer
  bool truncated = false;

  auto operator<=>(const ReplyRef&) const = default;
  bool operator==(const ReplyRef&) const = default;
};

// One received message, normalised.
struct InboundMessage {
  std::string delivery_id{};  // unique per channel and profile
  std::optional<std::string> message_id{};
  ChannelAddress address{};
  std::optional<std::string> text{};
  std::optional<std::string> caption{};
  std::optional<AttachmentRef> attachment{};
  bool mentions_bot = false;
  bool reply_to_bot = false;
  std::optional<std::string> service{};  // "join", "leave", ... instead of content
  std::optional<std::string> media_group_id{};
  std::optional<std::string> topic_id{};
  std::optional<ReplyRef> reply_to{};

  auto operator<=>(const InboundMessage&) const = default;
  bool operator==(const InboundMessage&) const = default;
};

// The base error of channel operations; the Telegram client's errors derive
// from it.
class ChannelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A channel failure worth retrying later. Derived virtually, so an error that
// is both a transient and a channel-specific failure is still one ChannelError.
class TransientChannelError : public virtual ChannelError {
 public:
  using ChannelError::ChannelError;
};

// What a channel can do, fixed per channel.
struct ChannelCapabilities {
  // A passcode may be typed into the chat (the channel can take it back out).
  bool safe_chat_secret_entry = false;
  // A received message can be deleted again.
  bool inbound_delete = false;

  bool operator==(const ChannelCapabilities&) const = default;
};

// The message processor's view of one channel.
class ChannelPort {
 public:
  virtual ~ChannelPort() = default;
  // "telegram", "imessage", ...
  virtual std::string name() const = 0;
  virtual ChannelCapabilities capabilities() const = 0;
  // Deletes a received message; true when it is gone. ChannelError when the
  // channel fails.
  virtual bool delete_inbound(const InboundMessage& message) = 0;
  // Sends `text` into the conversation `to`, as a reply to
  // `reply_to_message_id` when given.
  virtual void send_text(const ChannelAddress& to, std::string_view text,
                         const std::optional<std::string>& reply_to_message_id) = 0;

  // Rows of a command menu: (command, description).
  using CommandMenu = std::vector<std::pair<std::string, std::string>>;
  // The owner menu of one private chat; a channel without owner menus offers
  // neither (the defaults).
  virtual bool offers_publish_owner_commands() const { return false; }
  virtual void publish_owner_commands(long long /*chat_id*/, const CommandMenu& /*commands*/) {}
  virtual bool offers_delete_owner_commands() const { return false; }
  virtual void delete_owner_commands(long long /*chat_id*/) {}
};

}  // namespace vardeko::channels::base
