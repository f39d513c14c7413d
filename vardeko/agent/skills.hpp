#pragma once
// The skill blocks of a turn note, read back in note order: each block's
// header line ("SKILL <name>" with an optional pack directory) and its text.
// Marked notes put each block between SKILL_BLOCK_OPEN and SKILL_BLOCK_CLOSE
// lines; unmarked notes run a block from its header to the next one.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardeko::agent {

// (header line, block text) pairs, duplicates kept.
using SkillBlocks = std::vector<std::pair<std::string, std::string>>;

// Marked form when the open marker occurs anywhere in the note, else unmarked.
SkillBlocks skill_blocks(std::string_view note);
SkillBlocks _skill_blocks_marked(std::string_view note);
SkillBlocks _skill_blocks_unmarked(std::string_view note);
// The skill name of a header line, or "" when the text is not one.
std::string _skill_header_name(std::string_view header);

}  // namespace vardeko::agent
