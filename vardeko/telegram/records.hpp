#pragma once
// The records of one incoming Telegram update: the update itself, the file its
// message carries, the message it replies to and the kind of file that one
// carries. Only the update parser builds them; every field is set once, by
// name, and never changes (fields without a default must be given).
#include <optional>
#include <string>

#include "vardeko/profiles/profiles.hpp"

namespace vardeko::telegram {

// The file a message carries, before it is downloaded.
struct Attachment {
  const std::string kind;                    // "photo", "document", "video", "audio" or "voice"
  const std::string file_id;                 // never empty: the key for getFile
  const std::optional<std::string> file_name;  // as sent; none for a photo
  const std::optional<std::string> mime_type;  // as sent; "image/jpeg" for a photo
  const std::optional<long long> file_size;    // bytes, as sent

  bool operator==(const Attachment&) const = default;
};

// The kind of file a replied-to message carries ("media": only a caption).
struct ReplyAttachment {
  const std::string kind;
  // Display name of a document, video, audio or voice: last path component,
  // printable characters only, at most 200 of them.
  const std::optional<std::string> file_name{};

  bool operator==(const ReplyAttachment&) const = default;
};

// The message an update's message replies to. Holds no file id: it never
// leads to a download.
struct ReplyTarget {
  const std::optional<long long> message_id{};
  const std::optional<long long> from_id{};
  const bool from_is_bot = false;
  const std::optional<std::string> text{};     // kept whole, also when blank
  const std::optional<std::string> caption{};  // kept whole
  const std::optional<ReplyAttachment> attachment{};

  bool operator==(const ReplyTarget&) const = default;
};

// One item of a getUpdates result. An item of a kind other than a message or
// an edited message keeps only its update id and raw item.
struct Update {
  const long long update_id;
  const std::optional<long long> chat_id;
  const std::optional<long long> from_id;
  const std::optional<std::string> chat_type;  // "private", "group", "supergroup", ...
  const std::optional<std::string> text;       // plain text, else the flattened rich message
  const profiles::JsonValue raw;               // the item as received
  const std::optional<long long> message_id{};
  const std::optional<std::string> caption{};
  const std::optional<Attachment> attachment{};
  const std::optional<ReplyTarget> reply_to{};
  const std::optional<std::string> media_group_id{};  // the album
  const std::optional<long long> message_thread_id{};  // the forum topic, > 0

  bool operator==(const Update&) const = default;
};

}  // namespace vardeko::telegram
