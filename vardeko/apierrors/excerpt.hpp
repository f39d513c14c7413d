#pragma once
// One short line out of a raw failure text, fit for a chat reply or a log
// line: the most telling line (or the message of the JSON error object on
// it), local paths and token-like runs masked, white space collapsed, cut to
// a length.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::apierrors {

// Keywords of a telling line, in priority order.
inline constexpr std::array<std::string_view, 11> ERROR_KEYWORDS{
    "error", "limit", "overload", "rate", "exceed", "unauthor", "timeout", "timed out", "denied", "refused",
    "invalid"};
// Members that hold a human-readable message, in order of preference.
inline constexpr std::array<std::string_view, 3> JSON_MESSAGE_KEYS{"message", "detail", "error_description"};

inline constexpr std::string_view PATH_MARKER = "<path>";
inline constexpr std::string_view TOKEN_MARKER = "<redacted>";
inline constexpr std::size_t DEFAULT_EXCERPT_LIMIT = 220;
// Objects nested deeper than this below the top one are not searched.
inline constexpr int JSON_MESSAGE_DEPTH = 4;

// The excerpt of `text`: at most `limit` characters, empty when the text has
// no line with anything but white space. Invalid UTF-8 bytes stand as U+FFFD.
std::string sanitize_excerpt(std::optional<std::string_view> text, std::size_t limit = DEFAULT_EXCERPT_LIMIT);

// The telling line of `text`, stripped, or the empty text.
std::string _pick_error_line(std::optional<std::string_view> text);
// The message of the JSON value that starts at the first "{" of `line`.
std::optional<std::string> _json_error_message(std::string_view line);
// The first usable message in `node`, depth first, objects only.
std::optional<std::string> _find_message(const nlohmann::ordered_json& node, int depth = 0);

}  // namespace vardeko::apierrors
