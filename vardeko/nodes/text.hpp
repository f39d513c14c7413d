#pragma once
// Text and path helpers the node registry's parts share: white space as
// Unicode defines it, the quote and space cleaning of typed names, and
// paths taken the way a shell user writes them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardeko::nodes {

// White space removed at both ends (Unicode white space).
std::string _strip(std::string_view text);
// White space removed at the start only.
std::string _lstrip(std::string_view text);
// Empty, or nothing but white space.
bool _is_blank(std::string_view text);
// Every '"' and '\'' removed at both ends, in any number and mix.
std::string _strip_quotes(std::string_view text);
// The pieces between runs of white space.
std::vector<std::string> _split_words(std::string_view text);
// Runs of white space collapsed into single spaces, none at the ends.
std::string _collapse_spaces(std::string_view text);

// Program output as text: invalid bytes become U+FFFD, CR LF and CR become LF.
std::string _decode_output(std::string_view raw);

// A leading "~" or "~name" replaced by that home folder (HOME first for the
// current user); unchanged when it names no account.
std::string _expand_user(std::string_view path);
// Absolute against the current folder, with ".", ".." and repeated or
// trailing separators resolved as text (links are not followed).
std::string _abspath(std::string_view path);
// `name` appended to `folder` with one separator between them.
std::string _join(std::string_view folder, std::string_view name);

// Whether the path names a folder / a regular file, links followed. A path
// that cannot be examined (or holds a NUL byte) names nothing.
bool _is_dir(std::string_view path);
bool _is_regular_file(std::string_view path);

}  // namespace vardeko::nodes
