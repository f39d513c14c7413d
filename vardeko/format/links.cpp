#include "vardeko/format/links.hpp"

#include <utility>

#include "platform/regex.hpp"
#include "vardeko/format/text.hpp"

namespace vardeko::format {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// The label of an anchor whose own label is empty (an image without alt text).
constexpr std::string_view IMAGE_LABEL = "image";
// Between the bold label and the code-shaped destination.
constexpr std::string_view LABEL_DASH = "</b> \u2014 ";

bool starts_with_ascii_caseless(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A match of "![alt](dest)" or "[label](dest)": the label span, the
// destination groups and where the match ends.
struct LinkMatch {
  std::string_view label;
  std::optional<std::string_view> angled;
  std::optional<std::string_view> bare;
  std::size_t end = 0;
};

// Finds, left to right, what these patterns would (the destination part is
// "(?:<([^>\n]+)>|([^)\s]+))(?:[ \t]+(?:\"[^\"]*\"|'[^']*'))?\)"):
//   images "!\[([^\]]*)\]\(" + destination, links "\[([^\]]+)\]\(" + destination.
// Each part can end in one place only (every run stops at the first character
// it excludes), so one attempt is a few look-ups; the look-ups go through
// ForwardFinders and memos, so unbalanced brackets cost one pass, not one pass
// per bracket.
class LinkScanner {
 public:
  LinkScanner(std::string_view text, bool image)
      : text_(text),
        image_(image),
        close_bracket_(ForwardFinder::of(text, [](char32_t c) { return c == U']'; })),
        angle_end_(ForwardFinder::of(text, [](char32_t c) { return c == U'>' || c == U'\n'; })),
        bare_end_(ForwardFinder::of(text, [](char32_t c) { return c == U')' || is_white(c); })),
        angled_tail_(text),
        bare_tail_(text) {}

  std::optional<LinkMatch> at(std::size_t p) {
    std::size_t label_start = p + (image_ ? 2 : 1);
    std::size_t close = close_bracket_.next(label_start);
    if (close == npos || (!image_ && close == label_start)) return std::nullopt;
    if (close + 1 >= text_.size() || text_[close + 1] != '(') return std::nullopt;
    auto dest = destination(close + 2);
    if (!dest) return std::nullopt;
    LinkMatch m = *dest;
    m.label = text_.substr(label_start, close - label_start);
    return m;
  }

 private:
  // The title and closing parenthesis after a destination ending at `x`.
  class Tail {
   public:
    explicit Tail(std::string_view text)
        : text_(text),
          double_quote_(ForwardFinder::of(text, [](char32_t c) { return c == U'"'; })),
          single_quote_(ForwardFinder::of(text, [](char32_t c) { return c == U'\''; })) {}

    std::optional<std::size_t> end(std::size_t x) {
      if (x == memo_at_) return memo_;
      memo_at_ = x;
      memo_ = compute(x);
      return memo_;
    }

   private:
    std::optional<std::size_t> compute(std::size_t x) {
      std::size_t t = x;
      while (t < text_.size() && (text_[t] == ' ' || text_[t] == '\t')) ++t;
      if (t > x && t < text_.size() && (text_[t] == '"' || text_[t] == '\'')) {
        std::size_t quote = (text_[t] == '"' ? double_quote_ : single_quote_).next(t + 1);
        if (quote != npos && quote + 1 < text_.size() && text_[quote + 1] == ')') return quote + 2;
      }
      if (x < text_.size() && text_[x] == ')') return x + 1;
      return std::nullopt;
    }

    std::string_view text_;
    ForwardFinder double_quote_;
    ForwardFinder single_quote_;
    std::size_t memo_at_ = npos;
    std::optional<std::size_t> memo_;
  };

  std::optional<LinkMatch> destination(std::size_t d) {
    if (d == memo_at_) return memo_;
    memo_at_ = d;
    memo_ = parse_destination(d);
    return memo_;
  }

  std::optional<LinkMatch> parse_destination(std::size_t d) {
    if (d < text_.size() && text_[d] == '<') {
      std::size_t r = angle_end_.next(d + 1);
      if (r != npos && r >= d + 2 && text_[r] == '>') {
        if (auto end = angled_tail_.end(r + 1)) {
          return LinkMatch{.label = {}, .angled = text_.substr(d + 1, r - d - 1), .bare = std::nullopt, .end = *end};
        }
      }
    }
    std::size_t r = bare_end_.next(d);
    if (r == npos) r = text_.size();
    if (r > d) {
      if (auto end = bare_tail_.end(r)) {
        return LinkMatch{.label = {}, .angled = std::nullopt, .bare = text_.substr(d, r - d), .end = *end};
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  bool image_;
  ForwardFinder close_bracket_;
  ForwardFinder angle_end_;
  ForwardFinder bare_end_;
  Tail angled_tail_;
  Tail bare_tail_;
  std::size_t memo_at_ = npos;
  std::optional<LinkMatch> memo_;
};

std::string convert_bracketed(std::string_view text, Stash& stash, bool image) {
  const std::string_view opener = image ? "![" : "[";
  LinkScanner scanner(text, image);
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t p = text.find(opener, pos);
    if (p == npos) break;
    auto m = scanner.at(p);
    if (!m) {
      pos = p + 1;
      continue;
    }
    out.append(text.substr(copied, p - copied));
    out.append(_md_link(stash, m->label, _link_dest(m->angled, m->bare)));
    copied = pos = m->end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string _link_dest(std::optional<std::string_view> angled, std::optional<std::string_view> bare) {
  if (angled && !angled->empty()) return std::string(strip(*angled));
  if (bare && !bare->empty()) return std::string(strip(*bare));
  return "";
}

std::optional<std::string> _clickable_href(std::string_view dest) {
  std::string_view d = strip(dest);
  for (std::string_view scheme : {"https://", "http://", "tg://"}) {
    if (starts_with_ascii_caseless(d, scheme)) return std::string(d);
  }
  return std::nullopt;
}

std::string _display_dest(std::string_view dest) {
  std::string_view shown = strip(dest);
  if (starts_with_ascii_caseless(shown, "file://")) {
    shown.remove_prefix(7);
    if (starts_with_ascii_caseless(shown, "localhost")) shown.remove_prefix(9);
  }
  return std::string(shown);
}

std::string _anchor(Stash& stash, std::string_view label, std::string_view url) {
  std::string shown = escape_text(label);
  if (shown.empty()) shown = IMAGE_LABEL;
  return _stash(stash, "<a href=\"" + escape_attr(url) + "\">" + shown + "</a>");
}

std::string _md_link(Stash& stash, std::string_view label, std::string_view dest) {
  auto href = _clickable_href(dest);
  if (href && !href->empty()) return _anchor(stash, label, *href);
  std::string shown = _display_dest(dest);
  std::string_view trimmed = strip(label);
  std::string path_html = "<code>" + escape_text(shown) + "</code>";
  if (trimmed.empty() || trimmed == shown) return _stash(stash, std::move(path_html));
  return _stash(stash, "<b>" + escape_text(trimmed) + std::string(LABEL_DASH) + path_html);
}

std::string convert_images(std::string_view text, Stash& stash) { return convert_bracketed(text, stash, true); }

std::string convert_links(std::string_view text, Stash& stash) { return convert_bracketed(text, stash, false); }

std::string convert_autolinks(std::string_view text, Stash& stash) {
  // "<(https?://[^>\s]+)>": the run stops at the first ">" or white space,
  // and must stop at a ">".
  ForwardFinder run_end = ForwardFinder::of(text, [](char32_t c) { return c == U'>' || is_white(c); });
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t p = text.find("<http", pos);
    if (p == npos) break;
    pos = p + 1;
    std::string_view rest = text.substr(p + 1);
    std::size_t scheme = rest.starts_with("https://") ? 8 : rest.starts_with("http://") ? 7 : 0;
    if (scheme == 0) continue;
    std::size_t run = p + 1 + scheme;
    std::size_t r = run_end.next(run);
    if (r == npos || r == run || text[r] != '>') continue;
    std::string_view url = text.substr(p + 1, r - p - 1);
    out.append(text.substr(copied, p - copied));
    out.append(_anchor(stash, url, url));
    copied = pos = r + 1;
  }
  out.append(text.substr(copied));
  return out;
}

std::string convert_escapes(std::string_view text, Stash& stash) {
  static const platform::regex::Regex ESCAPE(R"(\\([!-/:-@\[-`{-~]))");
  return ESCAPE.replace(text, [&](const platform::regex::Match& m) {
    return _stash(stash, escape_text(m.str(1)));
  });
}

}  // namespace vardeko::format
