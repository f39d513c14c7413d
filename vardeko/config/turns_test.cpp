#include "vardeko/config/turns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "testing/support.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::config {
namespace {

using Opt = std::optional<std::string>;

LoadContext context_with(platform::env::Environment env) {
  LoadContext c;
  c.home = "/home/u";
  c.env = std::move(env);
  return c;
}

std::optional<std::string_view> view(const Opt& value) {
  return value ? std::optional<std::string_view>(*value) : std::nullopt;
}

// --- Stream modes ---------------------------------------------------------------

TEST(StreamModes, NormalizeAcceptsCanonicalAndOlderNames) {
  const std::pair<Opt, Opt> cases[] = {
      {"Full", "full"},         {"  chatty\t", "chatty"}, {"OFF", "summary"},  {"measured", "concise"},
      {"comprehensive", "full"}, {"notes", "chatty"},     {"summary", "summary"}, {"CONCISE", "concise"},
      {" Notes ", "chatty"},     {"", std::nullopt},      {"verbose", std::nullopt}, {"on", std::nullopt},
      {"ful l", std::nullopt},   {"   ", std::nullopt},    {std::nullopt, std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(normalize_stream_mode(view(value)), expected) << value.value_or("<none>");
  }
}

TEST(StreamModes, QuestionsAnswerForRawAndStoredText) {
  struct Case {
    Opt mode;
    bool live, steps, reasoning;
  };
  const Case cases[] = {
      {"chatty", true, false, true},     {"full", true, false, true},      {"notes", true, false, true},
      {"comprehensive", true, false, true}, {" FULL ", true, false, true},  {"summary", false, false, false},
      {"off", false, false, false},      {"concise", false, true, false},  {"Concise", false, true, false},
      {"measured", false, true, false},  {"verbose", false, false, false}, {"", false, false, false},
      {std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.value_or("<none>"));
    EXPECT_EQ(streams_live_narration(view(c.mode)), c.live);
    EXPECT_EQ(streams_step_lines(view(c.mode)), c.steps);
    EXPECT_EQ(streams_reasoning(view(c.mode)), c.reasoning);
  }
}

TEST(StreamModes, EveryOlderNameMapsToAValidMode) {
  for (const auto& [older, mode] : LEGACY_STREAM_ALIASES) {
    EXPECT_NE(std::find(VALID_STREAM_MODES.begin(), VALID_STREAM_MODES.end(), mode), VALID_STREAM_MODES.end());
    EXPECT_EQ(normalize_stream_mode(older), std::string(mode));
  }
}

TEST(StreamModes, DefaultModeComesFromTheEnvironment) {
  const std::pair<Opt, std::string> cases[] = {
      {std::nullopt, "concise"}, {"notes", "chatty"}, {"FULL", "full"}, {" off ", "summary"},
      {"loud", "concise"},       {"", "concise"},
  };
  for (const auto& [value, expected] : cases) {
    platform::env::Environment env;
    if (value) env["VARDEKO_STREAM"] = *value;
    ScopedLoadContext load(context_with(env));
    EXPECT_EQ(DEFAULT_STREAM_MODE(), expected) << value.value_or("<unset>");
  }
}

TEST(StreamModes, NotesSayWhatTheChatShows) {
  EXPECT_EQ(STREAM_FINAL_ONLY_NOTE,
            "STREAM: This chat does not show mid-turn text. The final reply is the only message.");
  EXPECT_EQ(STREAM_STEP_LINES_NOTE,
            "STREAM: This chat shows a few short mid-turn lines. The bridge cuts each line and may drop a line "
            "that names a command, a path, a tool, a function, or a file. The final reply is the message that "
            "carries the answer.");
}

struct IntSetting {
  const char* var;
  long long StreamSettings::*field;
  long long default_value;
};

const IntSetting kNarration[] = {
    {"VARDEKO_PROGRESS_DELAY", &StreamSettings::AGENT_PROGRESS_DELAY, 2},
    {"VARDEKO_PROGRESS_INTERVAL", &StreamSettings::AGENT_PROGRESS_INTERVAL, 15},
    {"VARDEKO_PROGRESS_MAX", &StreamSettings::AGENT_PROGRESS_MAX, 240},
    {"VARDEKO_PROGRESS_MAXLEN", &StreamSettings::AGENT_PROGRESS_MAXLEN, 200},
    {"VARDEKO_STATUS_REPEAT_GAP", &StreamSettings::AGENT_STATUS_REPEAT_GAP, 120},
    {"VARDEKO_STEP_FIRST_DELAY", &StreamSettings::AGENT_STEP_FIRST_DELAY, 10},
    {"VARDEKO_STEP_GAP", &StreamSettings::AGENT_STEP_GAP, 45},
    {"VARDEKO_STEP_MAX", &StreamSettings::AGENT_STEP_MAX, 8},
    {"VARDEKO_STEP_MAXLEN", &StreamSettings::AGENT_STEP_MAXLEN, 140},
    {"VARDEKO_REASONING_MAXLEN", &StreamSettings::AGENT_REASONING_MAXLEN, 400},
    {"VARDEKO_TOOL_LINE_MAXLEN", &StreamSettings::AGENT_TOOL_LINE_MAXLEN, 160},
};

TEST(NarrationSettings, DefaultsAndValidValues) {
  {
    ScopedLoadContext load(context_with({}));
    for (const auto& s : kNarration) EXPECT_EQ(stream_settings().*s.field, s.default_value) << s.var;
  }
  // Each variable moves its own setting only.
  for (const auto& s : kNarration) {
    ScopedLoadContext load(context_with({{s.var, "37"}}));
    for (const auto& other : kNarration) {
      EXPECT_EQ(stream_settings().*other.field, other.var == s.var ? 37 : other.default_value)
          << s.var << " -> " << other.var;
    }
  }
}

TEST(NarrationSettings, InvalidValuesGiveTheDefault) {
  for (const auto& s : kNarration) {
    for (const char* bad : {"0", "-3", "many", "", "1.5"}) {
      ScopedLoadContext load(context_with({{s.var, bad}}));
      EXPECT_EQ(stream_settings().*s.field, s.default_value) << s.var << "=" << bad;
    }
  }
}

// --- Relocking -----------------------------------------------------------------

TEST(Relock, DefaultsFollowTheChoiceRule) {
  struct Case {
    const char* var;
    Opt value;
    std::string TurnFeatureSettings::*field;
    std::string expected;
  };
  const Case cases[] = {
      {"VARDEKO_RELOCK_ON_NEW", std::nullopt, &TurnFeatureSettings::DEFAULT_RELOCK_ON_NEW, "off"},
      {"VARDEKO_RELOCK_ON_NEW", "ON", &TurnFeatureSettings::DEFAULT_RELOCK_ON_NEW, "on"},
      {"VARDEKO_RELOCK_ON_NEW", " on", &TurnFeatureSettings::DEFAULT_RELOCK_ON_NEW, "off"},
      {"VARDEKO_RELOCK_ON_NEW", "yes", &TurnFeatureSettings::DEFAULT_RELOCK_ON_NEW, "off"},
      {"VARDEKO_RELOCK_ON_NEW", "1", &TurnFeatureSettings::DEFAULT_RELOCK_ON_NEW, "off"},
      {"VARDEKO_RELOCK_ON_NEW", "", &TurnFeatureSettings::DEFAULT_RELOCK_ON_NEW, "off"},
      {"VARDEKO_RELOCK_ON_RESTART", std::nullopt, &TurnFeatureSettings::DEFAULT_RELOCK_ON_RESTART, "on"},
      {"VARDEKO_RELOCK_ON_RESTART", "Off", &TurnFeatureSettings::DEFAULT_RELOCK_ON_RESTART, "off"},
      {"VARDEKO_RELOCK_ON_RESTART", "no", &TurnFeatureSettings::DEFAULT_RELOCK_ON_RESTART, "on"},
      {"VARDEKO_RELOCK_ON_NODE_SWITCH", std::nullopt, &TurnFeatureSettings::DEFAULT_RELOCK_ON_NODE_SWITCH, "on"},
      {"VARDEKO_RELOCK_ON_NODE_SWITCH", "OFF", &TurnFeatureSettings::DEFAULT_RELOCK_ON_NODE_SWITCH, "off"},
      {"VARDEKO_RELOCK_ON_THREAD_SWITCH", std::nullopt, &TurnFeatureSettings::DEFAULT_RELOCK_ON_THREAD_SWITCH,
       "on"},
      {"VARDEKO_RELOCK_ON_THREAD_SWITCH", "off", &TurnFeatureSettings::DEFAULT_RELOCK_ON_THREAD_SWITCH, "off"},
      {"VARDEKO_RELOCK_ON_THREAD_SWITCH", "off ", &TurnFeatureSettings::DEFAULT_RELOCK_ON_THREAD_SWITCH, "on"},
  };
  for (const auto& c : cases) {
    platform::env::Environment env;
    if (c.value) env[c.var] = *c.value;
    ScopedLoadContext load(context_with(env));
    EXPECT_EQ(turn_features().*c.field, c.expected) << c.var << "=" << c.value.value_or("<unset>");
  }
}

TEST(Relock, TablesFollowTheEventOrder) {
  testing_support::TempDir dir("relock");
  ScopedLoadContext load(context_with({{"VARDEKO_STATE_DIR", dir.path().string()},
                                       {"VARDEKO_RELOCK_ON_NEW", "on"},
                                       {"VARDEKO_RELOCK_ON_THREAD_SWITCH", "off"}}));
  const auto& s = turn_features();
  ASSERT_EQ(s.RELOCK_FILES.size(), VALID_RELOCK_EVENTS.size());
  ASSERT_EQ(s.RELOCK_DEFAULTS.size(), VALID_RELOCK_EVENTS.size());
  for (std::size_t i = 0; i < VALID_RELOCK_EVENTS.size(); ++i) {
    EXPECT_EQ(s.RELOCK_FILES[i].first, VALID_RELOCK_EVENTS[i]);
    EXPECT_EQ(s.RELOCK_DEFAULTS[i].first, VALID_RELOCK_EVENTS[i]);
  }
  const auto& paths = state_paths();
  EXPECT_EQ(s.RELOCK_FILES[0].second, paths.RELOCK_ON_NEW_FILE);
  EXPECT_EQ(s.RELOCK_FILES[1].second, paths.RELOCK_ON_RESTART_FILE);
  EXPECT_EQ(s.RELOCK_FILES[2].second, paths.RELOCK_ON_NODE_SWITCH_FILE);
  EXPECT_EQ(s.RELOCK_FILES[3].second, paths.RELOCK_ON_THREAD_SWITCH_FILE);
  EXPECT_EQ(s.RELOCK_FILES[0].second, dir.path() / "relock-on-new");
  const std::vector<std::pair<std::string, std::string>> defaults{
      {"new", "on"}, {"restart", "on"}, {"node-switch", "on"}, {"thread-switch", "off"}};
  EXPECT_EQ(s.RELOCK_DEFAULTS, defaults);
}

TEST(Relock, ReaderUsesTheProcessEnvironmentOnEveryCall) {
  testing_support::ScopedEnv env;
  const char* var = "VARDEKO_TEST_RELOCK_READER";
  env.unset(var);
  EXPECT_EQ(_relock_default(var, "on"), "on");
  EXPECT_EQ(_relock_default(var, "Sometimes"), "Sometimes");  // the fallback exactly as given
  env.set(var, "OFF");
  EXPECT_EQ(_relock_default(var, "on"), "off");
  env.set(var, "maybe");
  EXPECT_EQ(_relock_default(var, "On"), "On");
  env.set(var, "");
  EXPECT_EQ(_relock_default(var, "off"), "off");
}

// --- Quick acknowledgement and handoffs ---------------------------------------

TEST(QuickAck, Defaults) {
  ScopedLoadContext load(context_with({}));
  const auto& s = turn_features();
  EXPECT_EQ(s.INSTANT_ACK_AFTER, 1);
  EXPECT_EQ(s.ACK_TIMEOUT, 8);
  EXPECT_EQ(s.OPENROUTER_URL, "https://openrouter.ai/api/v1/chat/completions");
  EXPECT_EQ(s.DEFAULT_ACK_MODE, "off");
  EXPECT_TRUE(s.ACK_CONTEXT_ENABLED);
  EXPECT_EQ(s.DEFAULT_ACK_MODEL, "google/gemini-2.5-flash-lite");
  EXPECT_EQ(s.DEFAULT_ACK_JUDGE, "anthropic/claude-haiku-4.5");
  EXPECT_EQ(s.DEFAULT_HANDOFF_MODE, "instant");
  EXPECT_EQ(INSTANT_ACK_TEXT, "\xE2\x9A\xA1 On it.");
  EXPECT_EQ(HANDOFF_SUMMARY_PROMPT,
            "Write a handoff summary for another agent that will continue this conversation. Sections: Goal "
            "\u00B7 Done \u00B7 In progress \u00B7 Next \u00B7 Files touched \u00B7 Open decisions. Plain text, "
            "under 600 words. No preamble.");
}

TEST(QuickAck, ChoiceFlagAndIntegerSettings) {
  struct Case {
    const char* var;
    std::string value;
    std::function<void(const TurnFeatureSettings&)> check;
  };
  const Case cases[] = {
      {"VARDEKO_ACK", "On", [](const auto& s) { EXPECT_EQ(s.DEFAULT_ACK_MODE, "on"); }},
      {"VARDEKO_ACK", "1", [](const auto& s) { EXPECT_EQ(s.DEFAULT_ACK_MODE, "off"); }},
      {"VARDEKO_ACK", "true", [](const auto& s) { EXPECT_EQ(s.DEFAULT_ACK_MODE, "off"); }},
      {"VARDEKO_HANDOFF", "AI", [](const auto& s) { EXPECT_EQ(s.DEFAULT_HANDOFF_MODE, "ai"); }},
      {"VARDEKO_HANDOFF", "summary", [](const auto& s) { EXPECT_EQ(s.DEFAULT_HANDOFF_MODE, "instant"); }},
      {"VARDEKO_HANDOFF", " ai", [](const auto& s) { EXPECT_EQ(s.DEFAULT_HANDOFF_MODE, "instant"); }},
      {"VARDEKO_ACK_CONTEXT", "YES", [](const auto& s) { EXPECT_TRUE(s.ACK_CONTEXT_ENABLED); }},
      {"VARDEKO_ACK_CONTEXT", "on", [](const auto& s) { EXPECT_TRUE(s.ACK_CONTEXT_ENABLED); }},
      {"VARDEKO_ACK_CONTEXT", "0", [](const auto& s) { EXPECT_FALSE(s.ACK_CONTEXT_ENABLED); }},
      {"VARDEKO_ACK_CONTEXT", "off", [](const auto& s) { EXPECT_FALSE(s.ACK_CONTEXT_ENABLED); }},
      {"VARDEKO_ACK_CONTEXT", "false", [](const auto& s) { EXPECT_FALSE(s.ACK_CONTEXT_ENABLED); }},
      {"VARDEKO_ACK_CONTEXT", "", [](const auto& s) { EXPECT_FALSE(s.ACK_CONTEXT_ENABLED); }},
      {"VARDEKO_ACK_CONTEXT", " yes", [](const auto& s) { EXPECT_FALSE(s.ACK_CONTEXT_ENABLED); }},
      {"VARDEKO_INSTANT_ACK_AFTER", "0", [](const auto& s) { EXPECT_EQ(s.INSTANT_ACK_AFTER, 1); }},
      {"VARDEKO_INSTANT_ACK_AFTER", "-4", [](const auto& s) { EXPECT_EQ(s.INSTANT_ACK_AFTER, 1); }},
      {"VARDEKO_INSTANT_ACK_AFTER", "soon", [](const auto& s) { EXPECT_EQ(s.INSTANT_ACK_AFTER, 1); }},
      {"VARDEKO_INSTANT_ACK_AFTER", "3", [](const auto& s) { EXPECT_EQ(s.INSTANT_ACK_AFTER, 3); }},
      {"VARDEKO_ACK_TIMEOUT", "20", [](const auto& s) { EXPECT_EQ(s.ACK_TIMEOUT, 20); }},
      {"VARDEKO_ACK_TIMEOUT", "0", [](const auto& s) { EXPECT_EQ(s.ACK_TIMEOUT, 8); }},
      // Model ids and the endpoint are kept as configured, unchecked.
      {"VARDEKO_ACK_MODEL", "gemini", [](const auto& s) { EXPECT_EQ(s.DEFAULT_ACK_MODEL, "gemini"); }},
      {"VARDEKO_ACK_JUDGE", " x/y ", [](const auto& s) { EXPECT_EQ(s.DEFAULT_ACK_JUDGE, " x/y "); }},
      {"VARDEKO_OPENROUTER_URL", " http://127.0.0.1:9/x ",
       [](const auto& s) { EXPECT_EQ(s.OPENROUTER_URL, " http://127.0.0.1:9/x "); }},
      {"VARDEKO_OPENROUTER_URL", "", [](const auto& s) { EXPECT_EQ(s.OPENROUTER_URL, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    ScopedLoadContext load(context_with({{c.var, c.value}}));
    c.check(turn_features());
  }
}

TEST(QuickAck, NormalizeAckModel) {
  const std::pair<Opt, Opt> cases[] = {
      {" google/gemini-2.5-flash-lite\t", "google/gemini-2.5-flash-lite"},
      {"google:gemini-2.5-flash-lite", "google/gemini-2.5-flash-lite"},
      {"a:b:c", "a/b:c"},
      {"provider/model:free", "provider/model:free"},
      {"a/b/c", "a/b/c"},
      {"a/b\tc", "a/b\tc"},  // only blanks and line feeds are refused inside
      {"gemini", std::nullopt},
      {"/model", std::nullopt},
      {"provider/", std::nullopt},
      {":model", std::nullopt},
      {"provider:", std::nullopt},
      {"provider/ model", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a/b\nc", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(normalize_ack_model(view(value)), expected) << value.value_or("<none>");
  }
  // The built-in ids are acceptable ones.
  EXPECT_EQ(normalize_ack_model(BUILTIN_ACK_MODEL), std::string(BUILTIN_ACK_MODEL));
  EXPECT_EQ(normalize_ack_model(BUILTIN_ACK_JUDGE), std::string(BUILTIN_ACK_JUDGE));
}

TEST(QuickAck, SettingsAreFixedAtLoad) {
  testing_support::ScopedEnv env;
  env.unset("VARDEKO_ACK");
  ScopedLoadContext load(context_from_process());
  EXPECT_EQ(turn_features().DEFAULT_ACK_MODE, "off");
  env.set("VARDEKO_ACK", "on");
  EXPECT_EQ(turn_features().DEFAULT_ACK_MODE, "off");
}

}  // namespace
}  // namespace vardeko::config
