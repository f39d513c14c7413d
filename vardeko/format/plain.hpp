#pragma once
// Telegram HTML back to plain text, for messages whose markup Telegram
// refuses.
#include <string>
#include <string_view>

namespace vardeko::format {

// Block ends become line feeds, line-break tags line feeds, every other tag
// disappears (a link keeps its label), character references are decoded,
// runs of three or more line feeds become two, and white space is trimmed.
std::string html_to_plain(std::string_view html);

}  // namespace vardeko::format
