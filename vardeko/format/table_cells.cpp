#include "vardeko/format/table_cells.hpp"

#include <algorithm>

#include "platform/html.hpp"
#include "platform/regex.hpp"
#include "platform/utf8.hpp"

namespace vardeko::format {
namespace {

std::string stripped_line(std::string_view line) { return std::string(strip(_normalize_table_line(line))); }

const platform::regex::Regex& LOOSE_ROW() {
  static const platform::regex::Regex re("[^" + std::string(WHITE) + "][" + std::string(WHITE) + "]+\\|[" +
                                         std::string(WHITE) + "]+[^" + std::string(WHITE) + "]");
  return re;
}

// Offset after the white space that starts at `pos`.
std::size_t skip_white(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t next = pos;
    auto c = platform::utf8::next(text, next);
    if (!c || !is_white(*c)) break;
    pos = next;
  }
  return pos;
}

// ":?-{2,}:?\s*" at `pos`: the offset after it, or none.
std::optional<std::size_t> separator_segment(std::string_view text, std::size_t pos) {
  if (pos < text.size() && text[pos] == ':') ++pos;
  std::size_t dashes = pos;
  while (pos < text.size() && text[pos] == '-') ++pos;
  if (pos - dashes < 2) return std::nullopt;
  if (pos < text.size() && text[pos] == ':') ++pos;
  return skip_white(text, pos);
}

std::string without_markers(std::string_view text, std::string_view markers) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (markers.find(c) == std::string_view::npos) out += c;
  }
  return out;
}

}  // namespace

std::string _normalize_table_line(std::string_view line) { return replace_all(line, "\u2502", "|"); }

bool matches_table_sep(std::string_view s) {
  // Every run in the pattern stops at the first character it excludes, so the
  // row can be read in one pass without backtracking.
  std::size_t pos = skip_white(s, 0);
  if (pos < s.size() && s[pos] == '|') ++pos;
  pos = skip_white(s, pos);
  auto after = separator_segment(s, pos);
  if (!after) return false;
  pos = *after;
  int more = 0;
  while (pos < s.size() && s[pos] == '|') {
    auto next = separator_segment(s, skip_white(s, pos + 1));
    if (!next) break;
    pos = *next;
    ++more;
  }
  if (more == 0) return false;
  if (pos < s.size() && s[pos] == '|') ++pos;
  return skip_white(s, pos) == s.size();
}

bool _is_tight_row(std::string_view line) {
  std::string s = stripped_line(line);
  return !s.empty() && s[0] == '|' && std::count(s.begin(), s.end(), '|') >= 2;
}

bool _is_loose_row(std::string_view line) {
  std::string s = stripped_line(line);
  return !s.empty() && s[0] != '|' && !matches_table_sep(s) && LOOSE_ROW().search(s).has_value();
}

bool _is_table_line(std::string_view line) {
  std::string s = stripped_line(line);
  if (s.empty()) return false;
  return _is_tight_row(line) || _is_loose_row(line) || matches_table_sep(s);
}

bool _starts_table(const std::vector<std::string_view>& lines, std::size_t index) {
  std::string_view line = lines[index];
  if (_is_tight_row(line)) return true;
  if (matches_table_sep(stripped_line(line))) return true;
  if (!_is_loose_row(line)) return false;
  std::string_view next = index + 1 < lines.size() ? lines[index + 1] : std::string_view();
  return _is_table_line(next);
}

std::vector<std::string> _split_table_row(std::string_view line) {
  std::string s = stripped_line(line);
  std::string_view body = s;
  if (body.starts_with('|')) body.remove_prefix(1);
  if (body.ends_with('|')) body.remove_suffix(1);
  std::vector<std::string> cells;
  std::size_t pos = 0;
  while (true) {
    std::size_t bar = body.find('|', pos);
    std::string_view piece = body.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos);
    cells.emplace_back(strip(piece));
    if (bar == std::string_view::npos) break;
    pos = bar + 1;
  }
  return cells;
}

std::size_t _plain_width(std::string_view text, const Stash& stash) {
  std::string expanded = PLACEHOLDER_RE().replace(text, [&](const platform::regex::Match& m) {
    auto index = placeholder_index(m.str(1));
    if (!index || *index >= stash.size()) return std::string();
    return strip_tags(stash[*index]);
  });
  std::string plain = platform::html::unescape(without_markers(expanded, "*_~`"));
  return platform::utf8::length(plain);
}

std::string _trim_cell(std::string_view text, const Stash& stash, int limit) {
  if (static_cast<long long>(_plain_width(text, stash)) <= limit) return std::string(text);
  const std::size_t budget = static_cast<std::size_t>(std::max(24, limit));
  std::string taken;
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size() && used < budget) {
    if (text[pos] == '\0') {
      if (auto m = PLACEHOLDER_RE().match_at(text, pos)) {
        std::size_t width = _plain_width(m->str(), stash);
        if (used > 0 && used + width > budget) break;
        taken.append(m->str());
        used += width;
        pos = m->end();
        continue;
      }
    }
    std::size_t start = pos;
    platform::utf8::next(text, pos);
    taken.append(text.substr(start, pos - start));
    ++used;
  }
  std::string_view trimmed = rstrip(taken);
  if (trimmed.empty()) return platform::utf8::slice(text, 0, limit) + "\u2026";
  return std::string(trimmed) + "\u2026";
}

std::string _label_cell(std::string_view text, const WrapBold& wrap_bold) {
  std::string cleaned(strip(without_markers(text, "*_")));
  if (cleaned.empty()) return "";
  return wrap_bold(cleaned);
}

}  // namespace vardeko::format
