#pragma once
// Turns the decoded items of a getUpdates result into Update records and names
// downloaded attachments. Payloads are read tolerantly: a missing key, or a
// value of another JSON kind than the field holds, gives none in that field,
// so one odd update never stops the poll that carries it. All functions are
// pure and may be called from any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/telegram/records.hpp"

namespace vardeko::telegram {

// The longest display name kept of a replied-to file, in code points.
inline constexpr std::size_t REPLY_FILE_NAME_MAX = 200;
// The longest local attachment name, in characters (all ASCII).
inline constexpr std::size_t ATTACHMENT_NAME_MAX = 120;
// The longest extension ("." included) kept whole when a name is shortened.
inline constexpr std::size_t ATTACHMENT_EXTENSION_MAX = 16;
// Hexadecimal digits of the file id's digest that set apart two files sent
// under one name.
inline constexpr std::size_t ATTACHMENT_TAG_DIGITS = 8;

// The record of one getUpdates item; none when the item is not an object or
// has no integer "update_id" (the client drops such items). The message is the
// item's "message", else its "edited_message". A message, chat or sender of
// the wrong JSON kind is read as empty, so the update keeps its id and raw item
// and its offset can still be recorded.
std::optional<Update> _parse_update(const nlohmann::ordered_json& item);

// The file a message carries: the last photo size, else the first of
// "document", "video", "audio" and "voice" with a non-empty text "file_id".
std::optional<Attachment> _attachment_from_message(const nlohmann::ordered_json& message);

// The message replied to (the "reply_to_message" value); none when it is not
// an object or holds no message id, non-empty text or caption, nor any file.
std::optional<ReplyTarget> _reply_target_from_message(const nlohmann::ordered_json& message);

// The local name of a downloaded attachment, never empty, never starting with
// "." and never holding a path separator, at most ATTACHMENT_NAME_MAX
// characters from A-Z, a-z, 0-9, ".", "_" and "-". From the message's file
// name, when anything is left of it, with a tag from `file_id` before its
// extension so two files sent under one name get two names; else the file
// id's letters and digits with the extension of `remote_path` (getFile's
// "file_path").
std::string _safe_attachment_name(std::string_view file_id, std::string_view remote_path,
                                  const std::optional<std::string>& file_name);

}  // namespace vardeko::telegram
