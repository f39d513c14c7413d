#include "vardeko/orv_completion.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"

namespace vardeko::orv_completion {
namespace {

using J = nlohmann::ordered_json;

TEST(TerminalOk, CompletedWithAnEndTurnAndACompleteStatus) {
  EXPECT_TRUE(terminal_ok(J::parse(R"({"type":"turn.completed"})")));
  EXPECT_TRUE(terminal_ok(J::parse(R"({"type":"turn.completed","finishReason":null})")));
  EXPECT_TRUE(terminal_ok(J::parse(R"({"type":"turn.completed","finishReason":"end_turn",
      "vardeko_completion_status":"complete"})")));
  EXPECT_FALSE(terminal_ok(J::parse(R"({"type":"turn.completed","finishReason":"max_turns"})")));
  EXPECT_FALSE(terminal_ok(J::parse(R"({"type":"turn.completed","vardeko_completion_status":null})")));
  EXPECT_FALSE(terminal_ok(J::parse(R"({"type":"turn.completed","vardeko_completion_status":"paused"})")));
  EXPECT_FALSE(terminal_ok(J::parse(R"({"type":"turn.error"})")));
  EXPECT_FALSE(terminal_ok(J::parse("[]")));
}

// The digest the orv completion writes: each block as its UTF-8 size in 8
// bytes big-endian, then the bytes.
std::string digest_of(const std::vector<std::string>& blocks) {
  std::string input;
  for (const auto& block : blocks) {
    for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<char>((block.size() >> shift) & 0xff));
    input += block;
  }
  return platform::crypto::sha256_hex(input);
}

J with_proof(J count, const std::string& reply, const std::string& digest) {
  J event = {{"type", "turn.completed"}};
  event["vardeko_orv_relay_proof"] = {{"count", count}, {"candidate", platform::crypto::sha256_hex(reply)},
                                      {"digest", digest}};
  return event;
}

TEST(CoveredByRelay, TheProofMustMatchTheLastRelayedBlocks) {
  std::vector<std::string> relayed{"first block", "Second — block", "third"};
  std::string reply = "Second — block\n\nthird";
  EXPECT_TRUE(covered_by_relay(with_proof(2, reply, digest_of({"Second — block", "third"})), reply, relayed));
  EXPECT_FALSE(covered_by_relay(with_proof(2, reply, digest_of({"first block", "third"})), reply, relayed));
  EXPECT_FALSE(covered_by_relay(with_proof(2, "other", digest_of({"Second — block", "third"})), reply, relayed));
  EXPECT_FALSE(covered_by_relay(with_proof(4, reply, digest_of(relayed)), reply, relayed));
  EXPECT_FALSE(covered_by_relay(with_proof(true, reply, digest_of({"third"})), reply, relayed));
  EXPECT_FALSE(covered_by_relay(with_proof(1.0, reply, digest_of({"third"})), reply, relayed));
  EXPECT_FALSE(covered_by_relay(with_proof(-1, reply, digest_of({})), reply, relayed));
  // A count of 0 digests empty input.
  EXPECT_TRUE(covered_by_relay(with_proof(0, reply, digest_of({})), reply, relayed));
  EXPECT_FALSE(covered_by_relay(with_proof(0, reply, digest_of({})), reply, {}));
  EXPECT_FALSE(covered_by_relay(J{{"type", "turn.completed"}}, reply, relayed));
}


J delta(const std::string& text) { return {{"type", "text_delta"}, {"text", text}}; }
J tool_start(int block, const std::string& tool = "bash", const std::string& session = "s") {
  return {{"type", "tool_use_start"}, {"sessionId", session}, {"block", block}, {"tool", tool}};
}
J tool_result(int block, const std::string& tool = "bash", const std::string& session = "s") {
  return {{"type", "tool_result"}, {"sessionId", session}, {"block", block}, {"tool", tool}};
}
std::string identity(std::string_view text) { return std::string(text); }

TEST(OrvCompletionTracker, StreamModeClosingRoundAndSdkModeReply) {
  OrvCompletion stream;
  stream.observe(delta("early"));
  stream.observe(tool_start(1));
  stream.observe(tool_result(1));
  EXPECT_TRUE(stream.observe(delta("  The ")));
  EXPECT_TRUE(stream.observe(delta("answer.  ")));
  J done = stream.finish({{"type", "turn.completed"}, {"finishReason", "end_turn"}});
  EXPECT_EQ(done["vardeko_completion_status"], "complete");
  EXPECT_EQ(done["vardeko_completion_reason"], "closing_round");
  EXPECT_EQ(done["vardeko_reply"], "The answer.");
  EXPECT_EQ(done["vardeko_harness"], "orv");

  OrvCompletion sdk(true);
  J missing = sdk.finish({{"type", "turn.completed"}, {"reply", "hi"}});
  EXPECT_EQ(missing["vardeko_completion_status"], "incomplete");
  EXPECT_EQ(missing["vardeko_completion_reason"], "missing_finish_reason");
  EXPECT_EQ(missing["vardeko_reply"], "");
  J fine = sdk.finish({{"type", "turn.completed"}, {"reply", " hi "}, {"finishReason", "end_turn"}});
  EXPECT_EQ(fine["vardeko_completion_reason"], "final_assistant");
  EXPECT_EQ(fine["vardeko_reply"], "hi");
}

TEST(OrvCompletionTracker, ServerReasonsPartialRepliesAndConflicts) {
  OrvCompletion tracker;
  tracker.observe(delta(" partial text "));
  tracker.observe({{"type", "turn_complete"}, {"finishReason", "max_tokens"}});
  J stopped = tracker.finish({{"type", "turn.completed"}});
  EXPECT_EQ(stopped["finishReason"], "max_tokens");
  EXPECT_EQ(stopped["vardeko_completion_reason"], "native_stop");
  EXPECT_EQ(stopped["vardeko_reply"], "");
  EXPECT_EQ(stopped["vardeko_partial_reply"], "partial text");
  J conflict = tracker.finish({{"type", "turn.completed"}, {"finishReason", "end_turn"}});
  EXPECT_EQ(conflict["vardeko_completion_reason"], "conflicting_stop_reason");

  OrvCompletion paused;
  paused.observe(delta("so far"));
  J checkin = paused.finish({{"type", "turn.completed"}, {"finishReason", "checkin"}});
  EXPECT_EQ(checkin["vardeko_completion_status"], "paused");
  EXPECT_EQ(checkin["vardeko_partial_reply"], "so far");

  OrvCompletion failed;
  failed.observe({{"type", "turn.error"}});
  EXPECT_EQ(failed.finish({{"type", "turn.completed"}})["vardeko_completion_status"], "failed");
}

TEST(OrvCompletionTracker, ToolKeysAndUnresolvedCalls) {
  OrvCompletion tracker;
  tracker.observe({{"type", "tool_use"}});
  EXPECT_TRUE(tracker.unresolved) << "a tool use without any id";
  J result = tracker.finish({{"type", "turn.completed"}, {"reply", "ok"}});
  EXPECT_EQ(result["vardeko_completion_reason"], "unfinished_tool");

  OrvCompletion blocks;
  blocks.observe(tool_start(3, "read"));
  long long generation = blocks.generation;
  blocks.observe({{"type", "tool_use_done"}, {"sessionId", "s"}, {"block", 3}, {"tool", "other-name"}});
  EXPECT_EQ(blocks.generation, generation) << "a matching done changes nothing";
  EXPECT_EQ(blocks.pending.size(), 1u);
  blocks.observe(tool_result(3, "read"));
  EXPECT_TRUE(blocks.pending.empty());
  EXPECT_FALSE(blocks.unresolved);

  OrvCompletion odd;
  odd.observe({{"type", "tool_use_start"}, {"block", -1}, {"tool", "x"}});
  EXPECT_TRUE(odd.unresolved);
  OrvCompletion boolean;
  boolean.observe({{"type", "tool_use_start"}, {"block", true}, {"tool", "x"}, {"id", "call-1"}});
  EXPECT_FALSE(boolean.unresolved) << "a boolean block is no block: the id keys the call";

  OrvCompletion many;
  for (int i = 0; i < 1024; ++i) many.observe(tool_start(i));
  EXPECT_FALSE(many.unresolved);
  many.observe(tool_start(5000));
  EXPECT_TRUE(many.unresolved) << "the 1025th open call is not counted";
}

TEST(OrvCompletionTracker, TextLimitsAndInvalidText) {
  OrvCompletion tracker;
  std::string big(MAX_REPLY_BYTES - 1, 'a');
  EXPECT_TRUE(tracker.observe(delta(big)));
  EXPECT_TRUE(tracker.observe(delta("b")));
  EXPECT_EQ(tracker.text_bytes, MAX_REPLY_BYTES);
  EXPECT_FALSE(tracker.text_limited);
  EXPECT_TRUE(tracker.observe(delta("c")));
  EXPECT_TRUE(tracker.text_limited);
  EXPECT_TRUE(tracker.text.empty());
  tracker.observe(delta("ignored"));
  EXPECT_TRUE(tracker.text.empty());
  tracker.observe(tool_start(1));
  EXPECT_FALSE(tracker.text_limited) << "a tool start opens a new text generation";

  OrvCompletion bad;
  bad.observe(delta("fine"));
  EXPECT_FALSE(bad.observe(delta("\xed\xa0\x80")));
  EXPECT_TRUE(bad.invalid_text);
  EXPECT_TRUE(bad.text.empty());
}

TEST(OrvCompletionTracker, RenderedSpansBuildTheRelayProof) {
  OrvCompletion tracker;
  tracker.observe(delta("Hello "));
  tracker.observe(delta("wörld."));
  long long g = tracker.generation;
  EXPECT_EQ(tracker.text_length(), 12);
  tracker.rendered({Span{g, 0, 6}}, std::string("Hello"), {.emitted = true, .redact = identity});
  tracker.rendered({Span{g, 4, 12}}, std::string("wörld."), {.emitted = true, .redact = identity});
  EXPECT_EQ(tracker.covered_to, 12);
  EXPECT_EQ(tracker.projected_source, "Hello wörld.") << "the overlap adds only what was not covered";
  J result = tracker.finish({{"type", "turn.completed"}});
  tracker.attach_relay_proof(result, identity);
  ASSERT_TRUE(result.contains("vardeko_orv_relay_proof"));
  EXPECT_EQ(result["vardeko_orv_relay_proof"]["count"], 2);
  EXPECT_TRUE(covered_by_relay(result, "Hello wörld.", {"Hello", "wörld."}));

  // An older generation is ignored; a gap disables the proof; none as the
  // emission disables it too.
  OrvCompletion gap;
  gap.observe(delta("abcdef"));
  long long h = gap.generation;
  gap.rendered({Span{h - 1, 0, 3}}, std::string("abc"), {.emitted = true});
  EXPECT_EQ(gap.covered_to, 0);
  gap.rendered({Span{h, 2, 4}}, std::nullopt);
  EXPECT_TRUE(gap.relay_disabled);

  OrvCompletion unsure;
  unsure.observe(delta("abc"));
  unsure.rendered({Span{unsure.generation, 0, 3}}, std::nullopt);
  EXPECT_EQ(unsure.covered_to, 3);
  EXPECT_EQ(unsure.relay_count, 0) << "no text, no block";
  unsure.rendered({Span{unsure.generation, 3, 3}}, std::string("abc"), {});
  EXPECT_TRUE(unsure.relay_disabled);
}

}  // namespace
}  // namespace vardeko::orv_completion
