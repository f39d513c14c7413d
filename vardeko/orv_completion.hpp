#pragma once
// Judging the terminal event of an orv turn: whether it reports a completed
// turn, and whether its relay proof shows that the reply was already relayed.
// The tracker of one orv turn folds the turn's events into its closing reply
// and keeps the record of what the relay showed of it.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/crypto.hpp"

namespace vardeko::orv_completion {

// Cap on the relayed blocks entered in the relay digest.
inline constexpr long long MAX_RELAY_BLOCKS = 4096;
// Cap on the UTF-8 size of the streamed text, of the projected relay text and
// of the terminal event's reply.
inline constexpr long long MAX_REPLY_BYTES = 4194304;
// Most tool calls outstanding at once.
inline constexpr long long MAX_PENDING_TOOLS = 1024;

// A stretch [start, end) of the final text of one text generation, in
// characters.
struct Span {
  long long generation = 0;
  long long start = 0;
  long long end = 0;
  bool operator==(const Span&) const = default;
};

struct RenderedOptions {
  std::optional<bool> emitted{};  // the relay sent the text as a new block; none: cannot tell
  std::function<std::string(std::string_view)> redact{};
  bool composable = true;
};

// One orv turn's completion tracker. `sdk`: the turn runs on an SDK route,
// whose closing reply is the terminal event's reply.
class OrvCompletion {
 public:
  explicit OrvCompletion(bool sdk = false) : sdk(sdk) {}

  // Takes one event; false only for a text delta that cannot be kept, which
  // the caller then drops.
  bool observe(const nlohmann::ordered_json& event);
  // Records what the relay showed of the final text: the spans it covered
  // and, unless `text` is none, the text it sent as one block.
  void rendered(const std::vector<std::optional<Span>>& spans, const std::optional<std::string>& text,
                const RenderedOptions& options = {});
  // Adds "vardeko_orv_relay_proof" to a complete result whose whole reply the
  // relay showed; removes a stale one in every case.
  void attach_relay_proof(nlohmann::ordered_json& event,
                          const std::function<std::string(std::string_view)>& redact) const;
  // The result event of the turn built from its terminal event (a copy).
  nlohmann::ordered_json finish(const nlohmann::ordered_json& event) const;

  // The length of `text` in characters.
  long long text_length() const { return text_chars; }

  bool sdk = false;
  std::string text{};
  long long text_chars = 0;
  long long text_bytes = 0;
  bool text_limited = false;
  bool invalid_text = false;
  bool saw_text = false;
  bool saw_tool = false;
  std::map<std::string, long long> pending{};  // tool key -> open calls
  bool unresolved = false;
  bool failed = false;
  // The finishReason of the last "turn_complete"; null for nothing.
  std::shared_ptr<const nlohmann::ordered_json> server_reason{};
  long long generation = 0;
  long long covered_to = 0;
  long long relay_count = 0;
  bool relay_disabled = false;
  std::string projected_source{};
  long long projected_bytes = 0;

 private:
  void _clear_text();
  bool _done_matches(const nlohmann::ordered_json& event) const;
  void set_text(std::string value);
  platform::crypto::Sha256 relay_digest_{};
};

// True exactly when `type` is "turn.completed", `finishReason` is absent, null
// or "end_turn", and `vardeko_completion_status` is absent or "complete".
bool terminal_ok(const nlohmann::ordered_json& event);

// True when the event's `vardeko_orv_relay_proof` shows that `reply` (already
// redacted) is what the last `count` relayed texts delivered.
bool covered_by_relay(const nlohmann::ordered_json& event, std::string_view reply,
                      const std::vector<std::string>& relayed);

}  // namespace vardeko::orv_completion
