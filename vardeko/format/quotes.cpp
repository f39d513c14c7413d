#include "vardeko/format/quotes.hpp"

#include <optional>
#include <vector>

namespace vardeko::format {

const platform::regex::Regex& BQ_LINE() {
  static const platform::regex::Regex re("^[ \\t]*&gt;[ \\t]?(.*)$");
  return re;
}

std::string _convert_blockquotes(std::string_view text) {
  std::string out;
  bool first_item = true;
  bool in_quote = false;
  auto start_item = [&] {
    if (!first_item) out += '\n';
    first_item = false;
  };
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (auto m = BQ_LINE().match_at(line, 0)) {
      if (in_quote) {
        out += '\n';
      } else {
        start_item();
        out += "<blockquote>";
        in_quote = true;
      }
      out.append(m->str(1));
    } else {
      if (in_quote) out += "</blockquote>";
      in_quote = false;
      start_item();
      out.append(line);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (in_quote) out += "</blockquote>";
  return out;
}

}  // namespace vardeko::format
