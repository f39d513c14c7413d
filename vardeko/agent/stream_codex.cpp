#include "vardeko/agent/stream_codex.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_reader.hpp"
#include "platform/regex.hpp"
#include "platform/utf8.hpp"
#include "vardeko/agent/log.hpp"
#include "vardeko/agent/stream_redact.hpp"
#include "vardeko/agent/stream_terminal.hpp"
#include "vardeko/agent/stream_util.hpp"
#include "vardeko/apierrors/excerpt.hpp"

namespace vardeko::agent {

using namespace stream_util;

namespace {

constexpr std::string_view CAPACITY_NOT_STARTED =
    "The Codex turn stopped because the selected model was unavailable. No automatic retry was made.";
constexpr std::string_view CAPACITY_STARTED =
    "The Codex turn stopped because the selected model was unavailable. Work may have started. Completion is "
    "unverified. No automatic retry was made.";
constexpr std::string_view STOPPED_NOT_STARTED =
    "The Codex turn stopped before it finished. Completion is unverified. No automatic retry was made.";
constexpr std::string_view STOPPED_STARTED =
    "The Codex turn stopped before it finished. Work may have started. Completion is unverified. No automatic "
    "retry was made.";
constexpr std::string_view CONFLICT_NOTE = " terminals=turn.completed,turn.failed";

constexpr std::array<std::string_view, 4> BRIEF_OUTCOMES{"uncertain", "model_capacity", "usage_limit",
                                                         "generic_failure"};
constexpr std::array<std::string_view, 3> BRIEF_WORK{"not_started", "unknown", "started"};

// --- The failure and usage results ------------------------------------------------

struct FailureFacts {
  std::string work;
  bool cleanup = false;
  std::string conflict_note;
};

FailureFacts failure_facts(const Outcome& outcome) {
  FailureFacts facts;
  facts.work = _codex_work(outcome);
  facts.cleanup = _cleanup_label(outcome.stderr_text).has_value();
  const Json* inspected = outcome.result_event.get();
  if (is_mapping(inspected) && is_given(get(*inspected, "vardeko_conflict"))) facts.conflict_note = CONFLICT_NOTE;
  return facts;
}

void log_terminal(const Outcome& outcome, std::string_view kind, const FailureFacts& facts) {
  // The child's standard error is agent output: secrets are masked before it
  // is cut down and logged.
  std::string excerpt = apierrors::sanitize_excerpt(_redact_secrets(outcome.stderr_text));
  std::string exit = outcome.returncode ? std::to_string(*outcome.returncode) : "None";
  _log("codex terminal kind=" + std::string(kind) + " work=" + facts.work + " cleanup=" + (facts.cleanup ? "1" : "0") +
       " exit=" + exit + facts.conflict_note + " stderr=" + (excerpt.empty() ? "-" : excerpt));
}

// The session id the result event reports, else the given one.
std::optional<std::string> _landed_session_id(const Outcome& outcome, std::optional<std::string> session_id) {
  const Json* event = outcome.result_event.get();
  if (!is_mapping(event)) return session_id;
  for (const char* key : {"session_id", "thread_id", "sessionID", "sessionId"}) {
    const Json* value = get(*event, key);
    if (is_text(value) && !value->get_ref<const std::string&>().empty()) return value->get<std::string>();
  }
  return session_id;
}

AgentResult failed_result(const Outcome& outcome, std::optional<std::string> session_id, std::string reply,
                          std::string_view outcome_kind, const std::string& work) {
  AgentResult result;
  result.reply = std::move(reply);
  result.session_id = _landed_session_id(outcome, std::move(session_id));
  result.ok = false;
  result.interruption = Interruption{std::string(outcome_kind), work};
  result.prompt_sent = outcome.prompt_sent;
  return result;
}

}  // namespace

std::string _string_field(const Event* value) { return is_text(value) ? strip(value->get_ref<const std::string&>()) : ""; }

ErrorParts _error_usage_parts(const Event* error) {
  if (is_text(error)) return {"", error->get<std::string>()};
  if (!is_mapping(error)) return {};
  ErrorParts parts;
  for (const char* key : {"codex_error_info", "code", "type"}) {
    std::string code = _string_field(get(*error, key));
    if (!code.empty()) {
      parts.code = std::move(code);
      break;
    }
  }
  parts.message = _string_field(get(*error, "message"));
  return parts;
}

ErrorParts _codex_failed_parts(const Event* event) {
  if (!is_mapping(event)) return {};
  if (text_is(get(*event, "type"), "turn.failed")) return _error_usage_parts(get(*event, "error"));
  if (has(*event, "vardeko_failed_error")) return _error_usage_parts(get(*event, "vardeko_failed_error"));
  return {};
}

std::optional<std::string> _cleanup_label(std::optional<std::string_view> stderr_text) {
  std::string text = lower(stderr_text.value_or(""));
  if (contains(text, "write_stdin") || contains(text, "unknown process id")) return "cleanup_handle";
  if (contains(text, "thread") && contains(text, "not found")) return "missing_thread";
  return std::nullopt;
}

std::string _codex_owner_reply(std::string_view kind, std::string_view work, bool cleanup) {
  bool not_started = work == "not_started";
  std::string reply(kind == "model_capacity" ? (not_started ? CAPACITY_NOT_STARTED : CAPACITY_STARTED)
                                             : (not_started ? STOPPED_NOT_STARTED : STOPPED_STARTED));
  if (cleanup) reply += apierrors::CODEX_CLEANUP_NOTE;
  return reply;
}

AgentResult _codex_failure_result(const Outcome& outcome, std::optional<std::string> session_id,
                                  std::string_view kind) {
  FailureFacts facts = failure_facts(outcome);
  log_terminal(outcome, kind, facts);
  return failed_result(outcome, std::move(session_id), _codex_owner_reply(kind, facts.work, facts.cleanup), kind,
                       facts.work);
}

AgentResult _codex_usage_result(const Outcome& outcome, std::optional<std::string> session_id,
                                const UsageLimit& evidence) {
  FailureFacts facts = failure_facts(outcome);
  log_terminal(outcome, "usage_limit", facts);
  return failed_result(outcome, std::move(session_id),
                       apierrors::usage_limit_reply("codex", evidence, {.work = facts.work, .cleanup = facts.cleanup}),
                       "usage_limit", facts.work);
}

std::string recovery_brief(const Event* record) {
  if (!is_mapping(record)) return "";
  auto outcome = as_text(get(*record, "outcome"));
  auto work = as_text(get(*record, "work"));
  if (!outcome || !work) return "";
  if (std::find(BRIEF_OUTCOMES.begin(), BRIEF_OUTCOMES.end(), *outcome) == BRIEF_OUTCOMES.end()) return "";
  if (std::find(BRIEF_WORK.begin(), BRIEF_WORK.end(), *work) == BRIEF_WORK.end()) return "";
  return replace_all(replace_all(CODEX_BRIEF, "{outcome}", *outcome), "{work}", *work);
}

}  // namespace vardeko::agent
