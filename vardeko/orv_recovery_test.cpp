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

}  // namespace
}  // namespace vardeko::orv_recovery
