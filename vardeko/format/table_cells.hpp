#pragma once
// Markdown table detection and cells: which lines are table rows, where a
// table starts, how a row splits into cells, how wide a cell reads once
// rendered, how an over-long cell is cut and how a cell becomes a bold label.
// The text has been escaped and its code, links and escapes stashed already.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vardeko/format/stash.hpp"
#include "vardeko/format/text.hpp"

namespace vardeko::format {

// The default limit of _trim_cell: every body cell is cut to it.
inline constexpr int TABLE_CELL_MAX = 160;

// The caller's bold wrapper (the conversion's _wrap with the tag "b").
using WrapBold = std::function<std::string(const std::string& key)>;

// Every "│" (U+2502) as "|"; nothing else changes.
std::string _normalize_table_line(std::string_view line);

// Whether an already normalised and trimmed line is a separator row, as
// "^\s*\|?\s*:?-{2,}:?\s*(?:\|\s*:?-{2,}:?\s*)+\|?\s*$" would say: at least
// two dash segments of two or more "-", optional colons at their sides.
bool matches_table_sep(std::string_view stripped);

// A row starting with "|" with at least two "|" in all (after normalising and
// trimming).
bool _is_tight_row(std::string_view line);
// A row without edge pipes: " | " between two non-blank characters somewhere.
bool _is_loose_row(std::string_view line);
bool _is_table_line(std::string_view line);
// Whether a table starts at lines[index]: a tight row, a separator row, or a
// loose row followed by a table line.
bool _starts_table(const std::vector<std::string_view>& lines, std::size_t index);

// The trimmed cells of a row: one leading and one trailing "|" dropped, then
// split at every "|".
std::vector<std::string> _split_table_row(std::string_view line);

// How many code points the reader will see: placeholders count as their
// fragment without tags, "*", "_", "~" and "`" count nothing, and a character
// reference counts as what it decodes to.
std::size_t _plain_width(std::string_view text, const Stash& stash);

// `text` when its plain width is within `limit`; otherwise cut to at most
// max(24, limit) units (a placeholder taken whole or not at all) plus "…".
std::string _trim_cell(std::string_view text, const Stash& stash, int limit = TABLE_CELL_MAX);

// The cell without "*" and "_", trimmed, through `wrap_bold`; empty (and no
// call) when nothing remains.
std::string _label_cell(std::string_view text, const WrapBold& wrap_bold);

}  // namespace vardeko::format
