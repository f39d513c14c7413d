#include "vardeko/agent/failure_replies.hpp"

#include "platform/regex.hpp"
#include "platform/utf8.hpp"
#include "vardeko/agent/driver_helpers.hpp"
#include "vardeko/apierrors/excerpt.hpp"
#include "vardeko/apierrors/opencode.hpp"
#include "vardeko/apierrors/signatures.hpp"
#include "vardeko/apierrors/sign_in.hpp"
#include "vardeko/apierrors/usage_limit.hpp"

namespace vardeko::agent {

std::string _error_reply(std::optional<int> returncode, std::string_view raw, const ErrorReplyOptions& options) {
  const std::string text(raw);
  if (options.seated) {
    if (auto refusal = apierrors::classify_seat_refusal(text); refusal && !refusal->empty()) return *refusal;
  }
  std::optional<std::string> friendly;
  std::string basis;
  if (options.harness == "opencode") {
    auto classified = apierrors::classify_opencode(text);
    friendly = classified.reply;
    basis = classified.basis;
  } else {
    if (auto sign_in = apierrors::classify_sign_in(text, options.harness); sign_in && !sign_in->empty()) return *sign_in;
    const bool usage_harness = options.harness == "grok" || options.harness == "claude" || options.harness == "orv";
    if (usage_harness && !apierrors::is_context_overflow(text)) {
      if (auto evidence = apierrors::usage_limit_evidence({.message = text})) {
        return apierrors::usage_limit_reply(options.harness, *evidence);
      }
    }
    friendly = apierrors::classify(text);
    basis = text;
  }
  const std::string excerpt = apierrors::sanitize_excerpt(basis);
  std::string base;
  if (friendly && !friendly->empty()) {
    base = *friendly;
  } else if (!returncode) {
    base = "\u26A0\uFE0F The session returned an error.";
  } else {
    base = "\u26A0\uFE0F The session errored (exit " + std::to_string(*returncode) + ").";
  }
  if (excerpt.empty()) return base + " Details were logged locally.";
  return base + "\n(detail: " + excerpt + ")";
}

std::string _child_exited_reply(double elapsed_s, bool saw_work) {
  const std::string elapsed = elapsed_s >= 1 ? " after " + _format_elapsed(elapsed_s) : "";
  std::string reply = "\u26A0\uFE0F that turn's process ended without a reply" + elapsed;
  if (saw_work) return reply + ". It had already started work \u2014 check the repo before you send the same request again.";
  return reply + ". The lane is free. You can send the request again.";
}

std::string _log_excerpt(const std::optional<std::string>& raw, std::size_t limit) {
  static const platform::regex::Regex blank(R"(\s+)");
  std::string joined;
  for (const auto& piece : blank.split(raw.value_or(""))) {
    if (!piece || piece->empty()) continue;
    if (!joined.empty()) joined += " ";
    joined += *piece;
  }
  if (joined.empty()) return "-";
  return platform::utf8::prefix(joined, limit);
}

}  // namespace vardeko::agent
