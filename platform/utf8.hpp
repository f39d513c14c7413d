#pragma once
// UTF-8 text measured the way people count characters: in Unicode code points,
// not bytes. Invalid input never crashes these helpers; where a result must be
// text, each maximal invalid sequence stands for one U+FFFD.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::utf8 {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid(std::string_view text);

// Byte offset of the first ill-formed sequence, or none for valid text.
std::optional<std::size_t> first_invalid(std::string_view text);

// Decodes the code point at byte `pos` and advances `pos` past it. An
// ill-formed sequence yields none and advances past its maximal subpart.
std::optional<char32_t> next(std::string_view text, std::size_t& pos);

// Number of code points; each invalid sequence counts as one.
std::size_t length(std::string_view text);

std::u32string decode(std::string_view text);  // invalid sequences become U+FFFD
std::string encode(std::u32string_view code_points);
void append(std::string& out, char32_t code_point);

// Text with every invalid sequence replaced by U+FFFD.
std::string to_valid(std::string_view text);

// Code points [start, stop) with Python's slice rules: negative indices count
// from the end and out-of-range bounds are clamped.
std::string slice(std::string_view text, std::ptrdiff_t start,
                  std::optional<std::ptrdiff_t> stop = std::nullopt);

// The first `max_code_points` code points (the whole text when shorter).
std::string prefix(std::string_view text, std::size_t max_code_points);

}  // namespace platform::utf8
