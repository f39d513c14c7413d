#include "vardeko/agent/stream_closing.hpp"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "platform/utf8.hpp"
#include "vardeko/agent/log.hpp"
#include "vardeko/agent/stream_redact.hpp"
#include "vardeko/agent/stream_results.hpp"
#include "vardeko/agent/stream_util.hpp"
#include "vardeko/config/turns.hpp"
#include "vardeko/orv_completion.hpp"

namespace vardeko::agent {

using namespace stream_util;

namespace {

constexpr std::string_view BLOCK_SEPARATOR = "\n\n";
constexpr std::size_t UNFINISHED_MAX = 80;
constexpr std::string_view ENDING_MARKS[] = {".", "?", "!", "\u2026", "\u3002"};

}  // namespace

void _record_delivered_narration(const std::string& text, std::set<std::string, std::less<>>& seen,
                                 std::vector<std::string>& relayed, const ProgressCallback& on_progress,
                                 const std::function<void()>& mark_sent) {
  if (text.empty() || seen.contains(text)) return;
  bool delivered = false;
  try {
    delivered = on_progress(text);
  } catch (const std::exception& error) {
    _log("full relay emit failed: " + std::string(error.what()));
    return;
  } catch (...) {
    _log("full relay emit failed: unknown error");
    return;
  }
  if (!delivered) return;
  seen.insert(text);
  relayed.push_back(text);
  if (mark_sent) mark_sent();
}

bool _final_already_shown(std::string_view reply, const std::vector<std::string>& relayed, std::string_view harness) {
  if (_already_relayed(reply, relayed)) return true;
  return harness == "grok" && _contiguous_relay_slice(reply, relayed);
}

bool _already_relayed(std::string_view reply, const std::vector<std::string>& relayed) {
  if (relayed.empty()) return false;
  std::string target = strip(reply);
  if (target.empty()) return true;
  for (const auto& text : relayed) {
    if (strip(text) == target) return true;
  }
  if (strip(join(relayed, BLOCK_SEPARATOR)) == target) return true;
  std::string last = strip(relayed.back());
  std::size_t split = last.rfind(BLOCK_SEPARATOR);
  std::string tail = split == std::string::npos ? last : strip(last.substr(split + BLOCK_SEPARATOR.size()));
  return tail == target;
}

bool _contiguous_relay_slice(std::optional<std::string_view> reply, const std::vector<std::string>& relayed) {
  std::string target = strip(reply.value_or(""));
  if (target.empty() || relayed.empty()) return false;
  std::vector<std::string> blocks;
  for (const auto& text : relayed) {
    std::string block = strip(text);
    if (!block.empty()) blocks.push_back(std::move(block));
  }
  std::string_view wanted = target;
  // A run that starts at `first` matches exactly when the target reads its
  // blocks one after another, separated by blank lines, and ends with one.
  for (std::size_t first = 0; first < blocks.size(); ++first) {
    std::size_t pos = 0;
    for (std::size_t i = first; i < blocks.size(); ++i) {
      if (i > first) {
        if (wanted.substr(pos, BLOCK_SEPARATOR.size()) != BLOCK_SEPARATOR) break;
        pos += BLOCK_SEPARATOR.size();
      }
      if (wanted.substr(pos, blocks[i].size()) != blocks[i]) break;
      pos += blocks[i].size();
      if (pos == wanted.size()) return true;
    }
  }
  return false;
}

std::string _grok_closing_reply(const std::vector<std::string>& parts, const std::vector<long long>& answer_indexes,
                                std::optional<long long> end_flushed_index) {
  if (answer_indexes.empty()) return _last_completed_block(parts);
  const long long count = static_cast<long long>(parts.size());
  std::vector<long long> positions = answer_indexes;
  if (end_flushed_index) {
    long long at = *end_flushed_index;
    std::string_view part = at >= 0 && at < count ? std::string_view(parts[at]) : std::string_view();
    long long largest = *std::max_element(answer_indexes.begin(), answer_indexes.end());
    if (!is_blank(part) && at > largest) positions.push_back(at);
  }
  std::vector<std::string> kept;
  for (long long at : positions) {
    if (at < 0 || at >= count) continue;
    std::string block = strip(parts[at]);
    if (!block.empty()) kept.push_back(std::move(block));
  }
  return join(kept, BLOCK_SEPARATOR);
}

std::string _last_completed_block(const std::vector<std::string>& parts) {
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    std::string block = strip(*it);
    if (!block.empty()) return block;
  }
  return "";
}

bool _looks_unfinished(std::optional<std::string_view> text) {
  std::string body = strip(text.value_or(""));
  if (body.empty() || length(body) >= UNFINISHED_MAX) return false;
  for (std::string_view mark : ENDING_MARKS) {
    if (ends_with(body, mark)) return false;
  }
  return !contains(body, BLOCK_SEPARATOR);
}

std::optional<AgentResult> _salvage_captured_reply(const Outcome& outcome, std::string_view harness,
                                                   std::optional<std::string> session_id,
                                                   std::string_view stream_mode) {
  const Event* event = outcome.result_event.get();
  if (!is_mapping(event)) return std::nullopt;
  ParseResult parsed = _parse_result(*event, harness);
  if (!parsed.ok) return std::nullopt;
  std::string reply = _redact_secrets(parsed.reply);
  if (reply.empty()) return std::nullopt;
  AgentResult result;
  result.session_id = parsed.session_id && !parsed.session_id->empty() ? parsed.session_id : session_id;
  result.ok = true;
  result.usage = usage_from_event(event, harness);
  bool shown = config::streams_live_narration(stream_mode) &&
               (_final_already_shown(reply, outcome.relayed, harness) ||
                (harness == "orv" && orv_completion::covered_by_relay(*event, reply, outcome.relayed)));
  if (shown) {
    result.relayed = outcome.relayed;
  } else {
    result.reply = std::move(reply);
  }
  return result;
}

}  // namespace vardeko::agent
