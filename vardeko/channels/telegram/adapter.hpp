#pragma once
// The Telegram channel port of one bot: the one object through which the
// channel-neutral message processor acts on the bot. It turns addresses back
// into Telegram chat ids, refusing any address of another channel or bot
// profile or one that does not decode, and sends text, media and native voice
// notes (once per voice ledger operation) through the
// bot's client; it reports the bot's transfer limits, fetches
// attachments, keeps the typing signal, and manages the command menus, name
// and picture. It holds no state of its own and takes no lock; every client
// failure passes through unchanged and nothing is retried here.
#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/channels/base.hpp"
#include "vardeko/channels/telegram/definitions.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/external_delivery/destination.hpp"
#include "vardeko/telegram/records.hpp"
#include "vardeko/voice/recognition.hpp"
#include "vardeko/voice/delivery.hpp"
#include "vardeko/voice/media.hpp"

namespace vardeko::telegram {
class TelegramClient;
}

namespace vardeko::channels::telegram {

inline constexpr std::string_view INVALID_ADDRESS_MESSAGE = "Invalid Telegram address";
inline constexpr std::string_view INVALID_GROUP_ADDRESS_MESSAGE = "Invalid Telegram group address";
inline constexpr std::string_view INVALID_PRIVATE_ADDRESS_MESSAGE = "Invalid Telegram private-chat address";
inline constexpr std::string_view PINNED_MEDIA_MESSAGE = "Pinned media bytes are required";
inline constexpr std::string_view INVALID_DELIVERY_ID_MESSAGE = "Invalid Telegram delivery ID";
inline constexpr std::string_view UNSUPPORTED_ATTACHMENT_MESSAGE = "Unsupported Telegram attachment";
inline constexpr std::string_view SET_NAME_NOT_OK_MESSAGE = "setMyName returned not-ok";
inline constexpr std::string_view SET_PHOTO_NOT_OK_MESSAGE = "setMyProfilePhoto returned not-ok";
inline constexpr std::string_view VOICE_PRIVATE_ONLY_MESSAGE =
    "Native voice replies are available only in private human chats";
inline constexpr std::string_view PINNED_VOICE_MESSAGE = "Pinned voice bytes are required";
inline constexpr std::string_view VOICE_TOO_LARGE_MESSAGE = "voice note exceeds the 10 MB final audio limit";
inline constexpr std::string_view VOICE_BOT_IDENTITY_MESSAGE =
    "Cannot track native voice delivery without a verified bot identity";
inline constexpr std::string_view VOICE_CANCELLED_MESSAGE = "voice delivery cancelled before upload";
inline constexpr std::string_view VOICE_NATIVE_CONFIRMATION_MISSING = "native voice confirmation missing";
// Followed by the operation id.
inline constexpr std::string_view VOICE_UPLOAD_UNCERTAIN_PREFIX =
    "voice delivery is uncertain; reconcile before retrying. Operation: ";
inline constexpr std::string_view VOICE_RECEIPT_MISSING_PREFIX =
    "voice delivery is uncertain; native receipt missing. Operation: ";
// Between a ledger, media or store message and the operation id.
inline constexpr std::string_view OPERATION_SUFFIX = ". Operation: ";

// The options of one native voice send.
struct VoiceSendOptions {
  // The final audio as the caller read it; this is what is uploaded.
  std::optional<std::string> data{};
  // The caller's id of this send: the same id at the same destination is the
  // same ledger operation.
  std::string operation_id{};
  std::optional<std::string> reply_to{};
  std::optional<std::string> topic_id{};
  const voice_media::CancelSignal* cancel{};
  // The words the note speaks, when the caller knows them.
  std::optional<voice_media::VoiceText> spoken{};
  // Record the confirmed delivery as out-of-turn delivery context.
  bool remember_context = true;
  // Entered before the last cancellation check and the upload, left when
  // the send is done; entering it may fail (the turn is no longer live).
  std::function<std::unique_ptr<base::ScopedGuard>()> _upload_guard{};
  // The lane's node and thread for the context scope.
  std::optional<voice_delivery::CaptureOptions> _context_scope{};
};

// What a native voice send delivered.
struct VoiceDelivery {
  // Holds a Json: Telegram's record of the sent note, or, on a replay, the
  // ledger's receipt of the earlier send ("state", "metadata", "message_id",
  // "updated_at").
  std::any message{};
  bool replayed = false;
  // A fresh send only: the note's recognition, refreshed after the receipt,
  // and the context scope captured for it.
  std::optional<voice::RecognitionResult> recognition{};
  std::optional<voice_delivery::ContextScope> scope{};
  // When the delivery was recorded and there is something to tell about it.
  std::optional<std::string> context_note{};
};

// The replies when an attachment could not be fetched.
namespace attachment_replies {
inline constexpr std::string_view LOCAL_DOWN =
    "\xE2\x9A\xA0\xEF\xB8\x8F The local bot server is not running. Run vardeko bot-api status.";
inline constexpr std::string_view NOT_LOCAL_MODE =
    "\xE2\x9A\xA0\xEF\xB8\x8F I couldn't download that attachment (the local server is not in local mode).";
inline constexpr std::string_view OUTSIDE_DATA_DIR =
    "\xE2\x9A\xA0\xEF\xB8\x8F I couldn't download that attachment (that path is outside the local bot server data "
    "directory).";
inline constexpr std::string_view LOCAL_FILE_MISSING =
    "\xE2\x9A\xA0\xEF\xB8\x8F I couldn't download that attachment (the local bot server file is missing).";
inline constexpr std::string_view DROPPED =
    "\xE2\x9A\xA0\xEF\xB8\x8F I couldn't download that attachment (Telegram dropped the connection). Send it again.";
inline constexpr std::string_view LOCAL_LIMIT =
    "\xE2\x9A\xA0\xEF\xB8\x8F I couldn't download that attachment (the limit is 2000 MB). Try again, or send a "
    "smaller file.";
inline constexpr std::string_view CLOUD_LIMIT =
    "\xE2\x9A\xA0\xEF\xB8\x8F I couldn't download that attachment (the limit is 20 MB). Try again, or send a smaller "
    "file.";
inline constexpr std::string_view VIDEO_ADVICE =
    " Telegram bots can only fetch 20 MB. Trim the clip, compress it, or send it as a smaller file.";
}  // namespace attachment_replies

class TelegramChannelAdapter : public base::ChannelPort {
 public:
  using Json = nlohmann::ordered_json;
  using Notify = std::function<void(const std::string&)>;

  // Stores both; checks nothing and sends nothing.
  explicit TelegramChannelAdapter(std::shared_ptr<vardeko::telegram::TelegramClient> client,
                                  std::string profile = std::string(config::DEFAULT_PROFILE));

  // --- the port -----------------------------------------------------------------
  std::string name() const override { return std::string(CHANNEL_NAME); }
  base::ChannelCapabilities capabilities() const override { return TELEGRAM_CAPABILITIES(); }
  long long max_upload_bytes() const override;

  // "You are <name>, the owner's AI assistant, replying over a Telegram ...".
  std::string build_system_note(std::string_view name) const override;
  // "image", "audio", "video" or "document".
  std::string attachment_kind(const base::AttachmentRef& ref) const override;
  std::string attachment_unsupported_text() const override { return std::string(ATTACHMENT_UNSUPPORTED_TEXT); }
  std::string attachment_failure_text(const base::AttachmentRef& ref, const std::exception* error) const override;
  // root/<delivery id>; ChannelPolicyError unless the id is ASCII digits.
  std::filesystem::path download_directory(std::string_view delivery_id,
                                           const std::filesystem::path& root) const override;

  void activity_once(const base::InboundMessage& message) override;
  // Holds a std::vector<Json>: the records of the chunks sent.
  DeliveryResult send_text(const base::ChannelAddress& to, std::string_view text,
                           const std::optional<std::string>& reply_to) override;
  // Holds a Json: the sent message's record.
  DeliveryResult send_media(const base::ChannelAddress& to, const std::filesystem::path& path,
                            const std::optional<std::string>& data) override;
  std::filesystem::path download_attachment(const base::AttachmentRef& ref,
                                            const std::filesystem::path& dest_dir) override;
  std::unique_ptr<base::ScopedGuard> typing(const base::InboundMessage& message) override;
  bool delete_inbound(const base::InboundMessage& message) override;
  void publish_commands(const CommandMenu& commands) override;
  bool offers_publish_owner_commands() const override { return true; }
  void publish_owner_commands(long long chat_id, const CommandMenu& commands) override;
  bool offers_delete_owner_commands() const override { return true; }
  void delete_owner_commands(long long chat_id) override;

  // --- Telegram only ---------------------------------------------------------------
  base::InboundMessage normalize_update(const vardeko::telegram::Update& update) const;
  // The chat of an address this adapter serves; ChannelPolicyError otherwise.
  long long _chat_id(const base::ChannelAddress& address) const;
  // The out-of-turn delivery destination of a private message of this bot.
  std::optional<external_delivery::Destination> delivery_destination(const base::InboundMessage& message) const;
  // The attachment download, with the client's progress texts.
  std::filesystem::path download_attachment(const base::AttachmentRef& ref, const std::filesystem::path& dest_dir,
                                            const Notify& notify);
  // Sends a native voice note to a private chat at most once per operation
  // id, under the voice delivery ledger.
  VoiceDelivery send_voice(const base::ChannelAddress& address, const std::filesystem::path& path,
                           const VoiceSendOptions& options);
  // The client's pending notice that a photo went out as a document.
  std::optional<std::string> take_photo_size_notice();
  void set_bot_name(std::string_view name);
  std::string get_bot_name();
  void set_bot_photo(std::string_view jpeg);

  bool uses_local_file_caps() const override;
  bool offers_transfer_limits() const override { return true; }
  long long max_download_bytes() const override;
  long long max_outbox_bytes() const override;
  long long max_photo_bytes() const;

  const std::string& profile() const { return _profile; }
  const std::shared_ptr<vardeko::telegram::TelegramClient>& client() const { return _client; }

 private:
  std::shared_ptr<vardeko::telegram::TelegramClient> _client;
  std::string _profile;
};

// Puts the adapter's maker into the channel registry's Telegram entry,
// keeping the runner maker installed there.
void install_port_maker();

}  // namespace vardeko::channels::telegram
