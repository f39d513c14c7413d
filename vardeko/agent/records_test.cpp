#include "vardeko/agent/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "vardeko/agent/constants.hpp"
#include "vardeko/agent/log.hpp"
#include "vardeko/resident.hpp"

namespace vardeko::agent {
namespace {

TEST(AgentRecords, DefaultsOfTheRecords) {
  AgentResult result{.reply = "hi", .session_id = std::nullopt, .ok = true};
  EXPECT_TRUE(result.relayed.empty());
  EXPECT_EQ(result.usage, std::nullopt);
  EXPECT_EQ(result.interruption, std::nullopt);
  EXPECT_FALSE(result.prompt_sent);

  // A changed result is a copy; the first stays as it was.
  AgentResult changed = result;
  changed.reply = "other";
  EXPECT_EQ(result.reply, "hi");
  EXPECT_NE(changed, result);

  ToolRelayCall call{.name = "Bash"};
  EXPECT_EQ(call.summary, "");

  Outcome outcome{.returncode = 0, .result_event = nullptr, .stderr_text = "", .timed_out = std::nullopt};
  EXPECT_TRUE(outcome.relayed.empty());
  EXPECT_EQ(outcome.elapsed_s, 0.0);
  EXPECT_FALSE(outcome.saw_tools || outcome.saw_stdout || outcome.effectful || outcome.prompt_sent);

  EXPECT_EQ(PromptSubmission::deadline_passed(),
            (PromptSubmission{.sent = false, .timed_out = true, .remaining = 0.0}));
}

TEST(AgentRecords, MarkersAreSharedAndDistinct) {
  EXPECT_EQ(&STREAM_END, &resident::STREAM_END);
  EXPECT_EQ(EFFORT_OMIT, "");
  std::optional<std::string> absent;
  EXPECT_NE(std::optional<std::string>(EFFORT_OMIT), absent) << "no effort flag differs from the default effort";
}

TEST(AgentRecords, MaxTimeoutMarkerReadsTheSettingEachTime) {
  testing_support::StateFolder state("timeouts", {{"VARDEKO_AGENT_MAX_TIMEOUT", "900"}});
  auto [seconds, origin] = resolve_max_timeout(DEFAULT_TIMEOUT, std::nullopt);
  EXPECT_EQ(seconds, 900.0);
  EXPECT_EQ(origin, "environment");
  EXPECT_EQ(resolve_max_timeout(DEFAULT_TIMEOUT, "").second, "environment");
  EXPECT_EQ(resolve_max_timeout(DEFAULT_TIMEOUT, "caller").second, "caller");
  {
    testing_support::StateFolder other("timeouts-default");
    auto defaulted = resolve_max_timeout(MaxTimeout{DEFAULT_TIMEOUT}, std::nullopt);
    EXPECT_EQ(defaulted.first, 10800.0);
    EXPECT_EQ(defaulted.second, "default");
  }
  // An explicit none means no maximum at all, and a number is kept.
  auto none = resolve_max_timeout(MaxTimeout{std::optional<double>{}}, std::nullopt);
  EXPECT_EQ(none.first, std::nullopt);
  EXPECT_EQ(none.second, std::nullopt);
  EXPECT_EQ(resolve_max_timeout(MaxTimeout{std::optional<double>{42.5}}, "x").first, 42.5);
}

TEST(AgentConstants, Patterns) {
  EXPECT_TRUE(HIGH_ENTROPY_RE().search(std::string(40, 'A')));
  EXPECT_TRUE(HIGH_ENTROPY_RE().search("key " + std::string(64, 'z') + " end"));
  EXPECT_FALSE(HIGH_ENTROPY_RE().search(std::string(65, 'a')));
  EXPECT_FALSE(HIGH_ENTROPY_RE().search("/" + std::string(50, 'a')));

  EXPECT_TRUE(RECOVERY_TOKEN().full_match("a"));
  EXPECT_TRUE(RECOVERY_TOKEN().full_match(std::string(64, 'x')));
  EXPECT_FALSE(RECOVERY_TOKEN().search(""));
  EXPECT_FALSE(RECOVERY_TOKEN().search(std::string(65, 'x')));

  EXPECT_TRUE(BOT_TOKEN_RE().search("123456:" + std::string(20, 'A')));
  EXPECT_FALSE(BOT_TOKEN_RE().search("12345:" + std::string(20, 'A')));
  EXPECT_FALSE(BOT_TOKEN_RE().search("123456:" + std::string(19, 'A')));

  EXPECT_EQ(SKILL_HEADER_RE().full_match("SKILL a.b (pack directory: /x)")->str(1), "a.b");
  EXPECT_FALSE(SKILL_HEADER_RE().full_match("SKILL -a"));

  auto key = API_KEY_RE().search("use sk-ant-abcdefgh now");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->str(), "sk-ant-abcdefgh");
  EXPECT_TRUE(API_KEY_RE().search("sk-" + std::string(20, 'q')));
  EXPECT_FALSE(API_KEY_RE().search("sk-short"));

  auto bearer = BEARER_RE().search("Authorization: bearer abcdefghijklmnopq");
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->group(1), "bearer ");
  auto field = SECRET_FIELD_RE().search("my_api_key = abc123, next");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->group(1), "my_api_key");
  EXPECT_EQ(field->group(3), "abc123");
  EXPECT_EQ(URL_QUERY_RE().search("see https://x.io/p?q=1 ok")->group(1), "https://x.io/p");
  EXPECT_EQ(USER_PATH_RE().search("at /Users/ana/notes.txt\"")->str(), "/Users/ana/notes.txt");
  EXPECT_FALSE(USER_PATH_RE().search("a/Users/ana"));
  EXPECT_TRUE(SECRET_PATH_BITS().search("/home/a/.SSH/id"));
  EXPECT_FALSE(SECRET_PATH_BITS().search("/home/a/sshkeys"));
}

TEST(AgentConstants, TablesAndTexts) {
  EXPECT_EQ(TOOL_DISPLAY_NAMES().size(), 23u);
  EXPECT_EQ(PROGRESS_PREFIX, "\xF0\x9F\x92\xAD ");
  EXPECT_EQ(TOOL_PREFIX, "\xF0\x9F\x94\xA7 ");
  EXPECT_EQ(BROKEN_CODE_FENCE, "`\xE2\x80\x8B``");
  EXPECT_TRUE(STDIN_NOTE_HARNESSES().contains("orv"));
  EXPECT_EQ(ORV_CONTINUATION_EXIT, 3);
}

TEST(RunSignature, PublishedParameters) {
  auto published = run_published_parameters();
  auto count = [&](const std::string& name) {
    return std::count_if(published.begin(), published.end(), [&](const Parameter& p) { return p.name == name; });
  };
  EXPECT_EQ(published[0], (Parameter{"text", false}));
  EXPECT_EQ(published[1], (Parameter{"session_id", false}));
  EXPECT_EQ(count("text"), 1);
  EXPECT_EQ(count("session_id"), 1);
  for (const char* gone : {"expected_session_id", "launch_guard", "submission_guard", "codex_home"}) {
    EXPECT_EQ(count(gone), 0) << gone;
  }
  std::vector<std::string> tail;
  for (auto it = published.end() - 5; it != published.end(); ++it) tail.push_back(it->name);
  EXPECT_EQ(tail, (std::vector<std::string>{"history_state_root", "history_lane_key", "on_history_prepared",
                                            "history_launch_guard", "access_launch_guard"}));
  EXPECT_EQ(published.size(), RUN_SIGNATURE().size() - 4 + 5);
}

TEST(AgentLog, OneRedactedLineOnStandardError) {
  testing::internal::CaptureStderr();
  _log("token 123456789:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA leaked");
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(line.starts_with("[vardeko.agent] token ")) << line;
  EXPECT_EQ(line.find("AAAAAAAAAAAAAAAAAAAA"), std::string::npos) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_TRUE(line.ends_with(" leaked\n"));
}

TEST(AgentLog, EverySecretRuleAppliesNotOnlyTheBotTokenMask) {
  testing::internal::CaptureStderr();
  _log("probe failed: api_key=abc123 Authorization: Bearer abcdefghijklmnopqrstuvwxyz "
       "https://host.example/a?sig=1 sk-ant-api03-abcdefghijkl token 123456789:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[vardeko.agent] probe failed: api_key=<redacted> Authorization: <redacted> <redacted> "
            "https://host.example/a?<redacted> <redacted-key> token <redacted-token>\n");
}

}  // namespace
}  // namespace vardeko::agent
