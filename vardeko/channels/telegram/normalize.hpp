#pragma once
// Turns one parsed Telegram update into the channel-neutral InboundMessage,
// with the small id and text functions it rests on. Telegram ids cross into
// the records as text: a native id is the decimal digits of a positive number
// (users, private chats, messages, topics), a group id "-" and such digits;
// an id of neither form travels as the empty text, and the decoders give
// none for anything but their exact form.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vardeko/channels/base.hpp"
#include "vardeko/channels/telegram/definitions.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/telegram/records.hpp"

namespace vardeko::channels::telegram {

// The listed payload fields present in the update's message (its "message",
// else its "edited_message"), sorted and joined by ","; "none" when there
// are none or the update carries no message object.
std::string _unsupported_payload_field_names(const vardeko::telegram::Update& update);

// The decimal text of a value above 0; "" otherwise.
std::string _encode_native_id(const std::optional<long long>& value);
// The decimal text, sign included, of a value below 0; "" otherwise.
std::string _encode_group_id(const std::optional<long long>& value);
// The negative number of "-" followed by ASCII digits not starting with "0".
std::optional<long long> _decode_signed_id(const std::optional<std::string>& value);
// The positive number of ASCII digits not starting with "0".
std::optional<long long> _decode_id(const std::optional<std::string>& value);

// The profile's bot username without leading "@" ("" without one) and its
// bot id (none unless above 0); ("", none) for a profile not registered.
std::pair<std::string, std::optional<long long>> _profile_bot(std::string_view profile);

// Whether the update's text or caption mentions "@username" as a word.
bool _mentions_bot(const vardeko::telegram::Update& update, std::string_view username);

// "join" or "leave" for a message that reports members coming or going.
std::optional<std::string> _service_kind(const vardeko::telegram::Update& update);

// The reference to the replied-to message, its quote cut to
// REPLY_TEXT_MAX_CHARS characters.
std::optional<base::ReplyRef> _reply_ref(const std::optional<vardeko::telegram::ReplyTarget>& reply);

// The InboundMessage of one update received through `profile`.
base::InboundMessage normalize_update(const vardeko::telegram::Update& update,
                                      std::string_view profile = config::DEFAULT_PROFILE);

// The Telegram ids of a message's address.
_TelegramIdentity _identity(const base::InboundMessage& message);

}  // namespace vardeko::channels::telegram
