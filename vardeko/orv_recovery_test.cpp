#include "vardeko/orv_recovery.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vardeko::orv_recovery {
namespace {

using J = nlohmann::ordered_json;

TEST(OrvRecovery, CapabilityOfASessionStart) {
  J owned = {{"owner", "orv"}, {"version", 1}, {"mode", "automatic"}};
  EXPECT_EQ(capability({{"logicalTurnRecovery", owned}}), (Capability{true, true}));
  J v2 = owned;
  v2["version"] = 2;
  EXPECT_EQ(capability({{"logicalTurnRecovery", v2}}), (Capability{true, true}));
  for (J version : {J(0), J(true), J(1.0)}) {
    J record = owned;
    record["version"] = version;
    EXPECT_EQ(capability({{"logicalTurnRecovery", record}}), (Capability{true, false})) << version.dump();
  }
  J manual = owned;
  manual["mode"] = "manual";
  EXPECT_EQ(capability({{"logicalTurnRecovery", manual}}), (Capability{true, false}));
  EXPECT_EQ(capability({{"logicalTurnRecovery", false}}), (Capability{true, false}));
  EXPECT_EQ(capability({{"logicalTurnRecovery", nullptr}, {"capabilities", {{"logicalTurnRecovery", owned}}}}),
            (Capability{true, true}));
  EXPECT_EQ(capability({{"logicalTurnRecovery", "text"}, {"capabilities", {{"logicalTurnRecovery", owned}}}}),
            (Capability{true, false}));
  EXPECT_EQ(capability(J::object()), (Capability{false, false}));
  EXPECT_EQ(CONTINUATION_STATUS, "Continuing safely\xE2\x80\xA6");
}

TEST(OrvRecovery, CompatibilityRequestNeedsASafeStopOfTheStartedSession) {
  J stop = {{"type", "turn.error"}, {"code", "needs_continuation"}, {"recoverable", true},
            {"nextAction", "resume"}, {"sessionId", "s1"}};
  CompatibilityOptions options{.started_session_id = "s1"};
  EXPECT_EQ(compatibility_request(&stop, options), (CompatibilityRequest{"s1"}));
  EXPECT_EQ(compatibility_request(&stop, {.capability_advertised = true, .started_session_id = "s1"}), std::nullopt);
  EXPECT_EQ(compatibility_request(nullptr, options), std::nullopt);

  auto with = [&](const char* key, J value) {
    J e = stop;
    e[key] = std::move(value);
    return compatibility_request(&e, options);
  };
  EXPECT_EQ(with("recoverySafe", false), std::nullopt);
  EXPECT_TRUE(with("recoverySafe", true));
  EXPECT_EQ(with("unknownEffect", true), std::nullopt);
  EXPECT_TRUE(with("unknownEffect", false));
  EXPECT_EQ(with("effectState", "unknown"), std::nullopt);
  EXPECT_EQ(with("effectState", "started"), std::nullopt);
  EXPECT_TRUE(with("effectState", "none"));
  EXPECT_EQ(with("recoverable", 1), std::nullopt);
  EXPECT_EQ(with("activeSessionId", "s2"), (CompatibilityRequest{"s2"}));
  EXPECT_EQ(with("activeSessionId", ""), std::nullopt);
  EXPECT_EQ(compatibility_request(&stop, {.started_session_id = "other"}), std::nullopt);
  EXPECT_EQ(compatibility_request(&stop, {.started_session_id = "s1", .abandoned_session_ids = {{"x", "s1"}}}),
            std::nullopt);
}

TEST(OrvRecovery, RunDeadlineAndRelaunchAllowance) {
  struct Case {
    double seconds;
    long long deadline;
    bool allowed;
  };
  for (const Case& c : {Case{-5.0, 0, false}, Case{0.0, 0, false}, Case{0.5, 500, false}, Case{1.0, 1000, false},
                        Case{11.0, 1000, false}, Case{11.0005, 1000, false}, Case{11.001, 1001, true},
                        Case{12.0, 2000, true}, Case{90.5, 80500, true}}) {
    EXPECT_EQ(deadline_ms(c.seconds), c.deadline) << c.seconds;
    EXPECT_EQ(continuation_launch_allowed(c.seconds), c.allowed) << c.seconds;
  }
}

TEST(OrvRecovery, ContinuousCapabilityNeedsEveryMember) {
  J c = {{"owner", "orv"},
         {"version", 1},
         {"mode", "continuous"},
         {"logicalTurnRecordVersion", 2},
         {"defaultModelCallLimit", nullptr},
         {"defaultDeadlineMs", nullptr},
         {"explicitLimits", true}};
  EXPECT_TRUE(continuous_capability({{"capabilities", {{"continuousOwnerTurns", c}}}}));
  EXPECT_TRUE(continuous_capability({{"continuousOwnerTurns", c}}));
  EXPECT_FALSE(continuous_capability({{"capabilities", nullptr}, {"continuousOwnerTurns", c}}));
  EXPECT_FALSE(continuous_capability(J::array()));
  for (auto [key, value] : std::vector<std::pair<std::string, J>>{{"owner", "ORV"},
                                                                   {"version", 1.0},
                                                                   {"version", true},
                                                                   {"mode", "automatic"},
                                                                   {"logicalTurnRecordVersion", 1},
                                                                   {"defaultModelCallLimit", 10},
                                                                   {"defaultDeadlineMs", 0},
                                                                   {"explicitLimits", 1}}) {
    J changed = c;
    changed[key] = value;
    EXPECT_FALSE(continuous_capability({{"continuousOwnerTurns", changed}})) << key << "=" << value.dump();
  }
  J missing = c;
  missing.erase("defaultDeadlineMs");
  EXPECT_FALSE(continuous_capability({{"continuousOwnerTurns", missing}}));
}

TEST(OrvRecovery, NeedsContinuationEvent) {
  J event = {{"type", "turn.error"}, {"code", "needs_continuation"}};
  EXPECT_TRUE(is_needs_continuation(&event));
  J other = {{"type", "turn.error"}, {"code", "rate_limited"}};
  EXPECT_FALSE(is_needs_continuation(&other));
  EXPECT_FALSE(is_needs_continuation(nullptr));
}

TEST(OrvRecovery, DeliveryReplyOfATurnThatMayNotResume) {
  EXPECT_EQ(ADVERTISED_STOP_REPLY, "ORV did not finish this turn. The next message continues this thread.");
  EXPECT_EQ(UNSAFE_REPLY,
            "ORV stopped before it could confirm a safe continuation. I did not relaunch it. Send \u201Ccontinue\u201D "
            "after you review the last result, or /new to start again.");
  EXPECT_EQ(recovery_delivery_reply("", false, false), "");
  EXPECT_EQ(recovery_delivery_reply(std::string(ADVERTISED_STOP_REPLY), true, false), ADVERTISED_STOP_REPLY);
  for (std::string_view stop : {ADVERTISED_STOP_REPLY, EXHAUSTED_REPLY, DEADLINE_REPLY}) {
    EXPECT_EQ(recovery_delivery_reply(std::string(stop), false, false), "This thread will not resume.");
    EXPECT_EQ(recovery_delivery_reply(std::string(stop), false, true),
              "This result was not saved. The next message continues the previous thread.");
  }
  EXPECT_EQ(recovery_delivery_reply(std::string(UNSAFE_REPLY), false, false),
            "ORV stopped before it could confirm a safe continuation. I did not relaunch it. This thread will not "
            "resume.");
  EXPECT_EQ(recovery_delivery_reply("Partial. " + std::string(RESUME_OR_NEW), false, true),
            "Partial. This result was not saved. The next message continues the previous thread.");
  EXPECT_EQ(recovery_delivery_reply("plain answer", false, false), "plain answer");
}

}  // namespace
}  // namespace vardeko::orv_recovery
