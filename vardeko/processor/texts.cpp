#include "vardeko/processor/texts.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/env.hpp"
#include "vardeko/video_inspect.hpp"

namespace vardeko::processor {

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them, as a whole number reads.
bool grouped_digits(std::string_view text) {
  if (text.empty() || !ascii_digit(text.front()) || !ascii_digit(text.back())) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_digit(text[i])) continue;
    if (text[i] != '_' || !ascii_digit(text[i + 1])) return false;
  }
  return true;
}

}  // namespace

long long _unlock_ttl_seconds() {
  auto raw = platform::env::get("VARDEKO_UNLOCK_TTL");
  if (!raw) return DEFAULT_UNLOCK_TTL_SECONDS;
  std::string_view text = *raw;
  auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return DEFAULT_UNLOCK_TTL_SECONDS;
  text = text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
  bool negative = text.front() == '-';
  if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
  if (!grouped_digits(text)) return DEFAULT_UNLOCK_TTL_SECONDS;
  std::string digits;
  for (char c : text) {
    if (c != '_') digits += c;
  }
  if (negative) return DEFAULT_UNLOCK_TTL_SECONDS;
  errno = 0;
  long long value = std::strtoll(digits.c_str(), nullptr, 10);
  // The lifetime has no upper bound; one past what a number here holds is
  // as good as forever.
  if (errno == ERANGE) return std::numeric_limits<long long>::max();
  return value > 0 ? value : DEFAULT_UNLOCK_TTL_SECONDS;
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

const std::set<std::string, std::less<>>& STREAM_QIM_FLAGS() {
  static const std::set<std::string, std::less<>> flags{"qim", "-qim", "--qim", "decision", "-decision", "--decision"};
  return flags;
}

const std::map<std::string, std::string, std::less<>>& EFFORT_SOURCE_LABELS() {
  static const std::map<std::string, std::string, std::less<>> labels{
      {"required", "Required by owner"},        {"personal", "Your choice"},    {"default", "Bot default"},
      {"installation", "Installation default"}, {"product", "Product default"},
  };
  return labels;
}

const std::set<std::string, std::less<>>& VIDEO_FRAME_NAMES() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out;
    for (int number = 1; number <= video_inspect::MAX_FRAMES; ++number) {
      std::string digits = std::to_string(number);
      if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
      out.insert("frame-" + digits + ".jpg");
    }
    return out;
  }();
  return names;
}

const std::vector<std::string_view>& LOG_EVENTS() {
  static const std::vector<std::string_view> events{
      "attachment cleanup skipped outside download dir",
      "outbox root is a symlink \xE2\x80\x94 refusing to sweep",
      "video inspection cleanup skipped unsafe path",
      "outbox root is a symlink \xE2\x80\x94 refusing cleanup",
      "outbox cleanup skipped outside outbox dir",
      "failed to deliver fast-lane answer",
      "command menu registration failed",
      "steer follow-up note send failed",
      "video inspection cleanup skipped",
      "interrupted-turn notice dropped",
      "learning commit schedule failed",
      "stale-tarnix notice send failed",
      "video inspection cleanup failed",
      "interrupted-turn notice failed",
      "session size warn send failed",
      "steer loss notice send failed",
      "force-released a wedged lane",
      "reported an interrupted turn",
      "attachment cleanup skipped",
      "attachment download failed",
      "dropped a session-id write",
      "session removal failed",
      "outbox root prepare failed",
      "queued-start notice failed",
      "attachment cleanup failed",
      "outbox notice send failed",
      "context warn send failed",
      "handoff note send failed",
      "steer queue write failed",
      "bot-rename",
      "command menu registered",
      "failed to deliver reply",
      "fast-lane triage failed",
      "instant-ack send failed",
      "context percent failed",
      "convlog compose failed",
      "learning recall failed",
      "outbox cleanup skipped",
      "outbox delivery failed",
      "steer artifacts failed",
      "outbox cleanup failed",
      "progress relay failed",
      "startup beacon failed",
      "steer ack send failed",
      "unlock persist failed",
      "fast-ack send failed",
      "unlock_delete=failed",
      "outbox sweep failed",
      "session size failed",
      "startup beacon sent",
      "harness job failed",
      "outbox open failed",
      "outbox read failed",
      "unlock_delete=ok",
      "activity failed",
      "outbox refused",
      "harness job",
      "discarded",
  };
  return events;
}

std::string _voice_echo_preview(std::string_view transcript) {
  auto italic_line = [](std::string_view line) {
    if (line.empty()) return std::string();
    std::string escaped;
    for (char c : line) {
      if (c == '\\' || c == '*' || c == '_' || c == '~') escaped += '\\';
      escaped += c;
    }
    return "*" + escaped + "*";
  };
  // "🎙 " before the lines, which are cut at line feeds only.
  std::string out = "\xF0\x9F\x8E\x99 ";
  std::size_t start = 0;
  while (true) {
    auto end = transcript.find('\n', start);
    out += italic_line(transcript.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace vardeko::processor
