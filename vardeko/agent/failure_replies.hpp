#pragma once
// What a person reads when a harness run goes wrong, and the short texts the
// turn driver logs: the reply of a failed run, the reply of a child that
// ended without one, and one-line excerpts of captured output.
#include <optional>
#include <string>
#include <string_view>

namespace vardeko::agent {

struct ErrorReplyOptions {
  std::string harness{"claude"};
  bool seated = false;  // the turn ran on a remote seat
};

// The reply for a failed run: a seat refusal, a sign-in failure, a usage
// limit or a classified failure, else the generic text with its exit status;
// plus the detail excerpt of the error text (or the note that it was logged).
std::string _error_reply(std::optional<int> returncode, std::string_view raw, const ErrorReplyOptions& options = {});

// The reply when the harness process ended without a reply.
std::string _child_exited_reply(double elapsed_s, bool saw_work);

// The text on one line with single spaces, cut to `limit` characters; "-"
// for nothing.
std::string _log_excerpt(const std::optional<std::string>& raw, std::size_t limit = 200);

}  // namespace vardeko::agent
