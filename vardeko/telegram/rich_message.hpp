#pragma once
// Flattening of a structured "rich_message" (blocks holding inline runs) into
// the plain text that the bridge reads as the message's text. Structure
// survives only as blank lines between blocks, the quote prefix "> ", list
// labels and a two-space indent on continuation lines. A node budget, a depth
// limit and a character budget bound the work whatever the sender puts in;
// where one runs out, the text gathered so far stays and the rest is dropped
// without a marker.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::telegram {

// Nodes (blocks, inline values and list items) one call may enter.
inline constexpr long long RICH_TEXT_MAX_NODES = 1000;
// The deepest depth at which a node is still entered.
inline constexpr long long RICH_TEXT_MAX_DEPTH = 16;
// Code points of leaf text one call may take, and the length of the finished
// text at most.
inline constexpr long long RICH_TEXT_MAX_CHARS = 32768;

// The inline kinds whose "text" member is rendered (plain, no decoration).
inline constexpr std::array<std::string_view, 22> RICH_INLINE_WITH_TEXT = {
    "anchor_link",   "bank_card_number", "bold",      "bot_command",   "cashtag",     "code",
    "date_time",     "email_address",    "hashtag",   "italic",        "marked",      "mention",
    "phone_number",  "reference",        "reference_link", "spoiler",  "strikethrough", "subscript",
    "superscript",   "text_mention",     "underline", "url",
};

// The plain text of a rich message; none when `rich_message` is not an object,
// has no array of blocks, or renders blank. Never fails; pure.
std::optional<std::string> _render_rich_message(const nlohmann::ordered_json& rich_message);

}  // namespace vardeko::telegram
