#pragma once
// The errors of the Telegram client and the text markers by which its send
// paths tell a refused markup, a passing failure or a refused photo or video
// apart.
//
// Every error of the family masks bot tokens in its message before it exists,
// so none of them can carry a token into a log line, a chat reply or a stored
// record. ChannelError is a virtual base throughout: TransientTelegramError is
// a TelegramError and a TransientChannelError with one ChannelError inside, so
// a handler for any of the three catches it. Each type therefore initialises
// the virtual base itself, from the masked message; a type derived later must
// do the same. (std::throw_with_nested cannot wrap these types for that
// reason: it would have to make the virtual base without a message.)
#include <array>
#include <concepts>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/channels/base.hpp"

namespace vardeko::telegram {

// `message` with bot tokens and the token part of bot URL paths masked.
std::string _masked(std::string_view message);

// Any failure of a Bot API call, a file transfer through the Bot API, or a
// check the client makes before or after a call.
class TelegramError : public virtual channels::base::ChannelError {
 public:
  explicit TelegramError(std::string_view message) : ChannelError(_masked(message)) {}
  explicit TelegramError(const char* message) : TelegramError(std::string_view(message)) {}
  explicit TelegramError(const std::string& message) : TelegramError(std::string_view(message)) {}
  // A number is kept as its decimal text.
  template <std::integral N>
    requires(!std::same_as<N, bool> && !std::same_as<N, char>)
  explicit TelegramError(N number) : TelegramError(std::to_string(number)) {}
  // Another error's message.
  explicit TelegramError(const std::exception& cause) : TelegramError(std::string_view(cause.what())) {}

 protected:
  // For derived types, which initialise the virtual base themselves.
  struct Derived {};
  explicit TelegramError(Derived) : ChannelError(std::string()) {}
};

// A voice send failed so that it is open whether Telegram delivered the note:
// the caller must find out before trying again.
class VoiceDeliveryUnknown : public TelegramError {
 public:
  explicit VoiceDeliveryUnknown(std::string_view message) : ChannelError(_masked(message)), TelegramError(Derived{}) {}
};

// A voice note certainly did not reach Telegram.
class VoiceNotSubmitted : public TelegramError {
 public:
  explicit VoiceNotSubmitted(std::string_view message) : ChannelError(_masked(message)), TelegramError(Derived{}) {}

 protected:
  explicit VoiceNotSubmitted(Derived) : ChannelError(std::string()), TelegramError(Derived{}) {}
};

// Telegram refused a voice note outright.
class VoiceRejected : public VoiceNotSubmitted {
 public:
  explicit VoiceRejected(std::string_view message) : ChannelError(_masked(message)), VoiceNotSubmitted(Derived{}) {}
};

// Telegram did not confirm a change of the bot's profile photo.
class ProfilePhotoUnconfirmed : public TelegramError {
 public:
  explicit ProfilePhotoUnconfirmed(std::string_view message)
      : ChannelError(_masked(message)), TelegramError(Derived{}) {}
};

// A failure that may pass: transport or socket trouble, a time-out, HTTP 429
// or 5xx, an overdue download.
class TransientTelegramError : public TelegramError, public channels::base::TransientChannelError {
 public:
  explicit TransientTelegramError(std::string_view message)
      : ChannelError(_masked(message)), TelegramError(Derived{}), TransientChannelError(std::string()) {}
};

// An error of the family that carries the failure being handled as its cause
// (std::rethrow_if_nested gives it back). Made inside the handler of that
// failure, where std::nested_exception finds it.
template <class E>
class WithCause final : public E, public std::nested_exception {
 public:
  explicit WithCause(std::string_view message) : channels::base::ChannelError(_masked(message)), E(message) {}
};

// Throws E with `message` and the failure being handled as its cause.
template <class E>
[[noreturn]] void _throw_with_cause(std::string_view message) {
  throw WithCause<E>(message);
}

// A client whose credential binding no longer holds: a CredentialError of
// code "unavailable", as callers that stop on an unusable credential expect,
// whose text says why (retired, disabled, another credential) instead of the
// code's sentence about the vault, which would send the reader the wrong way.
class ProfileBindingError : public bot_credentials::CredentialError {
 public:
  explicit ProfileBindingError(std::string message)
      : CredentialError("unavailable"), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// --- Error text markers (lower case) -------------------------------------------

// Telegram refused the HTML markup of a text or caption.
inline constexpr std::array<std::string_view, 6> PARSE_ERROR_MARKERS = {
    "can't parse entities", "parse entities",     "unsupported start tag",
    "unclosed start tag",   "can't find end tag", "reserved and must be escaped",
};

// A failure that may pass; the last two also match the client's own texts for
// transport and socket failures.
inline constexpr std::array<std::string_view, 12> TRANSIENT_MARKERS = {
    "bad gateway", "gateway time", "service unavailable", "internal server error",
    "too many requests", "retry after", "timed out", "timeout",
    "connection reset", "transport error", "socket error", "try again",
};

// Telegram refused a picture as a photo.
inline constexpr std::array<std::string_view, 6> PHOTO_CONTENT_ERROR_MARKERS = {
    "photo_invalid_dimensions", "image_process_failed", "photo_save_file_invalid",
    "photo dimensions",         "wrong file identifier", "too big for a photo",
};

// Telegram refused a file as a video.
inline constexpr std::array<std::string_view, 7> VIDEO_CONTENT_ERROR_MARKERS = {
    "video_invalid",   "video_file_invalid",   "failed to send video",       "unsupported video",
    "wrong file identifier", "video_process_failed", "video_content_type_invalid",
};

// The one sign that a photo failed only for its size.
inline constexpr std::string_view PHOTO_SIZE_ERROR_MARKER = "too big for a photo";

// Each classifier lower-cases the error's message and answers whether any
// marker of its list occurs in it. Any error may be classified.
bool _is_parse_error(const std::exception& error);
bool _is_transient(const std::exception& error);
bool _is_photo_content_error(const std::exception& error);
bool _is_photo_size_error(const std::exception& error);
bool _is_video_content_error(const std::exception& error);

}  // namespace vardeko::telegram
