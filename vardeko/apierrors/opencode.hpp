#pragma once
// The opencode tool's standard error on a failed turn: the values of its
// error-level log records, the text without its log records, and the chat
// reply chosen from what is left.
#include <optional>
#include <string>
#include <string_view>

namespace vardeko::apierrors {

// The quoted error.error, cause and message values of every error-level
// line, one per line, in the order found; empty when none.
std::string opencode_error_digest(std::optional<std::string_view> text);

// `text` without its log record lines (a "timestamp=" and a level field).
std::string strip_log_lines(std::optional<std::string_view> text);

struct OpencodeClassification {
  std::optional<std::string> reply{};  // the chat reply; none when nothing matched
  std::string basis{};                 // the cleaned text the reply was chosen from
  bool operator==(const OpencodeClassification&) const = default;
};

// The reply for an opencode failure and the text it was chosen from.
OpencodeClassification classify_opencode(std::optional<std::string_view> raw);

}  // namespace vardeko::apierrors
