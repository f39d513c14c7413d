#include "vardeko/handoff.hpp"

#include <cmath>
#include <ctime>
#include <variant>

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/config/channels.hpp"
#include "vardeko/config/turns.hpp"

namespace vardeko::handoff {
namespace {

constexpr std::string_view kMiddleDot = " \xC2\xB7 ";  // " · "

std::string strip(std::string_view text) {
  std::size_t begin = text.size(), end = 0, pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    auto c = platform::utf8::next(text, pos);
    if (!c || !platform::unicode::is_space(*c)) {
      if (begin == text.size()) begin = at;
      end = pos;
    }
  }
  return begin == text.size() ? std::string() : std::string(text.substr(begin, end - begin));
}

std::string code(std::string_view text) {
  std::string out = "`";
  out += text;
  out += '`';
  return out;
}

std::string user_text(const state::UserId& user_id) {
  if (const auto* n = std::get_if<long long>(&user_id)) return std::to_string(*n);
  return std::get<std::string>(user_id);
}

}  // namespace

LaneKey lane_key(std::string_view profile, const state::UserId& user_id, std::string_view node,
                 std::string_view thread, std::string_view channel) {
  if (channel == "telegram") {
    return LaneKey{.profile = std::string(profile), .user_id = user_id, .node = std::string(node),
                   .thread = std::string(thread)};
  }
  return LaneKey{.channel = config::validate_namespace(channel),
                 .profile = std::string(profile),
                 .user_id = user_text(user_id),
                 .node = std::string(node),
                 .thread = std::string(thread)};
}

HandoffPtr instant(std::string_view from_harness, std::string_view block, long long entries, double now) {
  if (strip(block).empty()) return nullptr;
  return std::make_shared<const Handoff>(Handoff{.from_harness = std::string(from_harness),
                                                 .mode = std::string(INSTANT_MODE),
                                                 .text = std::string(block),
                                                 .created_at = now,
                                                 .entries = entries});
}

HandoffPtr ai(std::string_view from_harness, std::string_view summary, std::string_view tail_block,
              long long tail_entries, double now) {
  std::string text = platform::utf8::prefix(strip(summary), static_cast<std::size_t>(config::HANDOFF_MAXLEN));
  std::string tail = strip(tail_block);
  if (!tail.empty()) text += "\n\n" + tail;
  return std::make_shared<const Handoff>(Handoff{.from_harness = std::string(from_harness),
                                                 .mode = std::string(AI_MODE),
                                                 .text = std::move(text),
                                                 .created_at = now,
                                                 .entries = tail_entries});
}

std::string when_label(double created_at) {
  std::time_t seconds = static_cast<std::time_t>(std::floor(created_at));
  std::tm local{};
  ::tzset();
  ::localtime_r(&seconds, &local);
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, std::string(WHEN_FORMAT).c_str(), &local);
  return std::string(buffer, n);
}

std::string _exchanges(long long count) { return count == 1 ? "exchange" : "exchanges"; }

format::Row card_row(const Handoff& h) {
  return {std::string(CARD_LABEL), code(h.mode) + std::string(kMiddleDot) + std::to_string(h.entries) + " " +
                                       _exchanges(h.entries) + " from " + code(h.from_harness)};
}

format::Row writing_row(std::string_view from_harness) {
  return {std::string(CARD_LABEL), code(AI_MODE) + " \xC2\xB7 writing with " + code(from_harness) + "\xE2\x80\xA6"};
}

std::string fallback_line(std::string_view reason, const Handoff& h) {
  return std::string(CARD_LABEL) + std::string(kMiddleDot) + std::string(AI_MODE) + " failed (" + std::string(reason) +
         ")" + std::string(kMiddleDot) + "using the last " + std::to_string(h.entries) + " " + _exchanges(h.entries) +
         " instead.";
}

std::string ready_line(std::string_view from_harness, long long words) {
  return "\xE2\x9C\x8D\xEF\xB8\x8F Handoff ready (" + std::to_string(words) + " " + (words == 1 ? "word" : "words") +
         ") from " + std::string(from_harness) + ".";
}

}  // namespace vardeko::handoff
