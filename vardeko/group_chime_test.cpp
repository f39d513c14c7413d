// The group chime's routing of group lines, the burst rendering, the policy
// and the decision call through an installed registry runtime.
#include "vardeko/group_chime.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace vardeko::group_chime {
namespace {

using Json = nlohmann::ordered_json;

TEST(GroupChimeRoute, SlashWordsMentionsAndChatter) {
  struct Case {
    std::optional<std::string> text;
    bool mention, reply;
    std::string route, slash;
  };
  const std::vector<Case> cases = {
      {"/status", false, false, "command", "status"},
      {"  /STOP@vardeko_bot now", false, false, "command", "stop"},
      {"//chime//", false, false, "command", "chime"},
      {"/model gpt", false, false, "ignore", "model"},
      {"/group", true, false, "ignore", "group"},
      {"/weather today", false, false, "forced", "weather"},
      {"/", false, false, "chime", ""},
      {"hello there", true, false, "forced", ""},
      {"hello there", false, true, "forced", ""},
      {"hello there", false, false, "chime", ""},
      {"   ", false, false, "ignore", ""},
      {std::nullopt, false, false, "ignore", ""},
      {std::nullopt, false, true, "forced", ""},
      {"a /status", false, false, "chime", ""},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> text = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
    EXPECT_EQ(route(text, c.mention, c.reply), c.route) << c.text.value_or("<none>");
    EXPECT_EQ(slash_name(text), c.slash) << c.text.value_or("<none>");
  }
}

TEST(GroupChimeRender, AliasesStayWithTheirSendersAndTextsAreCut) {
  Aliases aliases{{500, "member-1"}};
  std::vector<Row> rows;
  for (int i = 1; i <= 12; ++i) rows.push_back({.sender_id = 100 + i % 2, .text = "line " + std::to_string(i)});
  rows.push_back({.sender_id = 0, .text = "bot says", .is_agent = true});
  rows.push_back({.sender_id = std::nullopt, .text = std::string(450, 'x')});
  rows.push_back({.sender_id = 500, .text = "known"});
  Json recent = alias_recent(rows, aliases);
  ASSERT_EQ(recent.size(), 10u);
  // The last ten rows: lines 6..12, the bot, the unnamed sender, the known one.
  EXPECT_EQ(recent[0], (Json{{"speaker", "member-2"}, {"text", "line 6"}}));
  EXPECT_EQ(recent[1], (Json{{"speaker", "member-3"}, {"text", "line 7"}}));
  EXPECT_EQ(recent[7]["speaker"], "agent");
  EXPECT_EQ(recent[8]["speaker"], "member");
  EXPECT_EQ(recent[8]["text"].get<std::string>().size(), 400u);
  EXPECT_EQ(recent[9]["speaker"], "member-1");
  EXPECT_EQ(aliases, (Aliases{{500, "member-1"}, {100, "member-2"}, {101, "member-3"}}));

  Json state = qim_state(recent, 12, std::string(50, 'n'), std::string(70, 'd'));
  EXPECT_EQ(state.dump(), Json({{"recent", recent},
                                {"since_agent_spoke_s", 12},
                                {"agent_name", std::string(40, 'n')},
                                {"node", std::string(64, 'd')}})
                              .dump());
}

TEST(GroupChimeRender, TranscriptOfAGroupTurn) {
  EXPECT_EQ(local_transcript({}, {}), "Group transcript, oldest first:\n(no text)\n\nReply to the group.");
  std::vector<Row> rows{{.sender_id = 42, .text = "hi bot"},
                        {.sender_id = 0, .text = "hello", .is_agent = true},
                        {.sender_id = 7, .text = std::string(401, 'y')},
                        {.sender_id = std::nullopt, .text = ""}};
  EXPECT_EQ(local_transcript(rows, {{42, "Ada"}}),
            "Group transcript, oldest first:\nAda: hi bot\nassistant: hello\nmember: " + std::string(400, 'y') +
                "\nmember: \n\nReply to the group.");
}

ChimeResult ok(std::string posture, double confidence, double settling = 0.0) {
  return {.posture = std::move(posture), .confidence = confidence, .addressed = 0.0, .settling = settling};
}

TEST(GroupChimePolicy, DecisionsInRuleOrder) {
  struct Case {
    ChimeResult result;
    std::string mode;
    long long waits, unprompted;
    bool agent_last;
    Decision want;
  };
  const Decision spawn_answer{.action = "spawn", .posture = "answer", .note = "", .reason = "ok"};
  auto silent = [](std::string reason) { return Decision{.action = "silent", .reason = std::move(reason)}; };
  const std::vector<Case> cases = {
      {ok("answer", 0.9), "normal", 0, 0, false, spawn_answer},
      {ok("answer", 0.9), "bogus", 0, 0, false, spawn_answer},
      {ok("aside", 0.9), "normal", 0, 0, false, {.action = "spawn", .posture = "aside", .reason = "ok"}},
      {ok("answer", 0.9), "off", 0, 0, false, silent("chime-off")},
      {failure("timeout"), "normal", 0, 0, false, silent("timeout")},
      {failure("http"), "off", 0, 0, false, silent("http")},
      {{.posture = "shout", .confidence = 0.9}, "normal", 0, 0, false, silent("parse")},
      {{.posture = "answer", .confidence = std::nullopt}, "normal", 0, 0, false, silent("parse")},
      {ok("answer", 0.69), "normal", 0, 0, false, silent("low-confidence")},
      {ok("answer", 0.9, 0.7), "normal", 1, 0, false, {.action = "wait", .posture = "wait", .reason = "wait"}},
      {ok("answer", 0.9, 0.7), "normal", 2, 0, false, silent("wait-cap")},
      {ok("aside", 0.9), "quiet", 0, 0, false, silent("quiet")},
      {ok("answer", 0.9), "quiet", 0, 0, false, spawn_answer},
      {ok("wait", 0.9), "normal", 0, 0, false, {.action = "wait", .posture = "wait", .reason = "wait"}},
      {ok("silent", 0.9), "normal", 0, 0, false, silent("silent")},
      {ok("answer", 0.9), "normal", 0, 0, true, silent("cap")},
      {ok("answer", 0.9), "normal", 0, 3, false, silent("cap")},
      {ok("answer", 0.9), "normal", 0, 2, false, spawn_answer},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(decide(c.result, c.mode, c.waits, c.unprompted, c.agent_last), c.want) << "case " << i;
  }
}

// Puts the registry runtime back as it was.
struct ScopedRegistry {
  explicit ScopedRegistry(RegistryDecide decide) : saved(install_registry_decide(std::move(decide))) {}
  ~ScopedRegistry() { install_registry_decide(saved); }
  RegistryDecide saved;
};

TEST(GroupChimeClassify, AsksTheRegistryForTheChimeFunction) {
  Json state{{"recent", Json::array()}};
  Json partition{{"bot", "default"}};
  RegistryAsk seen;
  ScopedRegistry registry([&](const RegistryAsk& ask) {
    seen = ask;
    EXPECT_EQ(*ask.state, state);
    EXPECT_EQ(*ask.partition, partition);
    return Json{{"functions",
                 {{"group.chime",
                   {{"outcome", "accepted"},
                    {"provenance", "token_scores"},
                    {"answers",
                     {{"posture", {{"choice", "aside"}, {"confidence", "0.8"}}},
                      {"addressed", {{"noul", 0.25}}},
                      {"settling", {{"value", true}}}}}}}}}};
  });
  ChimeResult result = classify(state, {.registry = "/x/config.json", .node = "home", .partition = &partition});
  EXPECT_EQ(result, (ChimeResult{.posture = "aside", .confidence = 0.8, .addressed = 0.25, .settling = 1.0}));
  EXPECT_EQ(seen.registry, "/x/config.json");
  EXPECT_EQ(seen.functions, std::vector<std::string>{"group.chime"});
  EXPECT_EQ(seen.deadline_consumer, "vardeko.group");
  EXPECT_EQ(seen.node, "home");

  classify(state, {.registry = "/x/config.json", .node = "", .partition = &partition});
  EXPECT_EQ(seen.node, std::nullopt) << "an empty node is no node";
}

TEST(GroupChimeClassify, FailuresBecomeFailureNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"functions": {"group.chime": {"outcome": "disabled"}}})", "off"},
      {R"({"functions": {"group.chime": {"outcome": "failed", "failure": "no-key"}}})", "no-key"},
      {R"({"functions": {"group.chime": {"outcome": "failed"}}})", "http"},
      {R"({"functions": {}})", "http"},
      {R"([])", "http"},
      {R"({"functions": {"group.chime": {"outcome": "accepted", "answers": "nope"}}})", "parse"},
      {R"({"functions": {"group.chime": {"outcome": "accepted", "answers": {"posture": {"choice": "Answer"}}}}})",
       "parse"},
  };
  for (const auto& [decision, fail] : cases) {
    ScopedRegistry registry([&](const RegistryAsk&) { return Json::parse(decision); });
    EXPECT_EQ(classify(Json::object(), {}).fail, fail) << decision;
  }
  // Without a confidence a native answer counts 0, another 1.
  Json bare = Json::parse(
      R"({"functions": {"group.chime": {"outcome": "accepted", "answers": {"posture": {"choice": "answer"}}}}})");
  {
    ScopedRegistry registry([&](const RegistryAsk&) { return bare; });
    EXPECT_EQ(classify(Json::object(), {}).confidence, 1.0);
  }
  bare["functions"]["group.chime"]["provenance"] = "native_distribution";
  {
    ScopedRegistry registry([&](const RegistryAsk&) { return bare; });
    EXPECT_EQ(classify(Json::object(), {}).confidence, 0.0);
  }
  {
    ScopedRegistry registry([](const RegistryAsk&) -> Json { throw std::runtime_error("deadline passed"); });
    EXPECT_EQ(classify(Json::object(), {}), failure("http"));
  }
  {
    ScopedRegistry registry(RegistryDecide{});
    EXPECT_EQ(classify(Json::object(), {}), failure("http")) << "no registry runtime to ask";
  }
}

}  // namespace
}  // namespace vardeko::group_chime
