#include "vardeko/format/plain.hpp"

#include "platform/html.hpp"
#include "platform/regex.hpp"
#include "vardeko/format/text.hpp"

namespace vardeko::format {
namespace {

using platform::regex::Match;
using platform::regex::Regex;

std::string line_feed(const Match&) { return "\n"; }

// Deletes every "<(?:pre|blockquote|p)\b[^>]*>". The name part is found by a
// pattern; the attribute run is "everything up to the next >", looked up
// directly: when no ">" follows one opening, none follows any later one.
std::string remove_block_openings(std::string_view text) {
  static const Regex OPENING("<(?:pre|blockquote|p)\\b", platform::regex::CASELESS);
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (auto m = OPENING.search(text, pos)) {
    std::size_t close = text.find('>', m->end());
    if (close == std::string_view::npos) break;
    out.append(text.substr(copied, m->start() - copied));
    copied = pos = close + 1;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string html_to_plain(std::string_view html) {
  static const Regex BLOCK_END("</(?:pre|blockquote|p)>", platform::regex::CASELESS);
  static const Regex LINE_BREAK("<br[" + std::string(WHITE) + "]*/?>", platform::regex::CASELESS);
  static const Regex BLANK_RUN("\\n{3,}");
  std::string text = BLOCK_END.replace(html, line_feed);
  text = remove_block_openings(text);
  text = LINE_BREAK.replace(text, line_feed);
  text = strip_tags(text);
  text = platform::html::unescape(text);
  text = BLANK_RUN.replace(text, [](const Match&) { return std::string("\n\n"); });
  return std::string(strip(text));
}

}  // namespace vardeko::format
