#include "vardeko/processor/texts.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/env.hpp"

namespace vardeko::processor {

long long _unlock_ttl_seconds() {
  auto raw = platform::env::get("VARDEKO_UNLOCK_TTL");
  if (!raw) return DEFAULT_UNLOCK_TTL_SECONDS;
  // An integer, possibly signed and padded with white space; anything else
  // (a fraction, trailing text, out of range) falls back to the default.
  std::string text = *raw;
  auto first = text.find_first_not_of(" \t\n\r\f\v");
  auto last = text.find_last_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return DEFAULT_UNLOCK_TTL_SECONDS;
  text = text.substr(first, last - first + 1);
  std::size_t digits_from = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (digits_from >= text.size()) return DEFAULT_UNLOCK_TTL_SECONDS;
  for (std::size_t i = digits_from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return DEFAULT_UNLOCK_TTL_SECONDS;
  }
  errno = 0;
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value <= 0) return DEFAULT_UNLOCK_TTL_SECONDS;
  return value;
}

long long UNLOCK_TTL_SECONDS() {
  static const long long value = _unlock_ttl_seconds();
  return value;
}

std::string _humanize_ttl(long long seconds) {
  // nearbyint rounds a half to the even neighbour in the default mode.
  auto hours_total = static_cast<long long>(std::nearbyint(static_cast<double>(seconds) / 3600.0));
  long long days = hours_total / 24, hours = hours_total % 24;
  if (days != 0 && hours == 0) {
    if (days == 7) return "1 week";
    return std::to_string(days) + " day" + (days == 1 ? "" : "s");
  }
  if (days == 0) return std::to_string(hours) + " hour" + (hours == 1 ? "" : "s");
  return std::to_string(days) + "d " + std::to_string(hours) + "h";
}

const std::string& UNLOCK_TTL_TEXT() {
  static const std::string text = _humanize_ttl(UNLOCK_TTL_SECONDS());
  return text;
}

const std::string& LOCK_PROMPT_TEXT() {
  static const std::string text = "\xF0\x9F\x94\x92 **Vardeko is locked.**\n\nSend your passcode within " +
                                  std::to_string(AWAITING_TTL_SECONDS / 60) +
                                  " minutes to unlock \xE2\x80\x94 I'll delete it from history.";
  return text;
}

bool is_locked_safe_command(std::string_view name) {
  return std::find(LOCKED_SAFE_COMMANDS.begin(), LOCKED_SAFE_COMMANDS.end(), name) != LOCKED_SAFE_COMMANDS.end();
}

std::vector<std::pair<std::string, std::string>> _passcode_bot_commands() {
  return {{"pw", "unlock for " + UNLOCK_TTL_TEXT() +
                     " \xE2\x80\x94 send /pw alone and I'll prompt for the passcode"},
          {"lock", "lock this Telegram session now"}};
}

}  // namespace vardeko::processor
