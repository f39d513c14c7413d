#include "vardeko/format/telegram_html.hpp"

#include <functional>

#include "platform/regex.hpp"
#include "platform/utf8.hpp"
#include "vardeko/format/links.hpp"
#include "vardeko/format/quotes.hpp"
#include "vardeko/format/tables.hpp"
#include "vardeko/format/text.hpp"

namespace vardeko::format {
namespace {

using platform::regex::Match;
using platform::regex::Regex;

constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view BLOCKQUOTE_END = "</blockquote>";
// What list markers, task boxes and rules become.
constexpr std::string_view BULLET_MARK = "\u2022 ";
constexpr std::string_view TASK_OPEN = "\u2022 \u2610";
constexpr std::string_view TASK_DONE = "\u2022 \u2611";
constexpr std::string_view RULE = "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500";

// Text that reaches Telegram must be well-formed UTF-8, and U+0000 and U+0001
// are what placeholders are made of: left in, a placeholder-shaped run of the
// input would be restored as a stashed fragment.
std::string sanitize(std::string_view input) {
  std::string valid = platform::utf8::to_valid(input);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    if (c != '\0' && c != '\x01') out += c;
  }
  return out;
}

std::string without_emphasis_markers(std::string_view text) {
  // Removing every match of "[*_]{1,2}" removes every "*" and "_".
  std::string out;
  for (char c : text) {
    if (c != '*' && c != '_') out += c;
  }
  return out;
}

std::string two_newlines(const Match&) { return "\n\n"; }

// Applies `convert` to each line of `text` (lines end at U+000A).
std::string map_lines(std::string_view text, const std::function<std::string(std::string_view)>& convert) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = text.find('\n', pos);
    out += convert(text.substr(pos, nl == npos ? npos : nl - pos));
    if (nl == npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

// The header text of a line as "^[ \t]*#{1,6}[ \t]+(.+?)[ \t]*$" takes it,
// or none. Read directly: with a long run of blanks inside the line the lazy
// pattern would test the blank tail at every position of that run.
std::optional<std::string_view> header_text(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  std::size_t hashes = i;
  while (i < line.size() && line[i] == '#') ++i;
  hashes = i - hashes;
  if (hashes < 1 || hashes > 6) return std::nullopt;
  std::string_view rest = line.substr(i);
  std::size_t lead = 0;
  while (lead < rest.size() && blank(rest[lead])) ++lead;
  if (lead == 0) return std::nullopt;
  if (lead == rest.size()) {
    // Blanks only: the text is the last blank, when one is left over for it.
    if (lead < 2) return std::nullopt;
    return rest.substr(lead - 1, 1);
  }
  std::size_t end = rest.size();
  while (blank(rest[end - 1])) --end;
  return rest.substr(lead, end - lead);
}

std::string convert_header_line(std::string_view line, const Stash& stash) {
  auto text = header_text(line);
  if (!text) return std::string(line);
  // The last line of a blockquote carries its closing tag; the bold element
  // ends before it so that the two never cross.
  std::string_view closing;
  std::string_view inner = *text;
  if (inner.ends_with(BLOCKQUOTE_END)) {
    inner.remove_suffix(BLOCKQUOTE_END.size());
    while (!inner.empty() && (inner.back() == ' ' || inner.back() == '\t')) inner.remove_suffix(1);
    closing = BLOCKQUOTE_END;
  }
  return _wrap(stash, "b", without_emphasis_markers(inner)) + std::string(closing);
}

// One italic rule: an opener accepted by `opens`, the shortest run of
// characters other than "<", ">" and the line feed, and a closer accepted by
// `closes`. Closers are a property of their position alone, so the first
// closer after an opener is found through a ForwardFinder and unclosed openers
// cost no rescan.
std::string convert_italic(std::string_view text, const Stash& stash, char marker,
                           const std::function<bool(std::size_t)>& opens,
                           const std::function<bool(std::size_t)>& closes) {
  ForwardFinder closer(text, closes);
  ForwardFinder line_or_tag = ForwardFinder::of(text, [](char32_t c) { return c == U'<' || c == U'>' || c == U'\n'; });
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t p = text.find(marker, pos);
    if (p == npos) break;
    pos = p + 1;
    if (!opens(p)) continue;
    std::size_t c = closer.next(p + 1);
    if (c == p + 1) c = closer.next(p + 2);  // the run holds one character at least
    std::size_t stop = line_or_tag.next(p + 1);
    if (c == npos || (stop != npos && stop < c)) continue;
    out.append(text.substr(copied, p - copied));
    out.append(_wrap(stash, "i", text.substr(p + 1, c - p - 1)));
    copied = pos = c + 1;
  }
  out.append(text.substr(copied));
  return out;
}

std::string convert_emphasis(std::string text, const Stash& stash) {
  static const Regex BOLD_ITALIC(R"(\*\*\*([^<>\n]+?)\*\*\*)");
  static const Regex BOLD(R"(\*\*([^<>\n]+?)\*\*|__([^<>\n]+?)__)");
  static const Regex STRIKE(R"(~~([^<>\n]+?)~~)");
  text = BOLD_ITALIC.replace(text, [&](const Match& m) {
    return _wrap(stash, "b", _wrap(stash, "i", m.str(1)));
  });
  text = BOLD.replace(text, [&](const Match& m) {
    return _wrap(stash, "b", m.matched(1) ? m.str(1) : m.str(2));
  });
  text = STRIKE.replace(text, [&](const Match& m) { return _wrap(stash, "s", m.str(1)); });
  text = convert_italic_star(text, stash);
  return convert_italic_underscore(text, stash);
}

}  // namespace

std::string convert_code_blocks(std::string_view text, Stash& stash) {
  // "```[ \t]*[A-Za-z0-9_+\-]*\n?(.*?)```" with possessive runs before the
  // code: giving characters back to the lazy code run can never reveal a
  // closing fence, and without them an unclosed fence after a long language
  // tag would be rescanned once per character of the tag.
  static const Regex CODE_BLOCK("```[ \\t]*+[A-Za-z0-9_+\\-]*+\\n?+(.*?)```", platform::regex::DOTALL);
  return CODE_BLOCK.replace(text, [&](const Match& m) {
    return _stash(stash, "<pre>" + escape_text(m.str(1)) + "</pre>");
  });
}

std::string convert_inline_code(std::string_view text, Stash& stash) {
  static const Regex INLINE_CODE("`([^`\\n]+)`");
  std::string out;
  std::size_t literal_start = 0;
  std::size_t cursor = 0;
  while (true) {
    cursor = text.find('`', cursor);
    if (cursor == npos) break;
    std::size_t before = cursor;
    while (before > 0 && text[before - 1] == '\\') --before;
    if ((cursor - before) % 2 == 1) {  // escaped by an odd run of backslashes
      ++cursor;
      continue;
    }
    // A span ends at the next backtick at the latest: matching within that
    // stretch keeps the whole scan linear.
    std::size_t next_tick = text.find('`', cursor + 1);
    std::string_view stretch = text.substr(cursor, next_tick == npos ? npos : next_tick + 1 - cursor);
    auto m = INLINE_CODE.match_at(stretch, 0);
    if (!m) {
      ++cursor;
      continue;
    }
    out.append(text.substr(literal_start, cursor - literal_start));
    out.append(_stash(stash, "<code>" + escape_text(m->str(1)) + "</code>"));
    literal_start = cursor = cursor + m->end();
  }
  out.append(text.substr(literal_start));
  return out;
}

std::string convert_headers(std::string_view text, const Stash& stash) {
  return map_lines(text, [&](std::string_view line) { return convert_header_line(line, stash); });
}

std::string convert_italic_star(std::string_view text, const Stash& stash) {
  // "(?<!\*)\*(?![\s*])([^<>\n]+?)(?<![\s*])\*(?!\*)"
  auto opens = [text](std::size_t p) {
    if (p > 0 && text[p - 1] == '*') return false;
    auto next = code_point_at(text, p + 1);
    return next && !is_white(*next) && *next != U'*';
  };
  auto closes = [text](std::size_t c) {
    if (text[c] != '*') return false;
    auto prev = code_point_before(text, c);
    if (!prev || is_white(*prev) || *prev == U'*') return false;
    return c + 1 >= text.size() || text[c + 1] != '*';
  };
  return convert_italic(text, stash, '*', opens, closes);
}

std::string convert_italic_underscore(std::string_view text, const Stash& stash) {
  // "(?<![\w])_(?!\s)([^<>\n]+?)(?<!\s)_(?![\w])"
  auto opens = [text](std::size_t p) {
    auto prev = code_point_before(text, p);
    if (prev && is_word(*prev)) return false;
    auto next = code_point_at(text, p + 1);
    return next && !is_white(*next);
  };
  auto closes = [text](std::size_t c) {
    if (text[c] != '_') return false;
    auto prev = code_point_before(text, c);
    if (!prev || is_white(*prev)) return false;
    auto next = code_point_at(text, c + 1);
    return !next || !is_word(*next);
  };
  return convert_italic(text, stash, '_', opens, closes);
}

std::string to_telegram_html(std::string_view input) {
  static const Regex BLANK_RUN("\\n{3,}");
  static const Regex BULLET("^([ \\t]*)[-*+][ \\t]+", platform::regex::MULTILINE);
  static const Regex HR("^[ \\t]*(?:-{3,}|\\*{3,}|_{3,})[ \\t]*$", platform::regex::MULTILINE);

  Stash stash;
  std::string text = sanitize(input);
  text = BLANK_RUN.replace(text, two_newlines);
  text = convert_code_blocks(text, stash);
  text = convert_inline_code(text, stash);
  text = convert_images(text, stash);
  text = convert_links(text, stash);
  text = convert_autolinks(text, stash);
  text = convert_escapes(text, stash);
  text = escape_text(text);
  WrapBold wrap_bold = [&stash](const std::string& key) { return _wrap(stash, "b", key); };
  text = _convert_tables(text, wrap_bold, stash);
  text = _convert_blockquotes(text);
  text = convert_headers(text, stash);
  text = BULLET.replace(text, [](const Match& m) { return std::string(m.str(1)) + std::string(BULLET_MARK); });
  text = replace_all(text, "\u2022 [ ]", TASK_OPEN);
  text = replace_all(text, "\u2022 [x]", TASK_DONE);
  text = replace_all(text, "\u2022 [X]", TASK_DONE);
  text = HR.replace(text, [](const Match&) { return std::string(RULE); });
  text = convert_emphasis(std::move(text), stash);
  for (std::string_view tag : {"b", "i", "s"}) {
    text = replace_all(text, "</" + std::string(tag) + "><" + std::string(tag) + ">", "");
  }
  return restore_placeholders(stash, text);
}

}  // namespace vardeko::format
