#pragma once
// The stash of one Markdown-to-HTML conversion: finished HTML fragments that
// later rewrites must not touch, each standing in the text as a placeholder
// (U+0000, its index in decimal digits, U+0001) until the conversion ends.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regex.hpp"

namespace vardeko::format {

// Fragments in the order they were stashed; an entry's index is its position.
using Stash = std::vector<std::string>;

// "\x00(\d+)\x01": a placeholder, its digits (of any script) as group 1.
const platform::regex::Regex& PLACEHOLDER_RE();

// The placeholder of `index`: U+0000, the index in ASCII digits, U+0001.
std::string placeholder(std::size_t index);

// The stash index that placeholder digits name, each digit read by its value;
// none when the number does not fit (it then names no entry of any stash).
std::optional<std::size_t> placeholder_index(std::string_view digits);

// Appends `fragment` and returns its placeholder.
std::string _stash(Stash& stash, std::string fragment);

// Whether `token` is exactly one placeholder whose entry holds "<code>" or
// "<pre>". A placeholder beyond the stash is no code.
bool _is_code_placeholder(const Stash& stash, std::string_view token);

// `inner` enclosed in <tag>...</tag>, except that code placeholders stay
// outside the element: each text run and each other placeholder gets an
// element of its own (adjacent ones are joined later), empty runs none.
std::string _wrap(const Stash& stash, std::string_view tag, std::string_view inner);

// Every placeholder replaced by its fragment, with the placeholders inside
// fragments replaced too; one pass over the text and each fragment.
std::string restore_placeholders(const Stash& stash, std::string_view text);

}  // namespace vardeko::format
