#pragma once
// Fixed pieces of chat replies: the counts and sizes of the /prune report, a
// voice-note failure worded safely for chat and log, the short kind of an
// inbound attachment, the /login and /logout refusal of a harness without a
// chat sign-in, and the reason label of a failed handoff summary.
#include <exception>
#include <string>
#include <string_view>

#include "vardeko/channels/base.hpp"

namespace vardeko::processor {

// "3 deleted", "3 deleted, 2 skipped".
std::string _prune_deleted(long long n, long long skipped = 0);
// Bytes in B, KB (1024) or MB (1024²) with one decimal: "1023 B", "1.2 KB".
std::string _prune_size(long long n);

// A fixed description of a failed transcription that never carries the
// error's own details: "local audio processing failed" for any operating-
// system error, else the safe text of the first known opening of the voice
// error's message, else "local transcription failed".
std::string _safe_voice_failure(const std::exception& error);

// "audio", "image", "video" or "document".
std::string _attachment_kind_hint(const channels::base::AttachmentRef& attachment);

// The reply to /login or /logout on a harness without a chat sign-in flow.
std::string _auth_decline_text(std::string_view harness);

// Why a model-written handoff summary failed, from the failed turn's reply:
// "stopped" (no reply), "timeout" (the driver's time limit or stall stop) or
// "error".
std::string _ai_failure_reason(std::string_view reply);

}  // namespace vardeko::processor
