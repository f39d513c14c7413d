#include "vardeko/agent/stream_text.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "platform/utf8.hpp"
#include "vardeko/agent/stream_util.hpp"

namespace vardeko::agent {

using namespace stream_util;

namespace {

constexpr std::u32string_view SENTENCE_ENDS[] = {U". ", U"? ", U"! "};
constexpr std::size_t THRESHOLD_DIVISOR = 3;
constexpr std::string_view CUT_TRAILING = " ,;:";
constexpr std::string_view ELLIPSIS = "\u2026";

// The trimmed text of a message-like mapping's `text`; none when nothing is left.
std::optional<std::string> trimmed_text_of(const Json& holder) {
  const Json* text = get(holder, "text");
  if (is_empty(text) || !is_text(text)) return std::nullopt;
  std::string out = strip(text->get_ref<const std::string&>());
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> _full_text_from_event(const Event& event) {
  const Json* type = get(event, "type");
  if (text_is(type, "item.completed")) {
    const Json* item = get(event, "item");
    if (!is_mapping(item) || !text_is(get(*item, "type"), "agent_message")) return std::nullopt;
    return trimmed_text_of(*item);
  }
  if (text_is(type, "text")) {
    const Json* part = get(event, "part");
    if (!is_mapping(part) || !text_is(get(*part, "type"), "text")) return std::nullopt;
    return trimmed_text_of(*part);
  }
  if (text_is(type, "assistant")) {
    const Json* message = get(event, "message");
    if (!is_mapping(message)) return std::nullopt;
    const Json* content = get(*message, "content");
    if (is_empty(content)) return std::nullopt;
    if (!is_list(content)) return std::nullopt;
    std::vector<std::string> texts;
    for (const Json& block : *content) {
      if (!block.is_object() || !text_is(get(block, "type"), "text")) continue;
      const Json* text = get(block, "text");
      if (!is_text(text)) continue;
      std::string piece = strip(text->get_ref<const std::string&>());
      if (!piece.empty()) texts.push_back(std::move(piece));
    }
    if (texts.empty()) return std::nullopt;
    return join(texts, "\n\n");
  }
  return std::nullopt;
}

std::string _clean_narration(std::string_view text, std::size_t maxlen) {
  std::string collapsed = collapse_ws(text);
  if (collapsed.empty()) return "";
  std::u32string chars = platform::utf8::decode(collapsed);
  if (chars.size() <= maxlen) return collapsed;
  std::u32string window = chars.substr(0, maxlen);
  const std::size_t threshold = maxlen / THRESHOLD_DIVISOR;
  for (std::u32string_view end : SENTENCE_ENDS) {
    std::size_t at = window.rfind(end);
    if (at != std::u32string::npos && at >= threshold) {
      return strip(platform::utf8::encode(window.substr(0, at + 1)));
    }
  }
  std::size_t space = window.rfind(U' ');
  if (space != std::u32string::npos && space > 0) window.resize(space);
  return rstrip_chars(platform::utf8::encode(window), CUT_TRAILING) + std::string(ELLIPSIS);
}

}  // namespace vardeko::agent
