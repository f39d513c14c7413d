#pragma once
// Cutting a text into pieces that fit one Telegram message. Lengths and
// positions count characters (Unicode code points).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vardeko/config/transport.hpp"

namespace vardeko::telegram {

// The fenced code blocks ("```" ... "```") of `text` as (start, end) pairs,
// the end just past the closing backticks, or the end of the text for a fence
// never closed. In order, never overlapping.
std::vector<std::pair<std::size_t, std::size_t>> _fence_spans(std::string_view text);

// `text` in chunks of at most `limit` characters: cut at the last paragraph
// break in reach, else the last line break, else exactly at the limit; a cut
// inside a fenced block moves before the block (or past it, when the block
// opens the rest and fits). Only line feeds are dropped at the seams. An
// empty text gives no chunk; a text within the limit is its one chunk,
// unchanged. ValueError for a limit below 1.
std::vector<std::string> chunk_text(std::string_view text, long long limit = config::MAX_MESSAGE_LEN);

}  // namespace vardeko::telegram
