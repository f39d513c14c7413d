#include "vardeko/agent/stream_codex.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace vardeko::agent {
namespace {

Event ev(const std::string& text) { return Event::parse(text); }

constexpr const char* CLEANUP_LINE = "\nA tool-session cleanup error was also recorded.";
constexpr const char* CAPACITY_NOT_STARTED =
    "The Codex turn stopped because the selected model was unavailable. No automatic retry was made.";
constexpr const char* CAPACITY_STARTED =
    "The Codex turn stopped because the selected model was unavailable. Work may have started. Completion is "
    "unverified. No automatic retry was made.";
constexpr const char* STOPPED_NOT_STARTED =
    "The Codex turn stopped before it finished. Completion is unverified. No automatic retry was made.";
constexpr const char* STOPPED_STARTED =
    "The Codex turn stopped before it finished. Work may have started. Completion is unverified. No automatic "
    "retry was made.";

TEST(CodexErrorParts, ErrorValues) {
  Event text = ev(R"("  rate limited  ")");
  EXPECT_EQ(_error_usage_parts(&text), (ErrorParts{"", "  rate limited  "}));
  Event number = ev("5");
  EXPECT_EQ(_error_usage_parts(&number), ErrorParts{});
  EXPECT_EQ(_error_usage_parts(nullptr), ErrorParts{});
  Event mapping = ev(R"({"codex_error_info":{"kind":"x"},"code":"  ","type":" usage_limit_reached ","message":" Hit "})");
  EXPECT_EQ(_error_usage_parts(&mapping), (ErrorParts{"usage_limit_reached", "Hit"}));
  Event first = ev(R"({"codex_error_info":"usage_limit","code":"other","message":5})");
  EXPECT_EQ(_error_usage_parts(&first), (ErrorParts{"usage_limit", ""}));

  Event merged = ev(R"({"type":"turn.completed","vardeko_failed_error":{"code":"c","message":"m"}})");
  EXPECT_EQ(_codex_failed_parts(&merged), (ErrorParts{"c", "m"}));
  Event failed = ev(R"({"type":"turn.failed","vardeko_failed_error":{"code":"ignored"}})");
  EXPECT_EQ(_codex_failed_parts(&failed), ErrorParts{});
  Event failed_text = ev(R"({"type":"turn.failed","error":"boom"})");
  EXPECT_EQ(_codex_failed_parts(&failed_text), (ErrorParts{"", "boom"}));
  Event merged_null = ev(R"({"type":"turn.completed","vardeko_failed_error":null})");
  EXPECT_EQ(_codex_failed_parts(&merged_null), ErrorParts{});
  EXPECT_EQ(_codex_failed_parts(nullptr), ErrorParts{});
  Event value = ev(R"(" x ")");
  EXPECT_EQ(_string_field(&value), "x");
  EXPECT_EQ(_string_field(&number), "");
}

TEST(CodexCleanupLabel, FromStandardError) {
  EXPECT_EQ(_cleanup_label("error: UNKNOWN PROCESS ID 42"), "cleanup_handle");
  EXPECT_EQ(_cleanup_label("write_stdin failed"), "cleanup_handle");
  EXPECT_EQ(_cleanup_label("thread 7\nwas not found"), "missing_thread");
  EXPECT_EQ(_cleanup_label("Not Found ... Thread"), "missing_thread");
  EXPECT_EQ(_cleanup_label("not found"), std::nullopt);
  EXPECT_EQ(_cleanup_label("thread not found; write_stdin"), "cleanup_handle");
  EXPECT_EQ(_cleanup_label(""), std::nullopt);
  EXPECT_EQ(_cleanup_label(std::nullopt), std::nullopt);
}

TEST(CodexOwnerReply, TheFourRepliesAndTheCleanupLine) {
  EXPECT_EQ(_codex_owner_reply("model_capacity", "not_started", false), CAPACITY_NOT_STARTED);
  EXPECT_EQ(_codex_owner_reply("model_capacity", "started", false), CAPACITY_STARTED);
  EXPECT_EQ(_codex_owner_reply("model_capacity", "unknown", true), std::string(CAPACITY_STARTED) + CLEANUP_LINE);
  EXPECT_EQ(_codex_owner_reply("generic_failure", "not_started", false), STOPPED_NOT_STARTED);
  EXPECT_EQ(_codex_owner_reply("uncertain", "unknown", true), std::string(STOPPED_STARTED) + CLEANUP_LINE);
  EXPECT_EQ(_codex_owner_reply("usage_limit", "started", false), STOPPED_STARTED);
}

Outcome outcome_of(const char* event, std::optional<int> returncode, std::string stderr_text = "") {
  Outcome outcome;
  if (event) outcome.result_event = std::make_shared<const Event>(ev(event));
  outcome.returncode = returncode;
  outcome.stderr_text = std::move(stderr_text);
  return outcome;
}

TEST(CodexFailureResult, ReplyInterruptionAndLogLine) {
  Outcome outcome = outcome_of(R"({"type":"turn.failed","error":{"message":"x"}})", 1);
  outcome.prompt_sent = true;
  testing::internal::CaptureStderr();
  AgentResult result = _codex_failure_result(outcome, "sess-1", "generic_failure");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[vardeko.agent] codex terminal kind=generic_failure work=not_started cleanup=0 exit=1 stderr=-\n");
  EXPECT_EQ(result.reply, STOPPED_NOT_STARTED);
  EXPECT_EQ(result.session_id, "sess-1");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.interruption, (Interruption{"generic_failure", "not_started"}));
  EXPECT_TRUE(result.prompt_sent);
  EXPECT_TRUE(result.relayed.empty());
  EXPECT_EQ(result.usage, std::nullopt);
}

TEST(CodexFailureResult, ConflictNoExitStatusAndAnExcerpt) {
  Outcome outcome = outcome_of(R"({"type":"turn.completed","thread_id":"th-2","vardeko_conflict":true})", std::nullopt,
                               "starting\nerror: thread 12 not found in /Users/alice/.codex/sessions/x\n");
  outcome.saw_tools = true;
  testing::internal::CaptureStderr();
  AgentResult result = _codex_failure_result(outcome, "old", "uncertain");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "[vardeko.agent] codex terminal kind=uncertain work=started cleanup=1 exit=None"
            " terminals=turn.completed,turn.failed stderr=error: thread 12 not found in <path>\n");
  EXPECT_EQ(result.reply, std::string(STOPPED_STARTED) + CLEANUP_LINE);
  EXPECT_EQ(result.session_id, "th-2");
  EXPECT_EQ(result.interruption, (Interruption{"uncertain", "started"}));
  EXPECT_FALSE(result.prompt_sent);
}

TEST(CodexFailureResult, ExcerptTakesTheJsonMessageAndMasksTokens) {
  Outcome outcome = outcome_of(nullptr, 2,
                               "ERROR {\"error\":{\"message\":\"  Selected model is at capacity  \"}}\n"
                               "key abcdefghijklmnopqrstuvwxyz0123 bot 123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw0");
  testing::internal::CaptureStderr();
  AgentResult result = _codex_failure_result(outcome, std::nullopt, "model_capacity");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "[vardeko.agent] codex terminal kind=model_capacity work=unknown cleanup=0 exit=2 "
            "stderr=Selected model is at capacity\n");
  EXPECT_EQ(result.reply, CAPACITY_STARTED);
  EXPECT_EQ(result.session_id, std::nullopt);

  Outcome secrets = outcome_of(nullptr, 3, "fatal: key abcdefghijklmnopqrstuvwxyz0123 rejected\t\t again");
  testing::internal::CaptureStderr();
  _codex_failure_result(secrets, std::nullopt, "generic_failure");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[vardeko.agent] codex terminal kind=generic_failure work=unknown cleanup=0 exit=3 "
            "stderr=fatal: key <redacted> rejected again\n");
}

TEST(CodexFailureResult, SecretsInTheStandardErrorAreNotLogged) {
  Outcome outcome = outcome_of(nullptr, 1, "error: login failed password=hunter2; Authorization: Bearer abcdefghijklmnopq");
  testing::internal::CaptureStderr();
  _codex_failure_result(outcome, std::nullopt, "generic_failure");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[vardeko.agent] codex terminal kind=generic_failure work=unknown cleanup=0 exit=1 "
            "stderr=error: login failed password=<redacted>; Authorization: <redacted> <redacted>\n");
}

TEST(CodexFailureResult, LongExcerptsStopAt220Characters) {
  std::string words;
  for (int i = 0; i < 60; ++i) words += "word\t ";
  Outcome outcome = outcome_of(nullptr, 1, "error: " + words);
  testing::internal::CaptureStderr();
  _codex_failure_result(outcome, std::nullopt, "generic_failure");
  std::string log = testing::internal::GetCapturedStderr();
  std::string expected = "error: ";
  for (int i = 0; i < 42; ++i) expected += "word ";
  expected += "wor";  // cut at 220 characters, no mark
  EXPECT_EQ(log, "[vardeko.agent] codex terminal kind=generic_failure work=unknown cleanup=0 exit=1 stderr=" +
                     expected + "\n");
}

TEST(CodexUsageResult, UsageLimitReplyAndInterruption) {
  Outcome outcome = outcome_of(R"({"type":"turn.failed","thread_id":"th-3","error":{"code":"usage_limit_reached"}})", 1);
  testing::internal::CaptureStderr();
  AgentResult result = _codex_usage_result(outcome, "given", UsageLimit{"5pm"});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[vardeko.agent] codex terminal kind=usage_limit work=not_started cleanup=0 exit=1 stderr=-\n");
  EXPECT_EQ(result.reply,
            "The Codex turn stopped because the usage limit was reached. Ask the workspace owner to refill credits."
            " It resets at 5pm. No automatic retry was made.");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.session_id, "th-3");
  EXPECT_EQ(result.interruption, (Interruption{"usage_limit", "not_started"}));

  Outcome started = outcome_of(nullptr, 1, "write_stdin: unknown process id 4");
  started.effectful = true;
  testing::internal::CaptureStderr();
  AgentResult later = _codex_usage_result(started, std::nullopt, UsageLimit{});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(later.reply,
            "The Codex turn stopped because the usage limit was reached. Ask the workspace owner to refill credits."
            " Work may have started. Completion is unverified. No automatic retry was made.\n"
            "A tool-session cleanup error was also recorded.");
  EXPECT_EQ(later.interruption, (Interruption{"usage_limit", "started"}));
}

TEST(RecoveryBrief, OnlyForAValidRecord) {
  Event record = ev(R"({"outcome":"usage_limit","work":"started"})");
  EXPECT_EQ(recovery_brief(&record),
            "Bridge note. The previous invocation on this lane ended unsuccessfully with usage_limit. Work state: "
            "started. Completion is unverified. Command-session handles from that invocation are not recovery ids. "
            "Inspect durable application state before continuing. The message below is the task. Do not replay the "
            "previous request unless this message asks for that.");
  Event generic = ev(R"({"notice_id":"n1","outcome":"generic_failure","work":"not_started"})");
  EXPECT_NE(recovery_brief(&generic).find("with generic_failure. Work state: not_started."), std::string::npos);
  for (const char* bad : {R"({"outcome":"usage_limit"})", R"({"outcome":"timeout","work":"started"})",
                          R"({"outcome":"uncertain","work":1})", R"({"outcome":"uncertain","work":"done"})",
                          R"({"outcome":"Uncertain","work":"started"})", R"(["uncertain","started"])"}) {
    Event value = ev(bad);
    EXPECT_EQ(recovery_brief(&value), "") << bad;
  }
  EXPECT_EQ(recovery_brief(nullptr), "");
}

}  // namespace
}  // namespace vardeko::agent
