#pragma once
// Link destinations in Telegram HTML: Markdown images, links and autolinks
// become finished anchors (or code-shaped destinations) in the stash, and
// backslash-escaped punctuation becomes a literal character. Only https://,
// http:// and tg:// destinations (any letter case) become clickable.
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/format/stash.hpp"

namespace vardeko::format {

// The angled destination when present and not empty, else the bare one, else
// the empty text; trimmed of white space.
std::string _link_dest(std::optional<std::string_view> angled, std::optional<std::string_view> bare);

// The trimmed destination when it starts with "https://", "http://" or
// "tg://" in any letter case (its own case kept); otherwise none.
std::optional<std::string> _clickable_href(std::string_view dest);

// The trimmed destination without a leading "file://" and then a leading
// "localhost" (both in any letter case).
std::string _display_dest(std::string_view dest);

// Stashes <a href="url">label</a> ("image" for an empty label) and returns
// its placeholder.
std::string _anchor(Stash& stash, std::string_view label, std::string_view url);

// Stashes an anchor for a clickable destination, else the destination as
// code, after the bold label when the label says something else; returns the
// placeholder.
std::string _md_link(Stash& stash, std::string_view label, std::string_view dest);

// The four rewrites, in the order the conversion runs them: every image
// "![alt](dest)", every link "[label](dest)" (with an optional quoted title),
// every autolink "<http(s)://...>", every backslash before ASCII punctuation.
std::string convert_images(std::string_view text, Stash& stash);
std::string convert_links(std::string_view text, Stash& stash);
std::string convert_autolinks(std::string_view text, Stash& stash);
std::string convert_escapes(std::string_view text, Stash& stash);

}  // namespace vardeko::format
