#include "vardeko/agent/skills.hpp"

#include "vardeko/agent/constants.hpp"

namespace vardeko::agent {
namespace {

std::vector<std::string> lines_of(std::string_view note) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = note.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(note.substr(start));
      return lines;
    }
    lines.emplace_back(note.substr(start, end - start));
    start = end + 1;
  }
}

bool is_header(const std::string& line) { return SKILL_HEADER_RE().full_match(line).has_value(); }

// Trailing empty lines dropped while more than one line remains, then joined.
std::string block_text(std::vector<std::string> lines) {
  while (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

}  // namespace

SkillBlocks skill_blocks(std::string_view note) {
  if (note.empty()) return {};
  if (note.find(SKILL_BLOCK_OPEN) != std::string_view::npos) return _skill_blocks_marked(note);
  return _skill_blocks_unmarked(note);
}

SkillBlocks _skill_blocks_marked(std::string_view note) {
  std::vector<std::string> lines = lines_of(note);
  SkillBlocks blocks;
  std::size_t pos = 0;
  while (pos < lines.size()) {
    if (lines[pos] != SKILL_BLOCK_OPEN) {
      ++pos;
      continue;
    }
    std::size_t header = pos + 1;
    if (header >= lines.size() || !is_header(lines[header])) {
      pos = header;
      continue;
    }
    std::size_t end = header + 1;
    while (end < lines.size() && lines[end] != SKILL_BLOCK_CLOSE && lines[end] != SKILL_BLOCK_OPEN) ++end;
    blocks.emplace_back(lines[header], block_text({lines.begin() + static_cast<std::ptrdiff_t>(header),
                                                   lines.begin() + static_cast<std::ptrdiff_t>(end)}));
    if (end >= lines.size()) break;
    pos = lines[end] == SKILL_BLOCK_CLOSE ? end + 1 : end;
  }
  return blocks;
}

SkillBlocks _skill_blocks_unmarked(std::string_view note) {
  std::vector<std::string> lines = lines_of(note);
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_header(lines[i]) && (i == 0 || lines[i - 1].empty())) starts.push_back(i);
  }
  SkillBlocks blocks;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] : lines.size();
    blocks.emplace_back(lines[starts[k]], block_text({lines.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                                                      lines.begin() + static_cast<std::ptrdiff_t>(end)}));
  }
  return blocks;
}

std::string _skill_header_name(std::string_view header) {
  auto m = SKILL_HEADER_RE().full_match(header);
  if (!m) return "";
  return std::string(m->str(1));
}

}  // namespace vardeko::agent
