#pragma once
// Markdown table rendering: every pipe table of an escaped message text
// becomes chat text inside one blockquote, two columns as key-value lines,
// three or more as one card per row.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vardeko/format/stash.hpp"
#include "vardeko/format/table_cells.hpp"
#include "vardeko/format/text.hpp"

namespace vardeko::format {

// The widest key-value row (key, " — ", value) that stays on one line.
inline constexpr int TABLE_INLINE_MAX = 44;
// The most body rows rendered for one table.
inline constexpr std::size_t TABLE_ROW_CAP = 200;

// `text` with every table block replaced by its rendering (or removed when
// it renders to nothing); other lines unchanged.
std::string _convert_tables(std::string_view text, const WrapBold& wrap_bold, const Stash& stash);

// One table block (its raw lines) as "<blockquote>...</blockquote>", or the
// empty text when no row with content or fewer than two columns remain.
std::string _render_table(const std::vector<std::string_view>& rows, const WrapBold& wrap_bold,
                          const Stash& stash);

// Rows of two cells as key-value blocks.
std::string _render_kv_rows(const std::vector<Row>& body, const WrapBold& wrap_bold, const Stash& stash);

// Rows as cards of "label cell" lines.
std::string _render_card_rows(const std::optional<Row>& header, const std::vector<Row>& body,
                               const WrapBold& wrap_bold);

}  // namespace vardeko::format
