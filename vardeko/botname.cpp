#include "vardeko/botname.hpp"

#include "platform/regex.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/agent/stream_util.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/telegram/errors.hpp"

namespace vardeko::botname {

namespace su = agent::stream_util;

namespace {

// The characters the chat's Markdown rendering would read as markup.
constexpr std::string_view MARKDOWN_CHARS = "!#()*+-.[\\]_`{|}";

constexpr std::string_view OK_PREFIX = "Bot display name changed to ";
constexpr std::string_view USAGE_BOT = "Usage: `/bot rename <name>`";
constexpr std::string_view USAGE_NAME = "Usage: `/name <name>`";
constexpr std::string_view CONTROL_TEXT = "The name cannot contain a line break or a control character.";
constexpr std::string_view LONG_TEXT = "A bot name must be 64 characters or fewer.";
constexpr std::string_view BUSY_TEXT = "Telegram is busy. Wait a moment, then try again.";
constexpr std::string_view UNCONFIRMED_TEXT = "Telegram did not confirm the new name.";
constexpr std::string_view UNCONFIRMED_CURRENT_PREFIX = "Telegram did not confirm the new name. The current name is ";
constexpr std::string_view UNAVAILABLE_TEXT = "This command changes a Telegram bot name.";
constexpr std::string_view FORBIDDEN_TEXT = "You don't have permission to rename this bot.";
constexpr std::string_view REFUSED_TEXT = "Telegram refused that name.";

constexpr std::size_t ONE_LINE_MAX = 80;
constexpr std::size_t SCRUB_MAX = 180;

const platform::regex::Regex& bot_url() {
  static const platform::regex::Regex pattern(R"(/bot[^/\s"']+)");
  return pattern;
}

const platform::regex::Regex& token() {
  static const platform::regex::Regex pattern(R"(\d{5,}:[A-Za-z0-9_-]{10,})");
  return pattern;
}

// "empty" from the name check means the command had no name: its usage.
std::string validated_or_usage(std::string_view raw, const std::string& usage) {
  try {
    return validate_name(raw);
  } catch (const NameRejected& rejected) {
    if (rejected.code == "empty") throw NameRejected(usage);
    throw;
  }
}

}  // namespace

bool _has_control(std::string_view name) {
  std::size_t pos = 0;
  while (pos < name.size()) {
    std::optional<char32_t> c = platform::utf8::next(name, pos);
    if (!c) continue;
    // Cc is fixed to these two ranges; Zl and Zp hold one character each.
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F) || *c == 0x2028 || *c == 0x2029) return true;
  }
  return false;
}

std::string validate_name(std::string_view raw) {
  std::string name = su::strip(raw);
  if (name.empty()) throw NameRejected("empty");
  if (_has_control(name)) throw NameRejected("control");
  if (platform::utf8::length(name) > MAX_NAME) throw NameRejected("long");
  return name;
}

std::string parse(std::string_view command, std::string_view text) {
  std::string trimmed = su::strip(text);
  // The rest after the first run of white space, as typed.
  std::string rest;
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    std::size_t start = pos;
    std::optional<char32_t> c = platform::utf8::next(trimmed, pos);
    if (c && su::is_space(*c)) {
      rest = su::strip(std::string_view(trimmed).substr(start));
      break;
    }
  }
  const std::string usage = command == "name" ? "usage-name" : "usage-bot";
  if (su::is_blank(rest)) throw NameRejected(usage);
  if (command == "name") return validated_or_usage(rest, usage);
  std::size_t space = rest.find(' ');
  std::string verb = rest.substr(0, space);
  std::string raw = space == std::string::npos ? std::string() : rest.substr(space + 1);
  if (platform::unicode::casefold(verb) != "rename" || su::is_blank(raw)) throw NameRejected(usage);
  return validated_or_usage(raw, usage);
}

std::mutex& RenameGate::lock_for(const std::string& profile) {
  std::lock_guard hold(_guard);
  auto& slot = _locks[profile];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

bool _busy(const std::exception& error) {
  std::string_view text = error.what();
  return text.find("429") != std::string_view::npos || text.find("Too Many Requests") != std::string_view::npos;
}

RenameResult apply(const std::string& name, const ApplyOptions& options) {
  RenameResult result{.name = name};
  std::string read_detail;
  try {
    result.prior = options.read_name();
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& error) {
    read_detail = scrub(error);
  }
  try {
    options.write_name(name);
  } catch (const telegram::TransientTelegramError& error) {
    if (_busy(error)) {
      result.code = "busy";
      result.detail = scrub(error);
      return result;
    }
    std::string back;
    try {
      back = options.read_name();
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& read_error) {
      result.code = "unconfirmed";
      result.detail = scrub(read_error);
      return result;
    }
    result.current = back;
    if (back == name) {
      result.code = "ok";
    } else {
      result.code = "unconfirmed";
      result.detail = scrub(error);
    }
    return result;
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& error) {
    result.code = "refused";
    result.detail = scrub(error);
    return result;
  }
  result.code = "ok";
  result.current = name;
  result.detail = read_detail;
  return result;
}

std::string user_reply(std::string_view code, const ReplyOptions& options) {
  if (code == "ok") return std::string(OK_PREFIX) + quote(options.name.value_or("")) + ".";
  if (code == "usage-bot") return std::string(USAGE_BOT);
  if (code == "usage-name") return std::string(USAGE_NAME);
  if (code == "control") return std::string(CONTROL_TEXT);
  if (code == "long") return std::string(LONG_TEXT);
  if (code == "busy") return std::string(BUSY_TEXT);
  if (code == "unconfirmed") {
    if (options.current && !options.current->empty()) {
      return std::string(UNCONFIRMED_CURRENT_PREFIX) + quote(*options.current) + ".";
    }
    return std::string(UNCONFIRMED_TEXT);
  }
  if (code == "unavailable") return std::string(UNAVAILABLE_TEXT);
  if (code == "forbidden") return std::string(FORBIDDEN_TEXT);
  return std::string(REFUSED_TEXT);
}

std::string quote(std::string_view name) {
  std::string out = "\xE2\x80\x9C";  // “
  for (char c : name) {
    if (MARKDOWN_CHARS.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  out += "\xE2\x80\x9D";  // ”
  return out;
}

std::string one_line(const std::optional<std::string>& value) {
  if (!value || value->empty()) return "-";
  return platform::utf8::prefix(su::collapse_ws(*value), ONE_LINE_MAX);
}

std::string scrub(std::string_view text) {
  std::string masked = bot_url().replace(text, [](const platform::regex::Match&) { return std::string("/bot<redacted>"); });
  masked = token().replace(masked, [](const platform::regex::Match&) { return std::string("<redacted>"); });
  return platform::utf8::prefix(su::collapse_ws(masked), SCRUB_MAX);
}

std::string scrub(const std::exception& error) { return scrub(std::string_view(error.what())); }

}  // namespace vardeko::botname
