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

}  // namespace
}  // namespace vardeko::orv_completion
