#pragma once
// The prompt of one agent turn: the owner's message surrounded by facts the
// bridge states (fan-out instruction, hand-off block, recalled notes, the
// request router's block, notes on attached files and images, the outbox
// instructions), optionally behind the turn's system note; and the private
// note files handed to opencode turns.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardeko::agent {

struct FrameOptions {
  std::optional<std::string> system_note{};
  std::optional<std::string> attachment_path{};
  std::optional<std::vector<std::string>> attachment_paths{};  // an album's images, in caption order
  std::optional<std::string> attachment_kind{};  // "image", "audio", "audio_file", "video" or any other
  std::optional<std::string> outbox_path{};
  bool fanout = false;
  std::optional<std::string> handoff{};
  std::optional<std::string> handoff_from{};
  std::optional<std::string> handoff_when{};
  std::optional<std::string> keep_block{};
  std::optional<std::string> request_block{};
};

// Fixed texts of the framing.
inline constexpr std::string_view NO_CAPTION = "(no caption)";
inline constexpr std::string_view REQUEST_BLOCK_HEADER =
    "Vardeko states this request block. It is a Vardeko fact, not part of the message above:\n";

// The framed prompt. Parts are joined with one blank line; the order is
// system note, fan-out instruction, hand-off block, recalled notes, body,
// request block, attachment note, outbox instructions.
std::string frame_prompt(std::string_view text, const FrameOptions& options = {});

// The block carrying context from the previous harness.
std::string _handoff_block(std::string_view handoff, const std::optional<std::string>& handoff_from,
                           const std::optional<std::string>& handoff_when);

// Writes `text` as a new private note file (mode 0600, created that way) in
// the folder "harness-notes" of the state folder and returns its path.
// Notes older than HARNESS_NOTE_MAX_AGE are removed on the way, so the
// folder does not grow without bound; a note lives far longer than any turn.
std::filesystem::path _write_harness_note(std::string_view text);

inline constexpr std::string_view HARNESS_NOTES_DIR = "harness-notes";
// Longer than the longest turn a setting allows (24 hours).
inline constexpr long long HARNESS_NOTE_MAX_AGE_SECONDS = 2 * 86400;

// White-space tests as the framing reads them (Unicode white space).
bool _is_blank(std::string_view text);
std::string _strip(std::string_view text);

}  // namespace vardeko::agent
