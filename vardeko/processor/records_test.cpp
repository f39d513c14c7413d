// The turn and spawn records, the route dials and the classifier capture.
#include "vardeko/processor/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <type_traits>
#include <unordered_set>

namespace vardeko::processor {
namespace {

using nlohmann::ordered_json;

Json json(const char* text) { return std::make_shared<const ordered_json>(ordered_json::parse(text)); }

TEST(TurnRecords, RunningTurnDefaultsAndFreeze) {
  RunningTurn turn{.user_id = 42LL, .profile = "default", .node = "apex", .thread = "default", .harness = "claude"};
  EXPECT_FALSE(turn.midturn);
  EXPECT_EQ(turn.channel, "telegram");
  EXPECT_EQ(turn.topic_id, std::nullopt);
  EXPECT_EQ(turn.orv_route, std::nullopt);
  RunningTurn same{.user_id = 42LL, .profile = "default", .node = "apex", .thread = "default", .harness = "claude"};
  EXPECT_EQ(turn, same);
  RunningTurn text_user{
      .user_id = std::string("42"), .profile = "default", .node = "apex", .thread = "default", .harness = "claude"};
  EXPECT_NE(turn, text_user);
  static_assert(!std::is_assignable_v<decltype((turn.midturn)), bool>);
  static_assert(!std::is_copy_assignable_v<RunningTurn>);
  static_assert(!std::is_assignable_v<decltype((std::declval<SpawnClassify&>().text)), std::string>);
  static_assert(!std::is_assignable_v<decltype((std::declval<Staged&>().ai)), bool>);
  // The mutable records take assignment.
  static_assert(std::is_assignable_v<decltype((std::declval<SpawnDials&>().model)), std::string>);
  static_assert(std::is_assignable_v<decltype((std::declval<SpawnLaunch&>().effort)), std::string>);
  UnlockFailure failure;
  EXPECT_EQ(failure.count, 0);
  EXPECT_EQ(failure.lockout_until, 0.0);
  failure.count += 1;
  EXPECT_EQ(failure, (UnlockFailure{.count = 1}));
}

TEST(TurnRecords, MarkersAreValuesOfTheirOwn) {
  static_assert(!std::is_same_v<ConcernFormUnset, RouterPriorUnset>);
  static_assert(!std::is_same_v<RouterPriorUnset, ClassifyCaptureUnset>);
  static_assert(!std::is_same_v<ConcernFormUnset, ClassifyCaptureUnset>);
  std::variant<std::monostate, ConcernFormUnset, RouterPriorUnset, ClassifyCaptureUnset> a = CONCERN_FORM_UNSET,
                                                                                         b = ROUTER_PRIOR_UNSET,
                                                                                         c = CLASSIFY_CAPTURE_UNSET,
                                                                                         none{};
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_NE(a, c);
  EXPECT_NE(a, none);
  EXPECT_NE(c, none);
}

TEST(TurnRecords, SpawnClassifyDefaults) {
  SpawnClassify capture{.text = "hi", .raw = json(R"({"functions": {}})")};
  EXPECT_EQ(capture.concern_stamp, nullptr);
  EXPECT_TRUE(capture.ask_concerns);
  EXPECT_TRUE(std::holds_alternative<ConcernFormUnset>(capture.concern_form));
  EXPECT_EQ(capture.host_context, nullptr);
}

TEST(TurnRecords, ClassifierCaptureTable) {
  struct Case {
    const char* name;
    Json raw;
    bool captured;
  };
  const Case cases[] = {
      {"absent", nullptr, false},
      {"text", json(R"("functions")"), false},
      {"list", json(R"([{"functions": {"request.classify": {}}}])"), false},
      {"no functions", json(R"({"other": 1})"), false},
      {"functions not a map", json(R"({"functions": ["request.classify"]})"), false},
      {"no classifier entry", json(R"({"functions": {"effort.pick": {}}})"), false},
      {"entry is text", json(R"({"functions": {"request.classify": "x"}})"), false},
      {"entry is list", json(R"({"functions": {"request.classify": []}})"), false},
      {"entry is empty map", json(R"({"functions": {"request.classify": {}}})"), true},
      {"entry with answer", json(R"({"functions": {"request.classify": {"type": "fix"}}, "ok": true})"), true},
  };
  for (const auto& c : cases) {
    auto capture = _spawn_classify_capture("fix the bug", c.raw, nullptr, false);
    EXPECT_EQ(capture.has_value(), c.captured) << c.name;
    if (capture) {
      EXPECT_EQ(capture->raw, c.raw) << "the whole raw result is kept: " << c.name;
      EXPECT_EQ(capture->text, "fix the bug");
      EXPECT_FALSE(capture->ask_concerns);
    }
  }
  Json stamp = json(R"([["concerns.yml", 12]])");
  Json host = json(R"({"node": "apex"})");
  Json form = json(R"("brief")");
  auto capture = _spawn_classify_capture("q", json(R"({"functions": {"request.classify": {}}})"), stamp, true,
                                         {.concern_form = form, .host_context = host});
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->concern_stamp, stamp);
  EXPECT_EQ(capture->host_context, host);
  ASSERT_TRUE(std::holds_alternative<Json>(capture->concern_form));
  EXPECT_EQ(std::get<Json>(capture->concern_form), form);
  // Equal records: equal JSON content, whoever holds it.
  auto again = _spawn_classify_capture(
      "q", json(R"({"functions": {"request.classify": {}}})"), json(R"([["concerns.yml", 12]])"), true,
      {.concern_form = json(R"("brief")"), .host_context = json(R"({"node": "apex"})")});
  EXPECT_EQ(*capture, *again);
}

TEST(TurnRecords, OrvDialsActAsTheirThreePositions) {
  OrvDials plain("high", "gpt-5", true);
  EXPECT_EQ(plain.classify(), std::nullopt);
  auto capture = _spawn_classify_capture("q", json(R"({"functions": {"request.classify": {}}})"), nullptr, true);
  OrvDials with_capture("high", "gpt-5", true, capture);
  OrvDials other_capture(
      "high", "gpt-5", true,
      _spawn_classify_capture("other", json(R"({"functions": {"request.classify": {}}})"), nullptr, true));
  EXPECT_EQ(plain, with_capture);
  EXPECT_EQ(with_capture, other_capture);
  EXPECT_EQ(with_capture, (std::tuple<std::string, std::string, bool>{"high", "gpt-5", true}));
  EXPECT_NE(plain, OrvDials("low", "gpt-5", true));
  EXPECT_LT(OrvDials("high", "a", false), OrvDials("high", "b", false));
  EXPECT_EQ(std::hash<OrvDials>{}(plain), std::hash<OrvDials>{}(other_capture));
  std::unordered_set<OrvDials> set{plain, with_capture};
  EXPECT_EQ(set.size(), 1u);

  auto [effort, model, from_route] = with_capture;
  EXPECT_EQ(effort, "high");
  EXPECT_EQ(model, "gpt-5");
  EXPECT_TRUE(from_route);
  EXPECT_EQ(std::tuple_size_v<OrvDials>, 3u);
  ASSERT_TRUE(with_capture.classify());
  EXPECT_EQ(with_capture.classify()->text, "q");
}

TEST(TurnRecords, LaunchCarriesTheRouteCapture) {
  auto capture = _spawn_classify_capture("q", json(R"({"functions": {"request.classify": {}}})"), nullptr, true);
  OrvDials dials("medium", "route-model", true, capture);
  SpawnLaunch launch{.harness = "orv",
                     .route_id = "r1",
                     .model = dials.model(),
                     .effort = dials.effort(),
                     .effort_from_route = dials.from_route(),
                     .classify_raw = dials.classify()};
  EXPECT_TRUE(launch.effort_from_route);
  ASSERT_TRUE(launch.classify_raw);
  EXPECT_EQ(*launch.classify_raw, *capture);
  EXPECT_FALSE(launch.qim_pick.has_value());
  launch.model = "other";
  EXPECT_EQ(launch.model, "other");
}

}  // namespace
}  // namespace vardeko::processor
