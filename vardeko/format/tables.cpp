#include "vardeko/format/tables.hpp"

#include <algorithm>

namespace vardeko::format {
namespace {

// Between key and value of an inline key-value row.
constexpr std::string_view DASH = " \u2014 ";
// The overflow line: OVERFLOW_HEAD, the number of rows left out, OVERFLOW_TAIL.
constexpr std::string_view OVERFLOW_HEAD = "\u2026 +";
constexpr std::string_view OVERFLOW_TAIL = " more";

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      return lines;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

bool is_separator_line(std::string_view line) {
  return matches_table_sep(strip(_normalize_table_line(line)));
}

bool all_blank(const Row& row) {
  return std::all_of(row.begin(), row.end(), [](const std::string& cell) { return is_blank(cell); });
}

}  // namespace

std::string _convert_tables(std::string_view text, const WrapBold& wrap_bold, const Stash& stash) {
  std::vector<std::string_view> lines = split_lines(text);
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < lines.size()) {
    if (!_starts_table(lines, i)) {
      out.emplace_back(lines[i]);
      ++i;
      continue;
    }
    std::vector<std::string_view> block;
    while (i < lines.size() && _is_table_line(lines[i])) block.push_back(lines[i++]);
    std::string rendered = _render_table(block, wrap_bold, stash);
    if (!rendered.empty()) out.push_back(std::move(rendered));
  }
  return join(out, "\n");
}

std::string _render_table(const std::vector<std::string_view>& rows, const WrapBold& wrap_bold,
                          const Stash& stash) {
  bool had_sep = false;
  std::vector<Row> kept;
  for (std::string_view line : rows) {
    if (is_separator_line(line)) {
      had_sep = true;
      continue;
    }
    Row row = _split_table_row(line);
    if (!all_blank(row)) kept.push_back(std::move(row));
  }
  if (kept.empty()) return "";
  std::size_t width = 0;
  for (const Row& row : kept) width = std::max(width, row.size());
  if (width < 2) return "";

  std::optional<Row> header;
  std::vector<Row> body;
  if (had_sep && kept.size() >= 2) {
    header = std::move(kept.front());
    body.assign(std::make_move_iterator(kept.begin() + 1), std::make_move_iterator(kept.end()));
  } else {
    body = std::move(kept);
  }
  // Every row counts as `width` cells, the missing ones empty. Cards skip
  // empty cells, so only what sets the labels is filled in full (the header,
  // or the first body row without one); filling every row would cost rows
  // times the widest row, however few cells the rows have.
  if (header) header->resize(width);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (width == 2 || (i == 0 && !header)) body[i].resize(width);
  }

  std::size_t extra = 0;
  if (body.size() > TABLE_ROW_CAP) {
    extra = body.size() - TABLE_ROW_CAP;
    body.resize(TABLE_ROW_CAP);
  }
  for (Row& row : body) {
    for (std::string& cell : row) cell = _trim_cell(cell, stash);
  }

  std::string rendered = width == 2 ? _render_kv_rows(body, wrap_bold, stash)
                                    : _render_card_rows(header, body, wrap_bold);
  if (extra != 0) {
    rendered += '\n';
    rendered += OVERFLOW_HEAD;
    rendered += std::to_string(extra);
    rendered += OVERFLOW_TAIL;
  }
  std::string quoted = "<blockquote>";
  quoted += rendered;
  quoted += "</blockquote>";
  return quoted;
}

std::string _render_kv_rows(const std::vector<Row>& body, const WrapBold& wrap_bold, const Stash& stash) {
  std::vector<std::string> blocks;
  bool stacked = false;
  for (const Row& row : body) {
    std::string key(strip(row.size() > 0 ? std::string_view(row[0]) : std::string_view()));
    std::string value(strip(row.size() > 1 ? std::string_view(row[1]) : std::string_view()));
    if (key.empty() && value.empty()) continue;
    if (value.empty()) {
      std::string label = _label_cell(key, wrap_bold);
      blocks.push_back(label.empty() ? key : label);
    } else if (key.empty()) {
      blocks.push_back(value);
    } else if (_plain_width(key + std::string(DASH) + value, stash) <= static_cast<std::size_t>(TABLE_INLINE_MAX)) {
      blocks.push_back(wrap_bold(key) + std::string(DASH) + value);
    } else {
      blocks.push_back(wrap_bold(key) + "\n" + value);
      stacked = true;
    }
  }
  return join(blocks, stacked ? "\n\n" : "\n");
}

std::string _render_card_rows(const std::optional<Row>& header, const std::vector<Row>& body,
                              const WrapBold& wrap_bold) {
  std::vector<std::string> labels;
  if (header) {
    for (const std::string& cell : *header) labels.push_back(_label_cell(cell, wrap_bold));
  } else if (!body.empty()) {
    labels.assign(body.front().size(), "");
  }
  std::vector<std::string> cards;
  for (const Row& row : body) {
    std::vector<std::string> parts;
    std::size_t pairs = std::min(labels.size(), row.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      std::string cell(strip(row[i]));
      if (cell.empty()) continue;
      if (labels[i].empty()) {
        parts.push_back(cell);
      } else {
        parts.emplace_back(strip(labels[i] + " " + cell));
      }
    }
    if (!parts.empty()) cards.push_back(join(parts, "\n"));
  }
  return join(cards, "\n\n");
}

}  // namespace vardeko::format
