#pragma once
// The vocabulary the channel-independent message processor and every chat
// channel share: the records of a received message, what a channel can do,
// the channel errors, and the three interfaces a channel implements (its
// outbound port, its ingress driver and its access policy).
//
// Every record field is set once when the record is built; builders (a
// channel's update normaliser) are responsible for their contents, the
// records check nothing. Records are values: equal when all their fields are
// equal, ordered, and usable as map keys.
#include <any>
#include <compare>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardeko::access {
struct AuthContext;  // the access rules' record; only named here as a result type
}

namespace vardeko::channels::base {

// One conversation endpoint as seen through one bot profile. Ids that come
// from the channel are carried as text, whatever their form there.
struct ChannelAddress {
  std::string channel{};  // equal to the `name` of the channel's port
  std::string profile{};
  std::string conversation_id{};
  std::string actor_id{};
  std::string conversation_kind{};  // "private", "group", "supergroup", ...

  auto operator<=>(const ChannelAddress&) const = default;
  bool operator==(const ChannelAddress&) const = default;
};

// The one attachment of a received message, before it is fetched.
struct AttachmentRef {
  std::string kind{};       // the vocabulary of ChannelCapabilities::inbound_media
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
  bool truncated = false;             // `text` was shortened

  auto operator<=>(const ReplyRef&) const = default;
  bool operator==(const ReplyRef&) const = default;
};

// One received message, normalised.
struct InboundMessage {
  std::string delivery_id{};  // unique per channel and profile; names the attachment's folder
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

// What one channel supports, fixed per channel.
struct ChannelCapabilities {
  // The bot's command menu can be shown; commands are published only then.
  bool command_menu = false;
  // A received message can be deleted again (a message carrying a secret).
  bool inbound_delete = false;
  // Secrets (a passcode, a sign-in code) may be typed into the chat.
  bool safe_chat_secret_entry = false;
  // The channel can show the bot as typing.
  bool typing = false;
  // AttachmentRef kinds the channel delivers and the processor accepts.
  std::set<std::string, std::less<>> inbound_media{};
  // Media kinds the channel can send; empty: no file is sent at all.
  std::set<std::string, std::less<>> outbound_media{};
  // Only "unrestricted" allows messages that answer no received message;
  // other values in use: "reply_only", "windowed".
  std::string proactive_policy{};

  auto operator<=>(const ChannelCapabilities&) const = default;
  bool operator==(const ChannelCapabilities&) const = default;
};

inline constexpr std::string_view PROACTIVE_UNRESTRICTED = "unrestricted";

// --- Errors ------------------------------------------------------------------------
// Each carries only its message. ChannelError is a virtual base throughout, so
// an error that belongs to several branches (a transient Telegram failure is a
// TelegramError and a TransientChannelError) holds one ChannelError; a type
// derived from two branches initialises the virtual base itself.

// Any failure of a channel operation.
class ChannelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure that may pass: the operation may be tried again later. Callers
// repeat a channel operation only after this error.
class TransientChannelError : public virtual ChannelError {
 public:
  explicit TransientChannelError(const std::string& message) : ChannelError(message) {}
  explicit TransientChannelError(const char* message) : ChannelError(message) {}
};

// A failure that repeating will not cure.
class PermanentChannelError : public virtual ChannelError {
 public:
  explicit PermanentChannelError(const std::string& message) : ChannelError(message) {}
  explicit PermanentChannelError(const char* message) : ChannelError(message) {}
};

// The channel lacks the feature asked for.
class UnsupportedChannelFeature : public PermanentChannelError {
 public:
  explicit UnsupportedChannelFeature(const std::string& message)
      : ChannelError(message), PermanentChannelError(message) {}
  explicit UnsupportedChannelFeature(const char* message) : UnsupportedChannelFeature(std::string(message)) {}
};

// The channel's rules, or a check of an address, id or path, refuse the
// operation.
class ChannelPolicyError : public PermanentChannelError {
 public:
  explicit ChannelPolicyError(const std::string& message) : ChannelError(message), PermanentChannelError(message) {}
  explicit ChannelPolicyError(const char* message) : ChannelPolicyError(std::string(message)) {}
};

// The channel is not installed.
class ChannelUnavailable : public PermanentChannelError {
 public:
  explicit ChannelUnavailable(const std::string& message) : ChannelError(message), PermanentChannelError(message) {}
  explicit ChannelUnavailable(const char* message) : ChannelUnavailable(std::string(message)) {}
};

// --- Interfaces --------------------------------------------------------------------

// Held while a conversation shows the bot as typing; leaving it ends that.
class ScopedGuard {
 public:
  virtual ~ScopedGuard() = default;
};

// The outbound side of one channel for one bot profile: what the processor
// may do on the channel. An operation the channel cannot perform raises
// UnsupportedChannelFeature; a failure of the channel itself a ChannelError.
class ChannelPort {
 public:
  virtual ~ChannelPort() = default;

  // The channel's own receipt of a send; the contract does not interpret it.
  using DeliveryResult = std::any;
  // Rows of a command menu: (command, description).
  using CommandMenu = std::vector<std::pair<std::string, std::string>>;

  // "telegram", "imessage", ...: the `channel` of its addresses.
  virtual std::string name() const = 0;
  virtual ChannelCapabilities capabilities() const = 0;
  // The largest file in bytes the port accepts for sending.
  virtual long long max_upload_bytes() const = 0;

  // The channel's system note of an agent turn: introduces the assistant
  // under `name` and tells the agent over which channel it replies.
  virtual std::string build_system_note(std::string_view name) const = 0;
  // The media kind the processor handles the attachment as ("image", ...).
  virtual std::string attachment_kind(const AttachmentRef& ref) const = 0;
  // The reply to an attachment of a kind the channel does not take.
  virtual std::string attachment_unsupported_text() const = 0;
  // The reply when fetching the attachment failed; `error` is the failure
  // when known (nullptr: not known).
  virtual std::string attachment_failure_text(const AttachmentRef& ref, const std::exception* error) const = 0;
  // The folder below `root` for the attachment of that delivery;
  // ChannelPolicyError for a delivery id not of the channel's form.
  virtual std::filesystem::path download_directory(std::string_view delivery_id,
                                                   const std::filesystem::path& root) const = 0;

  // One activity signal to the message's conversation.
  virtual void activity_once(const InboundMessage& message) = 0;
  // Sends `text` into the conversation `to`, as a reply to
  // `reply_to_message_id` when given.
  virtual DeliveryResult send_text(const ChannelAddress& to, std::string_view text,
                                   const std::optional<std::string>& reply_to_message_id) = 0;
  // Sends one file: `data` is its content as the caller read and vetted it,
  // `path` gives its name and type.
  virtual DeliveryResult send_media(const ChannelAddress& to, const std::filesystem::path& path,
                                    const std::optional<std::string>& data) = 0;
  // Fetches the attachment into `dest_dir`; the stored file's path.
  virtual std::filesystem::path download_attachment(const AttachmentRef& ref,
                                                    const std::filesystem::path& dest_dir) = 0;
  // While the guard is held, the conversation shows the bot as typing.
  virtual std::unique_ptr<ScopedGuard> typing(const InboundMessage& message) = 0;
  // Deletes a received message; true when it is gone.
  virtual bool delete_inbound(const InboundMessage& message) = 0;
  // Publishes the bot's command menu.
  virtual void publish_commands(const CommandMenu& commands) = 0;

  // The owner menu of one private chat; a channel without owner menus offers
  // neither (the defaults).
  virtual bool offers_publish_owner_commands() const { return false; }
  virtual void publish_owner_commands(long long /*chat_id*/, const CommandMenu& /*commands*/) {}
  virtual bool offers_delete_owner_commands() const { return false; }
  virtual void delete_owner_commands(long long /*chat_id*/) {}

  // Transfers through a local server with its own, larger limits.
  virtual bool uses_local_file_caps() const { return false; }
  // Whether the port states its own download and outbox limits; a port that
  // does not leaves the installation's limits in force.
  virtual bool offers_transfer_limits() const { return false; }
  virtual long long max_download_bytes() const { return 0; }
  virtual long long max_outbox_bytes() const { return 0; }
};

// Handles one received message and answers its outcome label ("answered",
// "dropped:revoked", ...).
using Dispatch = std::function<std::string(const InboundMessage&)>;

// The inbound side of one channel.
class IngressDriver {
 public:
  virtual ~IngressDriver() = default;
  // One receive cycle: hands each received message to `dispatch` in the order
  // received; how many messages it handled.
  virtual long long run_once(const Dispatch& dispatch) = 0;
  // Receive cycles until the runner stops; waiting, back-off and error
  // handling between cycles belong to the implementation.
  virtual void run_forever(const Dispatch& dispatch) = 0;
};

// Who may talk to the bot.
class ChannelAccessPolicy {
 public:
  virtual ~ChannelAccessPolicy() = default;
  // The sender's authorized context when the message is admitted; none when
  // it is refused.
  virtual std::optional<access::AuthContext> authorize(const InboundMessage& message) = 0;
  // A short reason label of a refusal ("not-owner"); the processor ends the
  // message "dropped:" + label.
  virtual std::string deny_reason(const InboundMessage& message) = 0;
  // The bot owner's id this policy was built with, when it has one.
  virtual std::optional<long long> owner_id() const { return std::nullopt; }
};

}  // namespace vardeko::channels::base
