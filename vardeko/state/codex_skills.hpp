#pragma once
// The skill headers already delivered to each Codex session, so that a
// resumed session is sent only the skill blocks it has not received. One
// file for the whole installation, keyed by session id alone.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardeko::state {

inline constexpr std::size_t CODEX_DELIVERED_MAX_SESSIONS = 400;
inline constexpr std::size_t CODEX_DELIVERED_MAX_HEADERS = 32;
inline constexpr std::string_view SKILL_HEADER_PREFIX = "SKILL ";

// Serialises this process's writes of the file; other processes take no lock,
// so between processes the later replacement wins. Not re-entrant.
std::mutex& CODEX_DELIVERED_LOCK();

// Session id -> delivered header lines, least recently written session first.
using CodexDeliveredMap = std::vector<std::pair<std::string, std::vector<std::string>>>;

// codex-delivered-skills.json directly in the state folder.
std::filesystem::path _codex_delivered_file();
// The record; a missing or damaged file reads as empty. Sessions with an
// empty id or a value that is not a list are left out; each list keeps its
// last 32 elements that are text beginning with "SKILL ".
CodexDeliveredMap _load_codex_delivered();
// The headers recorded for the session (possibly an empty list), or none when
// the session has no record or the id is empty. Takes no lock.
std::optional<std::vector<std::string>> read_codex_delivered_skills(std::string_view session_id);
// Replaces the session's list with the headers that begin with "SKILL ", each
// once, the last 32 of them, and moves the session to the end; the oldest
// sessions beyond 400 are dropped. An empty id writes nothing. A file whose
// bytes are not JSON is kept aside (`_keep_damaged`) and this session's
// record written alone; a symbolic link in its place is refused.
void write_codex_delivered_skills(std::string_view session_id, const std::vector<std::string>& headers);

}  // namespace vardeko::state
