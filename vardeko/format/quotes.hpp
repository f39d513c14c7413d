#pragma once
// Blockquotes: each run of quote lines ("&gt;" after optional spaces and
// tabs, in the already escaped text) becomes one <blockquote> element.
#include <string>
#include <string_view>

#include "platform/regex.hpp"

namespace vardeko::format {

// "^[ \t]*&gt;[ \t]?(.*)$", applied to one line at a time.
const platform::regex::Regex& BQ_LINE();

std::string _convert_blockquotes(std::string_view text);

}  // namespace vardeko::format
