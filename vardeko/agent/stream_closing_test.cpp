#include "vardeko/agent/stream_closing.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "vardeko/agent/stream_events.hpp"

namespace vardeko::agent {
namespace {

using Seen = std::set<std::string, std::less<>>;

struct Relay {
  Seen seen;
  std::vector<std::string> relayed;
  std::vector<std::string> offered;
  int marks = 0;
  bool accept = true;
  bool fail = false;

  void record(const std::string& text) {
    _record_delivered_narration(
        text, seen, relayed,
        [this](const std::string& t) {
          offered.push_back(t);
          if (fail) throw std::runtime_error("chat unreachable");
          return accept;
        },
        [this] { ++marks; });
  }
};

TEST(RecordDeliveredNarration, DeliversEachTextOnce) {
  Relay relay;
  relay.record("");
  EXPECT_TRUE(relay.offered.empty());
  relay.record("First step.");
  relay.record("First step.");
  relay.record("Second step.");
  EXPECT_EQ(relay.offered, (std::vector<std::string>{"First step.", "Second step."}));
  EXPECT_EQ(relay.relayed, (std::vector<std::string>{"First step.", "Second step."}));
  EXPECT_EQ(relay.marks, 2);
  // Texts are compared exactly, without trimming.
  relay.record("First step. ");
  EXPECT_EQ(relay.relayed.size(), 3u);
}

TEST(RecordDeliveredNarration, RefusedOrFailedTextsStayUnrecorded) {
  Relay refused;
  refused.accept = false;
  refused.record("Not delivered");
  EXPECT_EQ(refused.offered.size(), 1u);
  EXPECT_TRUE(refused.relayed.empty());
  EXPECT_TRUE(refused.seen.empty());
  EXPECT_EQ(refused.marks, 0);

  Relay failing;
  failing.fail = true;
  testing::internal::CaptureStderr();
  failing.record("Boom");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vardeko.agent] full relay emit failed: chat unreachable\n");
  EXPECT_TRUE(failing.relayed.empty());
  EXPECT_EQ(failing.marks, 0);
  // A later call with the same text tries again.
  failing.fail = false;
  failing.record("Boom");
  EXPECT_EQ(failing.offered.size(), 2u);
  EXPECT_EQ(failing.relayed, std::vector<std::string>{"Boom"});
}

TEST(AlreadyRelayed, EachRule) {
  EXPECT_FALSE(_already_relayed("", {}));
  EXPECT_FALSE(_already_relayed("text", {}));
  EXPECT_TRUE(_already_relayed("  \n", {"anything"}));
  EXPECT_TRUE(_already_relayed(" The answer. ", {"Intro", "\nThe answer.\n"}));
  EXPECT_TRUE(_already_relayed("A\n\nB", {"A", "B "}));
  EXPECT_TRUE(_already_relayed("Last paragraph.", {"Earlier", "First paragraph.\n\n Last paragraph. "}));
  EXPECT_FALSE(_already_relayed("First paragraph.", {"Earlier", "First paragraph.\n\nMiddle\n\nLast paragraph."}));
  EXPECT_FALSE(_already_relayed("B\n\nC", {"A", "B", "C"}));
}

TEST(ContiguousRelaySlice, RunsOfTrimmedBlocks) {
  std::vector<std::string> relayed{"One", " Two ", "\n", "Three", "Four"};
  EXPECT_TRUE(_contiguous_relay_slice("Two\n\nThree", relayed));  // the blank text is skipped
  EXPECT_TRUE(_contiguous_relay_slice("One\n\nTwo\n\nThree\n\nFour", relayed));
  EXPECT_TRUE(_contiguous_relay_slice(" Four ", relayed));
  EXPECT_FALSE(_contiguous_relay_slice("One\n\nThree", relayed));
  EXPECT_FALSE(_contiguous_relay_slice("Two\nThree", relayed));
  EXPECT_FALSE(_contiguous_relay_slice("Two\n\nThree\n\nFo", relayed));
  EXPECT_FALSE(_contiguous_relay_slice("Tw", relayed));
  EXPECT_FALSE(_contiguous_relay_slice(std::nullopt, relayed));
  EXPECT_FALSE(_contiguous_relay_slice("", relayed));
  EXPECT_FALSE(_contiguous_relay_slice("One", {}));
  // A block that starts like another one.
  EXPECT_TRUE(_contiguous_relay_slice("ab\n\nab\n\nabc", {"ab", "ab", "ab", "abc"}));
}

TEST(FinalAlreadyShown, GrokAlsoMatchesARunOfBlocks) {
  std::vector<std::string> relayed{"Alpha", "Beta", "Gamma"};
  EXPECT_TRUE(_final_already_shown("Beta\n\nGamma", relayed, "grok"));
  EXPECT_FALSE(_final_already_shown("Beta\n\nGamma", relayed, "claude"));
  EXPECT_TRUE(_final_already_shown("Alpha\n\nBeta", relayed, "grok"));
  EXPECT_FALSE(_final_already_shown("Alpha\n\nBeta", relayed, "opencode"));
  EXPECT_TRUE(_final_already_shown("Alpha\n\nBeta\n\nGamma", relayed, "claude"));
  EXPECT_TRUE(_final_already_shown("Alpha\n\nBeta\n\nGamma", relayed, "codex"));
  EXPECT_FALSE(_final_already_shown("Delta", relayed, "grok"));
}

TEST(GrokClosingReply, AnswerPositionsAndTheEndFlush) {
  std::vector<std::string> parts{"zero", " one ", "two", "three\n", "four"};
  EXPECT_EQ(_grok_closing_reply(parts, {}, std::nullopt), "four");
  EXPECT_EQ(_grok_closing_reply({"a", "  ", ""}, {}, 1), "a");
  EXPECT_EQ(_grok_closing_reply(parts, {1, 3}, std::nullopt), "one\n\nthree");
  EXPECT_EQ(_grok_closing_reply(parts, {1, 3}, 4), "one\n\nthree\n\nfour");
  EXPECT_EQ(_grok_closing_reply(parts, {1, 3}, 2), "one\n\nthree");
  EXPECT_EQ(_grok_closing_reply(parts, {1, 3}, 9), "one\n\nthree");
  EXPECT_EQ(_grok_closing_reply({"a", "b", " "}, {0}, 2), "a");
  EXPECT_EQ(_grok_closing_reply(parts, {-1, 7, 1, 1}, std::nullopt), "one\n\none");
  EXPECT_EQ(_grok_closing_reply(parts, {-1}, std::nullopt), "");
}

TEST(LastCompletedBlock, LastNonBlankPart) {
  EXPECT_EQ(_last_completed_block({"first", " second \n", "  ", ""}), "second");
  EXPECT_EQ(_last_completed_block({}), "");
  EXPECT_EQ(_last_completed_block({" ", "\n"}), "");
}

TEST(LooksUnfinished, ShortOpenSentences) {
  EXPECT_FALSE(_looks_unfinished(std::nullopt));
  EXPECT_FALSE(_looks_unfinished("   "));
  EXPECT_TRUE(_looks_unfinished("Here is what I found:"));
  EXPECT_TRUE(_looks_unfinished("Let me check"));
  EXPECT_TRUE(_looks_unfinished(std::string(79, 'a')));
  EXPECT_FALSE(_looks_unfinished(std::string(80, 'a')));
  EXPECT_TRUE(_looks_unfinished(std::string(79, 'a') + "  \n"));
  EXPECT_FALSE(_looks_unfinished("Done."));
  EXPECT_FALSE(_looks_unfinished("Really?"));
  EXPECT_FALSE(_looks_unfinished("Yes!"));
  EXPECT_FALSE(_looks_unfinished("Thinking\u2026"));
  EXPECT_FALSE(_looks_unfinished("\u5b8c\u6210\u3002"));
  EXPECT_FALSE(_looks_unfinished("Para one\n\npara two"));
  EXPECT_TRUE(_looks_unfinished("\u00e9" + std::string(78, 'x')));
}

Outcome captured(const std::string& event, std::vector<std::string> relayed = {}) {
  Outcome outcome;
  outcome.result_event = std::make_shared<const Event>(Event::parse(event));
  outcome.relayed = std::move(relayed);
  outcome.prompt_sent = true;
  return outcome;
}

TEST(SalvageCapturedReply, ReplyOrRelayedTexts) {
  const std::string event =
      R"({"type":"result","subtype":"success","result":" The fix is in. ","session_id":"c-9",)"
      R"("usage":{"input_tokens":100,"output_tokens":20}})";
  Outcome shown = captured(event, {"Working on it", "The fix is in."});
  auto full = _salvage_captured_reply(shown, "claude", "old", "full");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->reply, "");
  EXPECT_EQ(full->relayed, shown.relayed);
  EXPECT_TRUE(full->ok);
  EXPECT_EQ(full->session_id, "c-9");
  EXPECT_EQ(full->usage, (Usage{120, 200000, std::nullopt, std::nullopt}));
  EXPECT_EQ(full->interruption, std::nullopt);
  EXPECT_FALSE(full->prompt_sent);

  auto concise = _salvage_captured_reply(shown, "claude", "old", "concise");
  ASSERT_TRUE(concise);
  EXPECT_EQ(concise->reply, "The fix is in.");
  EXPECT_TRUE(concise->relayed.empty());

  auto chatty_unshown = _salvage_captured_reply(captured(event, {"Something else"}), "claude", "old", "chatty");
  ASSERT_TRUE(chatty_unshown);
  EXPECT_EQ(chatty_unshown->reply, "The fix is in.");
  EXPECT_TRUE(chatty_unshown->relayed.empty());
}

TEST(SalvageCapturedReply, NoneWithoutAnOkReply) {
  Outcome none;
  EXPECT_EQ(_salvage_captured_reply(none, "claude", "s", "full"), std::nullopt);
  EXPECT_EQ(_salvage_captured_reply(captured(R"({"type":"result","subtype":"error","result":"x"})"), "claude", "s",
                                    "full"),
            std::nullopt);
  EXPECT_EQ(_salvage_captured_reply(captured(R"({"type":"result","subtype":"success","result":"  "})"), "claude", "s",
                                    "full"),
            std::nullopt);
  EXPECT_EQ(_salvage_captured_reply(captured("[1]"), "claude", "s", "full"), std::nullopt);
}

TEST(SalvageCapturedReply, MasksSecretsAndKeepsTheCallersSession) {
  auto result = _salvage_captured_reply(
      captured(R"({"type":"end","vardeko_reply":"Use api_key=abc123 here","sessionId":""})"), "grok", "g-1", "full");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->reply, "Use api_key=<redacted> here");
  EXPECT_EQ(result->session_id, "g-1");
  // The comparison with the relayed texts uses the masked reply.
  auto shown = _salvage_captured_reply(
      captured(R"({"type":"end","vardeko_reply":"Use api_key=abc123 here"})", {"Use api_key=<redacted> here"}), "grok",
      std::nullopt, "full");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->reply, "");
  EXPECT_EQ(shown->session_id, std::nullopt);
}

TEST(SalvageCapturedReply, OrvRelayProofCoversTheReply) {
  std::vector<std::string> relayed{"Part one of the answer", "part two"};
  std::string reply = "Part one of the answer part two";
  std::string input;
  for (const auto& block : relayed) {
    for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<char>((block.size() >> shift) & 0xff));
    input += block;
  }
  Event event{{"type", "turn.completed"}, {"vardeko_harness", "orv"}, {"vardeko_reply", reply},
              {"vardeko_completion_status", "complete"}, {"sessionId", "o-1"}};
  event["vardeko_orv_relay_proof"] = {
      {"count", 2}, {"candidate", platform::crypto::sha256_hex(reply)}, {"digest", platform::crypto::sha256_hex(input)}};
  Outcome outcome;
  outcome.result_event = std::make_shared<const Event>(event);
  outcome.relayed = relayed;
  auto result = _salvage_captured_reply(outcome, "orv", std::nullopt, "chatty");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->reply, "");
  EXPECT_EQ(result->relayed, relayed);
  EXPECT_EQ(result->session_id, "o-1");
  // Not when the stream mode does not narrate live.
  auto other = _salvage_captured_reply(outcome, "orv", std::nullopt, "summary");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->reply, reply);
}

}  // namespace
}  // namespace vardeko::agent
