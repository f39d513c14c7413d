#include "vardeko/agent/codex_skills.hpp"

#include <algorithm>

#include "vardeko/agent/constants.hpp"
#include "vardeko/agent/log.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/state/codex_skills.hpp"

namespace vardeko::agent {

std::string _codex_skill_prefix(const SkillBlocks& blocks) {
  if (blocks.empty()) return "";
  std::string out = std::string(CODEX_INVOKED_SKILL_LEAD) + "\n";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += blocks[i].second;
  }
  return out;
}

std::string _bot_channel_slot(std::string_view note) {
  std::size_t start = 0;
  while (start <= note.size()) {
    std::size_t end = note.find("\n\n", start);
    std::string_view piece = note.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.starts_with(BOT_CHANNEL_PARAGRAPH)) return std::string(piece);
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return "";
}

std::string codex_resume_bot_prefix(std::string_view note, const BotPrefixOptions& options) {
  std::string context;
  if (!options.bot_context) {
    context = _bot_channel_slot(note);
    if (context.empty() || context.find("no bot record yet") != std::string::npos ||
        context.find("cannot store a bot record") != std::string::npos) {
      return "";
    }
  } else {
    context = options.bot_context->empty() ? std::string(NO_BOT_CONTEXT) : *options.bot_context;
  }
  return std::string(BOT_CHANNEL_BRIEF) + context;
}

std::pair<std::string, std::optional<std::vector<std::string>>> _codex_resume_skill_plan(
    std::string_view note, std::string_view session_id) {
  SkillBlocks blocks = skill_blocks(note);
  std::vector<std::string> headers;
  for (const auto& block : blocks) headers.push_back(block.first);
  auto record = state::read_codex_delivered_skills(session_id);

  std::vector<std::string> received;
  if (!record) {
    for (const auto& header : headers) {
      if (_skill_header_name(header) == ALWAYS_ON_SKILL_NAME) received.push_back(header);
    }
  } else {
    received = *record;
  }
  SkillBlocks to_send;
  for (const auto& block : blocks) {
    if (std::find(received.begin(), received.end(), block.first) == received.end()) to_send.push_back(block);
  }
  std::optional<std::vector<std::string>> to_record;
  if (record || !blocks.empty()) to_record = headers;
  return {_codex_skill_prefix(to_send), to_record};
}

std::optional<std::vector<std::string>> _codex_fresh_skill_headers(std::string_view note) {
  std::vector<std::string> headers;
  for (const auto& block : skill_blocks(note)) headers.push_back(block.first);
  if (headers.empty()) return std::nullopt;
  return headers;
}

void _record_codex_delivered_skills(const std::optional<std::string>& session_id,
                                    const std::optional<std::vector<std::string>>& headers) {
  if (!session_id || session_id->empty() || !headers) return;
  try {
    state::write_codex_delivered_skills(*session_id, *headers);
  } catch (const OSError& error) {
    _log(std::string("codex skill delivery record failed: ") + error.what());
  }
}

}  // namespace vardeko::agent
