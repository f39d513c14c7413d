#pragma once
// What a send to Telegram delivered: one record per message that Telegram
// confirmed, and a report of one send operation (the confirmed messages in send
// order and the error that stopped it, if any). Both records check their
// fields when made and refuse bad values with ValueError and a fixed message.
#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/errors.hpp"
#include "vardeko/telegram/errors.hpp"

namespace vardeko::telegram {

// The kind of content of a sent message; the text value is the field under
// which a Bot API message object carries it, and the kind's identity outside
// this module.
enum class TelegramMessageKind { TEXT, PHOTO, VIDEO, ANIMATION, DOCUMENT, AUDIO, VOICE, VIDEO_NOTE, STICKER };

// Every member, in declaration order.
inline constexpr std::array<TelegramMessageKind, 9> TELEGRAM_MESSAGE_KINDS = {
    TelegramMessageKind::TEXT,     TelegramMessageKind::PHOTO, TelegramMessageKind::VIDEO,
    TelegramMessageKind::ANIMATION, TelegramMessageKind::DOCUMENT, TelegramMessageKind::AUDIO,
    TelegramMessageKind::VOICE,    TelegramMessageKind::VIDEO_NOTE, TelegramMessageKind::STICKER,
};

// "text", "photo", ...; empty for a value that is no member.
constexpr std::string_view value(TelegramMessageKind kind) {
  switch (kind) {
    case TelegramMessageKind::TEXT: return "text";
    case TelegramMessageKind::PHOTO: return "photo";
    case TelegramMessageKind::VIDEO: return "video";
    case TelegramMessageKind::ANIMATION: return "animation";
    case TelegramMessageKind::DOCUMENT: return "document";
    case TelegramMessageKind::AUDIO: return "audio";
    case TelegramMessageKind::VOICE: return "voice";
    case TelegramMessageKind::VIDEO_NOTE: return "video_note";
    case TelegramMessageKind::STICKER: return "sticker";
  }
  return {};
}

// The member whose text value is `text` (exact match), or none.
std::optional<TelegramMessageKind> message_kind_from_value(std::string_view text);

// A member equals its own text value.
constexpr bool operator==(TelegramMessageKind kind, std::string_view text) { return value(kind) == text; }

// Every member but TEXT, in declaration order: the order in which a
// confirmation's media fields are looked for.
inline constexpr auto CONFIRMED_MEDIA_KINDS = [] {
  std::array<TelegramMessageKind, TELEGRAM_MESSAGE_KINDS.size() - 1> media{};
  std::size_t n = 0;
  for (TelegramMessageKind kind : TELEGRAM_MESSAGE_KINDS) {
    if (kind != TelegramMessageKind::TEXT) media[n++] = kind;
  }
  return media;
}();

// Refusal messages of the two records.
inline constexpr std::string_view MESSAGE_ID_MESSAGE = "message_id must be a positive integer";
inline constexpr std::string_view DELIVERED_AT_MESSAGE = "delivered_at must be a positive integer";
inline constexpr std::string_view DELIVERED_AT_RANGE_MESSAGE = "delivered_at is outside the supported range";
inline constexpr std::string_view KIND_MESSAGE = "kind must be a TelegramMessageKind";
inline constexpr std::string_view TEXT_CONTENT_MESSAGE = "a text confirmation must have content";
inline constexpr std::string_view CONTENT_UNICODE_MESSAGE = "content must be valid Unicode";
inline constexpr std::string_view REPORT_ERROR_MESSAGE = "error must be a TelegramError or None";

// The last second of the year 9999 (UTC), the latest date a confirmation may
// carry.
inline constexpr long long MAX_DELIVERED_AT = 253402300799;

// One message that Telegram confirmed.
struct ConfirmedTelegramMessage {
  // Checks, in this order and stopping at the first failure: a positive id, a
  // positive date, a date not after MAX_DELIVERED_AT, a declared kind, content
  // present for TEXT (empty counts), content valid UTF-8.
  ConfirmedTelegramMessage(long long message_id, long long delivered_at, TelegramMessageKind kind,
                           std::optional<std::string> content);

  const long long message_id;    // the delivered message's id in its chat
  const long long delivered_at;  // Telegram's date of it: Unix seconds, UTC
  const TelegramMessageKind kind;
  const std::optional<std::string> content;  // the text, or a media message's caption

  bool operator==(const ConfirmedTelegramMessage&) const = default;
};

// The outcome of one send: confirmed messages and no error (sent), both
// (partly sent), an error alone (nothing delivered) or neither (nothing sent).
struct TelegramSendReport {
  // `error`, when given, must hold a TelegramError (any subtype); it is kept
  // as thrown so that callers can rethrow it or test its type.
  explicit TelegramSendReport(std::vector<ConfirmedTelegramMessage> confirmed = {},
                              std::exception_ptr error = nullptr);

  const std::vector<ConfirmedTelegramMessage> confirmed;  // in send order
  const std::exception_ptr error;

  // True when the report's error is an E (or derived from it).
  template <typename E>
  bool error_is() const {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const E&) {
      return true;
    } catch (...) {
      return false;
    }
  }

  bool operator==(const TelegramSendReport&) const = default;
};

// --- Reading Telegram's confirmations ---------------------------------------

// The kind of a confirmation (a sent Message object): the one media key it
// holds, looked for in CONFIRMED_MEDIA_KINDS order ("photo" must be a
// non-empty array, every other a non-empty object), else TEXT. TelegramError
// "Telegram returned an invalid <kind> send confirmation" for a media key of
// the wrong shape (at once, before later keys), "Telegram returned an
// ambiguous media send confirmation" for more than one.
TelegramMessageKind _confirmed_kind(const nlohmann::ordered_json& response);

// The record of one confirmation; a TelegramError with a fixed message
// (never data from the reply) for anything implausible.
ConfirmedTelegramMessage confirmed_message(const nlohmann::ordered_json& response);

// The report of a send from its confirmations (one object, an array, or
// anything else for none), read in order until the first bad one, whose
// error the report carries unless the caller gives its own `error` (a
// TelegramError), which wins.
TelegramSendReport confirmed_send_report(const nlohmann::ordered_json& responses, std::exception_ptr error = nullptr);
TelegramSendReport confirmed_send_report(const std::vector<nlohmann::ordered_json>& responses,
                                         std::exception_ptr error = nullptr);

}  // namespace vardeko::telegram
