#pragma once
// Markdown to Telegram HTML: the agent's Markdown becomes the HTML subset that
// Telegram accepts ("b", "i", "s", "code", "pre", "a" with "href",
// "blockquote"), with code kept verbatim, tables flattened and only web and
// Telegram links clickable.
#include <string>
#include <string_view>

#include "vardeko/format/stash.hpp"

namespace vardeko::format {

// The whole conversion. Never fails; markup that no rule completes stays as
// escaped literal text.
std::string to_telegram_html(std::string_view text);

// Single steps of the conversion, for their own tests.
std::string convert_code_blocks(std::string_view text, Stash& stash);  // ``` fences
std::string convert_inline_code(std::string_view text, Stash& stash);  // `spans`
std::string convert_headers(std::string_view text, const Stash& stash);
std::string convert_italic_star(std::string_view text, const Stash& stash);
std::string convert_italic_underscore(std::string_view text, const Stash& stash);

}  // namespace vardeko::format
