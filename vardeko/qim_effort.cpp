#include "vardeko/qim_effort.hpp"

#include <nlohmann/json.hpp>

#include "platform/utf8.hpp"

namespace vardeko::qim_effort {
namespace {

// Lower case with white space runs folded to one blank and trimmed.
std::string plain(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

bool is_current(const convlog::Entry& entry, std::string_view text) {
  if (entry.role != "owner") return false;
  if (plain(entry.text) == plain(text)) return true;
  if (platform::utf8::length(text) < 8) return false;
  return entry.text.starts_with(platform::utf8::prefix(text, 40));
}

}  // namespace

nlohmann::ordered_json prior_turns(const std::vector<convlog::Entry>& entries, std::string_view text,
                                   const PriorOptions& options) {
  std::size_t end = entries.size();
  if (end > 0 && is_current(entries[end - 1], text)) --end;
  std::size_t begin = end > options.limit ? end - options.limit : 0;
  auto rows = nlohmann::ordered_json::array();
  for (std::size_t i = begin; i < end; ++i) {
    rows.push_back({{"role", entries[i].role}, {"text", platform::utf8::prefix(entries[i].text, options.entry_max)}});
  }
  return rows;
}

}  // namespace vardeko::qim_effort
