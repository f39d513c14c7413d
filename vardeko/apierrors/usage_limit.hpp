#pragma once
// Whether a failed turn ran into its plan's usage limit, when that limit
// resets (as the failure text wrote it), and the reply each harness gives.
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vardeko::apierrors {

// Evidence that a failure was a usage limit.
struct UsageLimit {
  // The reset time as written, white space runs collapsed; none when unknown.
  std::optional<std::string> reset_at{};
  bool operator==(const UsageLimit&) const = default;
};

inline constexpr std::array<std::string_view, 3> USAGE_LIMIT_CODES{
    "usage_limit", "usage_limit_exceeded", "usage_limit_reached"};
inline constexpr std::array<std::string_view, 2> CODEX_USAGE_SENTENCES{
    "Your workspace is out of credits. Ask your workspace owner to refill in order to continue.",
    "Your workspace is out of credits. Add credits to continue."};

inline constexpr std::string_view CLAUDE_USAGE_LIMIT =
    "📉 The Claude subscription's usage limit was reached. It resets on a rolling window — try again later.";
// Claude with a reset time: CLAUDE_USAGE_RESET_PREFIX + time + CLAUDE_USAGE_RESET_SUFFIX.
inline constexpr std::string_view CLAUDE_USAGE_RESET_PREFIX =
    "📉 The Claude subscription's usage limit was reached. It resets at ";
inline constexpr std::string_view CLAUDE_USAGE_RESET_SUFFIX = ". Try again later.";
inline constexpr std::string_view GROK_USAGE_LIMIT =
    "📉 The Grok usage limit was reached. Try again after the limit resets.";
inline constexpr std::string_view OPENCODE_USAGE_LIMIT =
    "📉 The OpenCode turn stopped because the usage limit was reached. Wait for the plan limit to reset, or "
    "/harness claude to continue now.";
// OpenCode with a reset time: OPENCODE_USAGE_RESET_PREFIX + time + OPENCODE_USAGE_RESET_SUFFIX.
inline constexpr std::string_view OPENCODE_USAGE_RESET_PREFIX =
    "📉 The OpenCode turn stopped because the usage limit was reached. It resets at ";
inline constexpr std::string_view OPENCODE_USAGE_RESET_SUFFIX =
    ". Wait for the plan limit to reset, or /harness claude to continue now.";
inline constexpr std::string_view ORV_USAGE_LIMIT =
    "The ORV turn stopped because the usage limit was reached. Try again after the limit resets.";
// Any other harness: OTHER_USAGE_PREFIX + harness name + OTHER_USAGE_SUFFIX.
inline constexpr std::string_view OTHER_USAGE_PREFIX = "The ";
inline constexpr std::string_view OTHER_USAGE_SUFFIX =
    " turn stopped because the usage limit was reached. Try again after the limit resets.";
// Appended to the grok, orv and codex replies: RESET_SENTENCE_PREFIX + time + ".".
inline constexpr std::string_view RESET_SENTENCE_PREFIX = " It resets at ";
inline constexpr std::string_view RESET_SENTENCE_SUFFIX = ".";
inline constexpr std::string_view CODEX_USAGE_LIMIT =
    "The Codex turn stopped because the usage limit was reached. Ask the workspace owner to refill credits.";
inline constexpr std::string_view CODEX_NOT_STARTED = " No automatic retry was made.";
inline constexpr std::string_view CODEX_MAY_HAVE_STARTED =
    " Work may have started. Completion is unverified. No automatic retry was made.";
inline constexpr std::string_view CODEX_CLEANUP_NOTE = "\nA tool-session cleanup error was also recorded.";

struct UsageEvidenceArgs {
  std::optional<std::string> code{};     // the machine error code of the failure
  std::optional<std::string> message{};  // the failure message
  std::optional<std::string> stderr_text{};  // the child's standard error
};

// A UsageLimit when the failure was a usage limit, else none.
std::optional<UsageLimit> usage_limit_evidence(const UsageEvidenceArgs& args);

struct UsageReplyOptions {
  // How far the turn got; only "not_started" changes the codex reply.
  std::optional<std::string> work{};
  // A tool-session cleanup error was also recorded for the turn.
  bool cleanup = false;
};

// The chat reply of `harness` (compared exactly) for a usage limit.
std::string usage_limit_reply(std::string_view harness, const UsageLimit& evidence,
                              const UsageReplyOptions& options = {});

// `text` without codex's tool-session cleanup lines, stripped at both ends.
std::string strip_cleanup_lines(std::optional<std::string_view> text);

// The recognised usage-limit code, or the empty text.
std::string _usage_code(std::optional<std::string_view> code);
// The text speaks of a usage limit ("usage limit" or "usage_limit", any case).
bool _usage_phrase(std::string_view text);
// The text (whole, or one of its lines) is exactly one of Codex's
// out-of-credits sentences, white space aside.
bool _codex_usage_sentence(std::string_view text);
// The first reset time found, trying `parts` in order.
std::optional<std::string> _reset_at(std::initializer_list<std::optional<std::string_view>> parts);

}  // namespace vardeko::apierrors
