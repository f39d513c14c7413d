#pragma once
// HTML text escaping and character-reference decoding, as the HTML standard
// reads references in text content.
#include <string>
#include <string_view>

namespace platform::html {

// "&", "<" and ">" as "&amp;", "&lt;" and "&gt;" ("&" first, so nothing is
// escaped twice); with `quote` also '"' as "&quot;" and "'" as "&#x27;",
// for attribute values.
std::string escape(std::string_view text, bool quote = false);

// Decodes every character reference in one left-to-right pass (what a
// reference yields is not decoded again):
// - named references of the standard's table, the longest name that the text
//   starts with; the legacy names also without their ";" ("&notit;" is
//   "¬it;"); text that names nothing stays as it is;
// - "&#" decimal and "&#x"/"&#X" hexadecimal references, ";" optional. Zero,
//   surrogates and values above U+10FFFF give U+FFFD; 0x80 to 0x9F give their
//   windows-1252 characters where that table has one; every other value is
//   its code point.
std::string unescape(std::string_view text);

}  // namespace platform::html
