#include "vardeko/format/cards.hpp"

#include <algorithm>

#include "platform/utf8.hpp"

namespace vardeko::format {
namespace {

// Default headers: a table of two columns, or "Col " and the column number.
constexpr std::string_view FIELD_HEADER = "Field";
constexpr std::string_view VALUE_HEADER = "Value";
constexpr std::string_view COLUMN_HEADER = "Col ";

// White-space runs as single spaces, ends trimmed.
std::string collapse_white(std::string_view text) {
  std::string out;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto c = platform::utf8::next(text, pos);
    if (c && is_white(*c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

// Every "|" after an even run of backslashes (none included) gets one more
// backslash, so every pipe ends up escaped exactly once.
std::string escape_pipes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t backslashes = 0;
  for (char c : text) {
    if (c == '|' && backslashes % 2 == 0) out += '\\';
    out += c;
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  return out;
}

std::string cell(std::string_view value) { return escape_pipes(collapse_white(value)); }

std::string table_line(const std::vector<std::string>& cells) {
  std::string line = "| ";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += " | ";
    line += cells[i];
  }
  return line + " |";
}

}  // namespace

std::string markdown_table(const std::vector<std::string>& headers, const std::vector<Row>& rows) {
  if (headers.empty()) return "";
  const std::size_t n = headers.size();
  std::vector<std::string> lines;
  std::vector<std::string> header_cells;
  for (const std::string& h : headers) header_cells.push_back(cell(h));
  lines.push_back(table_line(header_cells));
  lines.push_back(table_line(std::vector<std::string>(n, "---")));
  for (const Row& row : rows) {
    std::vector<std::string> values(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(std::min(n, row.size())));
    values.resize(n);
    if (std::all_of(values.begin(), values.end(), [](const std::string& v) { return is_blank(v); })) continue;
    for (std::string& v : values) v = cell(v);
    lines.push_back(table_line(values));
  }
  if (lines.size() == 2) return "";
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string command_card(std::string_view title, const CardOptions& options) {
  std::string out = "**" + std::string(title) + "**";
  if (options.rows && !options.rows->empty()) {
    std::size_t width = 0;
    for (const Row& row : *options.rows) width = std::max(width, row.size());
    std::vector<std::string> headers;
    if (options.headers) {
      headers = *options.headers;
    } else if (width == 2) {
      headers = {std::string(FIELD_HEADER), std::string(VALUE_HEADER)};
    } else {
      for (std::size_t i = 1; i <= width; ++i) headers.push_back(std::string(COLUMN_HEADER) + std::to_string(i));
    }
    std::string table = markdown_table(headers, *options.rows);
    if (!table.empty()) out += "\n\n" + table;
  }
  if (!is_blank(options.footer)) {
    std::string_view footer = options.footer;
    while (footer.starts_with('\n')) footer.remove_prefix(1);
    while (footer.ends_with('\n')) footer.remove_suffix(1);
    out += "\n\n" + std::string(footer);
  }
  return out;
}

}  // namespace vardeko::format
