#pragma once
// What a codex session is told about skills and the bot channel: a new
// session gets every skill block in its developer note; a resumed one gets,
// in front of its prompt, the blocks it has not received yet and the current
// bot-channel brief. The header lines each session received are recorded per
// session in the conversation state.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vardeko/agent/skills.hpp"

namespace vardeko::agent {

inline constexpr std::string_view BOT_CHANNEL_PARAGRAPH = "BOT CHANNEL";
inline constexpr std::string_view NO_BOT_CONTEXT = "No bot note or character file is active on this turn.";
inline constexpr std::string_view BOT_CHANNEL_BRIEF =
    "BOT CHANNEL director brief (bridge-stated; the session-start developer note can be stale). This brief "
    "replaces earlier BOT CHANNEL and PERSONA blocks, including those in the session-start note. Use only the "
    "current channel context below. Earlier retrieved bot sections are history; read them again only when this "
    "context permits it. This brief yields to the safety note, the seated identity, node guardrails, and "
    "apex-to-node directives.\n";

// The lead line and the blocks' texts; "" for no blocks.
std::string _codex_skill_prefix(const SkillBlocks& blocks);
// The first paragraph of the note that begins with "BOT CHANNEL", or "".
std::string _bot_channel_slot(std::string_view note);

struct BotPrefixOptions {
  std::optional<std::string> bot_context{};  // none: read the note's slot
};
// The bot-channel brief of a resumed session, or "".
std::string codex_resume_bot_prefix(std::string_view note, const BotPrefixOptions& options = {});

// The skill prefix of a resumed session and the header lines to record
// (none: record nothing).
std::pair<std::string, std::optional<std::vector<std::string>>> _codex_resume_skill_plan(
    std::string_view note, std::string_view session_id);
// The header lines of every skill block of the note, or none when it has none.
std::optional<std::vector<std::string>> _codex_fresh_skill_headers(std::string_view note);
// Replaces the session's record; an operating-system failure is logged and
// forgotten. Nothing happens without a session id or without headers.
void _record_codex_delivered_skills(const std::optional<std::string>& session_id,
                                    const std::optional<std::vector<std::string>>& headers);

}  // namespace vardeko::agent
