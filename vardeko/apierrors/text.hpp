#pragma once
// Text helpers the error classifiers share: lower-casing for needle tests,
// white space and line breaks as Unicode defines them.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vardeko::apierrors {

// Full Unicode lower case (U+0130 becomes "i" and a combining dot above, as
// the full mapping says); invalid bytes stand as U+FFFD.
std::string _lower(std::string_view text);

// Whether any needle occurs in `haystack` as a plain substring.
bool _contains_any(std::string_view haystack, std::span<const std::string_view> needles);

// White space removed at both ends (Unicode white space).
std::string_view _strip(std::string_view text);

// The lines of `text`, split at every line boundary: LF, CR, CR LF, VT, FF,
// U+001C-U+001E, U+0085, U+2028 and U+2029. A break at the very end opens no
// further line, so "a\n" is one line and "" none. Views into `text`.
std::vector<std::string_view> _splitlines(std::string_view text);

// `lines` joined with single line feeds, none at the end.
std::string _join_lines(std::span<const std::string_view> lines);

// Runs of white space collapsed to one space, none at the ends.
std::string _collapse_line(std::string_view text);

}  // namespace vardeko::apierrors
