#pragma once
// The closing reply of a turn and the relay of narration: which streamed text
// is the closing reply, which narration was delivered live, whether the final
// reply was already shown that way, and the reply of a run that ended
// abnormally after the harness had produced its result.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vardeko/agent/records.hpp"
#include "vardeko/agent/stream_outcome.hpp"

namespace vardeko::agent {

// Offers one narration text to the chat. Returns false when it was not
// delivered; may throw.
using ProgressCallback = std::function<bool(const std::string& text)>;

// Relays `text` once per run: nothing for an empty or already seen text; a
// delivered text goes into `seen` and `relayed` and `mark_sent` is called. A
// callback that throws is logged and the text stays unrecorded.
void _record_delivered_narration(const std::string& text, std::set<std::string, std::less<>>& seen,
                                 std::vector<std::string>& relayed, const ProgressCallback& on_progress,
                                 const std::function<void()>& mark_sent);

// Whether the reply was already shown through the relayed texts (for grok
// also as a run of consecutive relayed blocks).
bool _final_already_shown(std::string_view reply, const std::vector<std::string>& relayed, std::string_view harness);
bool _already_relayed(std::string_view reply, const std::vector<std::string>& relayed);
bool _contiguous_relay_slice(std::optional<std::string_view> reply, const std::vector<std::string>& relayed);

// The closing reply of a grok turn: the parts at the answer positions (and
// the part the end event flushed, when it comes after them), trimmed and
// joined by blank lines; the last completed block without answer positions.
std::string _grok_closing_reply(const std::vector<std::string>& parts, const std::vector<long long>& answer_indexes,
                                std::optional<long long> end_flushed_index);
// The last part that is not blank, trimmed; "" when none is.
std::string _last_completed_block(const std::vector<std::string>& parts);
// A short narration text (under 80 characters, one paragraph) without an
// ending mark: the start of a sentence still being written.
bool _looks_unfinished(std::optional<std::string_view> text);

// The result of a run that ended abnormally after its harness produced an ok
// result with a reply; none otherwise.
std::optional<AgentResult> _salvage_captured_reply(const Outcome& outcome, std::string_view harness,
                                                   std::optional<std::string> session_id,
                                                   std::string_view stream_mode);

}  // namespace vardeko::agent
