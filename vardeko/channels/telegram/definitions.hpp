#pragma once
// What the Telegram channel fixes once: its capabilities, the message payload
// fields its drop log may name, the poll loop's waits, the reply quote bound
// and the identity record its access policy hands to the access rules.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/channels/base.hpp"
#include "vardeko/external_delivery/vocabulary.hpp"

namespace vardeko::channels::telegram {

inline constexpr std::string_view CHANNEL_NAME = "telegram";

// The longest quoted text of a replied-to message, in characters.
inline constexpr std::size_t REPLY_TEXT_MAX_CHARS = external_delivery::QUOTE_MAX_CHARS;

// What Telegram supports: "audio" arrives but is never sent as such.
const base::ChannelCapabilities& TELEGRAM_CAPABILITIES();

// Message fields of the Bot API that the drop log may name: text, caption,
// the handled media and the kinds the bridge cannot take. Sorted.
inline constexpr std::array<std::string_view, 22> _UNSUPPORTED_PAYLOAD_FIELDS = {
    "animation", "audio", "caption",    "contact",      "dice",    "document", "game",  "gift",
    "giveaway",  "invoice", "location", "paid_media",   "photo",   "poll",     "rich_message",
    "sticker",   "story", "text",       "venue",        "video",   "video_note", "voice",
};

// Poll loop waits, in seconds: the first back-off after a failed cycle (and
// where a good cycle puts it back), its ceiling, the pause after a transient
// failure before jitter, and how often a batch's pause watcher acknowledges.
inline constexpr long long _BACKOFF_START = 2;
inline constexpr long long _BACKOFF_MAX = 60;
inline constexpr long long _TRANSIENT_NAP = 1;
inline constexpr double _PAUSE_ACK_POLL = 0.05;

// The reply to an attachment of a kind the channel does not take.
inline constexpr std::string_view ATTACHMENT_UNSUPPORTED_TEXT =
    "\xF0\x9F\x93\x8E I can take images, documents, audio, and video \xE2\x80\x94 send a photo, a file, or a clip and "
    "I'll take a look.";

// The Telegram ids of a message's address, as the access rules read them.
struct _TelegramIdentity {
  std::optional<long long> chat_id;  // negative for groups; none when it does not decode
  std::optional<long long> from_id;
  std::string chat_type;

  auto operator<=>(const _TelegramIdentity&) const = default;
  bool operator==(const _TelegramIdentity&) const = default;
};

}  // namespace vardeko::channels::telegram
