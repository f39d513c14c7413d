#pragma once
// Chat cards and Markdown pipe tables: the Markdown that command replies are
// made of, rendered later like any other reply.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vardeko/format/text.hpp"

namespace vardeko::format {

// A pipe table: header line, "| --- |" separator, one line per row with
// content. Each cell has its white-space runs made single spaces and its
// pipes escaped. Empty when there are no headers or no row with content;
// rows are cut or padded to the number of headers.
std::string markdown_table(const std::vector<std::string>& headers, const std::vector<Row>& rows);

struct CardOptions {
  // The table rows; none or no rows gives no table.
  std::optional<std::vector<Row>> rows{};
  // Column headers; by default "Field" and "Value" for rows of two values,
  // "Col 1" ... "Col N" otherwise.
  std::optional<std::vector<std::string>> headers{};
  // Shown after an empty line when not blank, line feeds at its ends removed.
  std::string footer{};
};

// "**title**", then the table and the footer, each after an empty line.
std::string command_card(std::string_view title, const CardOptions& options = {});

}  // namespace vardeko::format
