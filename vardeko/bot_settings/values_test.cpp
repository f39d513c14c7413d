#include "vardeko/bot_settings/values.hpp"

#include <climits>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"

namespace vardeko::bot_settings {
namespace {
using nlohmann::ordered_json;

// A private state folder, no assistant-name pin and no model catalog settings
// of this machine's environment.
struct CleanSettings {
  testing_support::StateFolder folder{"values"};
  testing_support::ScopedEnv env;
  CleanSettings() {
    env.unset("VARDEKO_ASSISTANT_NAME");
    env.unset("VARDEKO_GROK_MODEL").unset("VARDEKO_CODEX_MODEL");
    env.unset("VARDEKO_GROK_MODELS").unset("VARDEKO_CODEX_MODELS");
  }
};

// The outcome of one call: the value, or the refusal's code and message.
struct Outcome {
  std::optional<ordered_json> value{};
  std::string code{};
  std::string message{};

  bool operator==(const Outcome& other) const {
    return value == other.value && code == other.code && message == other.message;
  }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  if (o.value) return out << "value " << o.value->dump();
  return out << "refusal " << o.code << " \"" << o.message << "\"";
}

Outcome gives(ordered_json value) { return {std::move(value), "", ""}; }
Outcome refused(std::string code, std::string message) { return {std::nullopt, std::move(code), std::move(message)}; }
Outcome value_refused(std::string message) { return refused("invalid_value", std::move(message)); }

Outcome run(const std::string& key, const ordered_json& value, const std::string& scope) {
  try {
    return gives(_normalize(key, value, scope));
  } catch (const SettingsError& e) {
    EXPECT_TRUE(e.fields().empty()) << key << " " << value.dump();
    return refused(e.code(), e.message());
  }
}

const std::string NOT_IN_CATALOG = "That setting is not part of this bot.";
const std::string ON_OFF = "Choose on or off.";
const std::string MODEL = "Choose a model.";
const std::string PROVIDER = "Choose a provider.";
const std::string STREAM = "Choose summary, concise, chatty, or full.";
const std::string SECONDS = "Enter a number of seconds.";
const std::string IDLE_RANGE = "That idle timeout is outside the allowed range.";
const std::string MAX_RANGE = "That turn timeout is outside the allowed range.";
const std::string NAME = "Enter a name up to 64 characters.";

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

const double INF = std::numeric_limits<double>::infinity();

TEST(Normalize, EveryKeyAndScope) {
  CleanSettings clean;
  struct Case {
    std::string key;
    std::string scope;
    ordered_json value;
    Outcome expected;
  };
  const std::string name64 = repeat("abcdefgh", 8);
  const Case cases[] = {
      // The catalog, compared exactly, comes before the scope and the value.
      {"Harness", "personal", "claude", refused("invalid_setting", NOT_IN_CATALOG)},
      {"Harness", "bot", "claude", refused("invalid_setting", NOT_IN_CATALOG)},
      {"NAME", "bot", "Ada", refused("invalid_setting", NOT_IN_CATALOG)},
      {"agent-monitor", "default", "on", refused("invalid_setting", NOT_IN_CATALOG)},
      {"", "required", nullptr, refused("invalid_setting", NOT_IN_CATALOG)},
      // Scopes: preferences never in "bot", bot controls only there.
      {"stream", "bot", "full", refused("invalid_setting", "That setting is not a bot control.")},
      {"ack.mode", "bot", "on", refused("invalid_setting", "That setting is not a bot control.")},
      {"name", "personal", "Ada", refused("invalid_setting", "That setting is a bot control.")},
      {"voice.keep", "default", true, refused("invalid_setting", "That setting is a bot control.")},
      {"start.node", "required", "home", refused("invalid_setting", "That setting is a bot control.")},
      // A required acknowledgement can only be "off", judged before the value.
      {"ack.mode", "required", "on", value_refused("Acknowledgment cannot be required on.")},
      {"ack.mode", "required", true, value_refused("Acknowledgment cannot be required on.")},
      {"ack.mode", "required", " ON ", value_refused("Acknowledgment cannot be required on.")},
      {"ack.mode", "required", "off", gives("off")},
      {"ack.mode", "required", "maybe", value_refused(ON_OFF)},
      {"ack.mode", "default", "on", gives("on")},
      // On/off keys of both kinds.
      {"done", "personal", "ON", gives(true)},
      {"done", "personal", " true ", gives(true)},
      {"done", "personal", 1, gives(true)},
      {"done", "personal", true, gives(true)},
      {"done", "personal", false, gives(false)},
      {"done", "default", "0", gives(false)},
      {"done", "required", "Off", gives(false)},
      {"done", "personal", "yes", value_refused(ON_OFF)},
      {"done", "personal", 1.0, value_refused(ON_OFF)},
      {"done", "personal", 2, value_refused(ON_OFF)},
      {"done", "personal", nullptr, value_refused(ON_OFF)},
      {"stream.qim", "personal", "FALSE", gives(false)},
      {"voice.echo", "default", "on", gives(true)},
      {"context.warn", "required", "off", gives(false)},
      {"transcript.warn", "personal", "1", gives(true)},
      {"daemon.restart-echo", "bot", "on", gives(true)},
      {"voice.keep", "bot", "false", gives(false)},
      {"lock.relock-new", "bot", true, gives(true)},
      {"lock.relock-restart", "bot", 0, gives(false)},
      {"lock.relock-node", "bot", "maybe", value_refused(ON_OFF)},
      {"lock.relock-thread", "bot", " On", gives(true)},
      // harness
      {"harness", "personal", "Claude ", gives("claude")},
      {"harness", "default", "vardeko", gives("orv")},
      {"harness", "required", "TARNIX", gives("orv")},
      {"harness", "personal", "codex", gives("codex")},
      {"harness", "personal", "gpt", value_refused("Choose a supported harness.")},
      {"harness", "personal", nullptr, value_refused("Choose a supported harness.")},
      // Efforts and models of each harness.
      {"claude.effort", "personal", "HIGH", gives("high")},
      {"claude.effort", "default", "auto", gives("auto")},
      {"claude.effort", "personal", "turbo", value_refused("Choose one of: low, medium, high, xhigh, max, auto.")},
      {"opencode.effort", "personal", "default", gives("default")},
      {"orv.effort", "required", "off", gives("off")},
      {"claude.model", "personal", "Opus", gives("opus")},
      {"claude.model", "personal", " AUTO ", gives("auto")},
      {"claude.model", "personal", "", value_refused(MODEL)},
      {"claude.model", "personal", "claude-fable-5-1", value_refused(MODEL)},
      {"claude.model", "personal", repeat("o", 201), value_refused(MODEL)},
      {"codex.model", "default", "gpt-6.1-sol", gives("gpt-6.1-sol")},
      {"grok.model", "personal", "grok-4.7", gives("grok-4.7")},
      {"orv.model", "personal", "z-ai/glm-5.3", gives("z-ai/glm-5.3")},
      {"opencode.model", "personal", "glm-5.3", gives("glm-5.3")},
      // The acknowledgement models: provider/model ids.
      {"ack.model", "personal", "google/gemini-2.5-flash-lite", gives("google/gemini-2.5-flash-lite")},
      {"ack.model", "personal", "openai:gpt-5", gives("openai/gpt-5")},
      {"ack.judge", "default", " anthropic/claude-haiku-4.5 ", gives("anthropic/claude-haiku-4.5")},
      {"ack.model", "personal", "a/" + repeat("b", 198), gives("a/" + repeat("b", 198))},
      {"ack.model", "personal", "a/" + repeat("b", 199), value_refused(MODEL)},
      {"ack.model", "personal", "a/\tb", value_refused(MODEL)},
      {"ack.model", "personal", "nomodel", value_refused(MODEL)},
      {"ack.model", "personal", "", value_refused(MODEL)},
      {"ack.judge", "personal", nullptr, value_refused(MODEL)},
      // Providers: an alias gives its provider; clearing words are no choice.
      {"orv.provider", "personal", "x-ai", gives("grok")},
      {"opencode.provider", "default", " Z.AI ", gives("zai")},
      {"orv.provider", "personal", "none", value_refused(PROVIDER)},
      {"orv.provider", "personal", "clear", value_refused(PROVIDER)},
      {"orv.provider", "personal", "", value_refused(PROVIDER)},
      {"orv.provider", "personal", nullptr, value_refused(PROVIDER)},
      {"opencode.provider", "personal", "acme", value_refused(PROVIDER)},
      // stream, with the older names.
      {"stream", "personal", "measured", gives("concise")},
      {"stream", "personal", "off", gives("summary")},
      {"stream", "default", " FULL ", gives("full")},
      {"stream", "personal", "notes", gives("chatty")},
      {"stream", "personal", "verbose", value_refused(STREAM)},
      {"stream", "personal", nullptr, value_refused(STREAM)},
      // Timeouts: whole seconds within their ranges.
      {"timeout.idle-seconds", "personal", "900", gives(900)},
      {"timeout.idle-seconds", "personal", " 900 ", gives(900)},
      {"timeout.idle-seconds", "personal", "+900", gives(900)},
      {"timeout.idle-seconds", "default", 900.7, gives(900)},
      {"timeout.idle-seconds", "personal", 30, gives(30)},
      {"timeout.idle-seconds", "required", 86400, gives(86400)},
      {"timeout.idle-seconds", "personal", 29, value_refused(IDLE_RANGE)},
      {"timeout.idle-seconds", "personal", 86401, value_refused(IDLE_RANGE)},
      {"timeout.idle-seconds", "personal", "-30", value_refused(IDLE_RANGE)},
      {"timeout.idle-seconds", "personal", true, value_refused(IDLE_RANGE)},
      {"timeout.idle-seconds", "personal", "15m", value_refused(SECONDS)},
      {"timeout.idle-seconds", "personal", "900s", value_refused(SECONDS)},
      {"timeout.idle-seconds", "personal", "9.5", value_refused(SECONDS)},
      {"timeout.idle-seconds", "personal", "1_000", value_refused(SECONDS)},
      {"timeout.idle-seconds", "personal", "", value_refused(SECONDS)},
      {"timeout.idle-seconds", "personal", "+", value_refused(SECONDS)},
      {"timeout.idle-seconds", "personal", nullptr, value_refused(SECONDS)},
      {"timeout.idle-seconds", "personal", ordered_json::array({900}), value_refused(SECONDS)},
      {"timeout.idle-seconds", "personal", ordered_json::object(), value_refused(SECONDS)},
      {"timeout.idle-seconds", "personal", std::nan(""), value_refused(SECONDS)},
      // Numbers far outside any range are refused as out of range, never wrap around.
      {"timeout.idle-seconds", "personal", "99999999999999999999999", value_refused(IDLE_RANGE)},
      {"timeout.idle-seconds", "personal", "-99999999999999999999999", value_refused(IDLE_RANGE)},
      {"timeout.idle-seconds", "personal", 18446744073709551615ULL, value_refused(IDLE_RANGE)},
      {"timeout.idle-seconds", "personal", 1e300, value_refused(IDLE_RANGE)},
      {"timeout.idle-seconds", "personal", INF, value_refused(IDLE_RANGE)},
      {"timeout.idle-seconds", "personal", -INF, value_refused(IDLE_RANGE)},
      {"timeout.idle-seconds", "personal", 18446744073709551616.0 + 900, value_refused(IDLE_RANGE)},
      {"timeout.max-seconds", "personal", 59, value_refused(MAX_RANGE)},
      {"timeout.max-seconds", "personal", 60, gives(60)},
      {"timeout.max-seconds", "default", "86400", gives(86400)},
      {"timeout.max-seconds", "personal", 86401, value_refused(MAX_RANGE)},
      {"timeout.max-seconds", "required", INF, value_refused(MAX_RANGE)},
      {"timeout.max-seconds", "personal", "1h", value_refused(SECONDS)},
      // ack.mode: booleans or the words on and off only.
      {"ack.mode", "personal", true, gives("on")},
      {"ack.mode", "personal", false, gives("off")},
      {"ack.mode", "personal", "OFF", gives("off")},
      {"ack.mode", "personal", "true", value_refused(ON_OFF)},
      {"ack.mode", "personal", "1", value_refused(ON_OFF)},
      {"ack.mode", "personal", 1, value_refused(ON_OFF)},
      // intake and handoff.
      {"intake", "personal", "Auto", gives("auto")},
      {"intake", "default", " off ", gives("off")},
      {"intake", "personal", "maybe", value_refused("Choose on, off, or auto.")},
      {"intake", "personal", true, value_refused("Choose on, off, or auto.")},
      {"handoff", "personal", "AI", gives("ai")},
      {"handoff", "required", "instant", gives("instant")},
      {"handoff", "personal", "slow", value_refused("Choose instant or ai.")},
      // name: up to 64 characters entered, stored cut to 40.
      {"name", "bot", "Ada", gives("Ada")},
      {"name", "bot", "  Nova \t  Prime ", gives("Nova Prime")},
      {"name", "bot", name64, gives(name64.substr(0, 40))},
      {"name", "bot", name64 + "x", value_refused(NAME)},
      {"name", "bot", repeat("\xC3\xA9", 64), gives(repeat("\xC3\xA9", 40))},
      {"name", "bot", repeat("\xC3\xA9", 65), value_refused(NAME)},
      {"name", "bot", "Ada\nLovelace", value_refused(NAME)},
      {"name", "bot", "Ada\rLovelace", value_refused(NAME)},
      {"name", "bot", "   ", value_refused(NAME)},
      {"name", "bot", "", value_refused(NAME)},
      {"name", "bot", "\xE2\x80\x8B\xE2\x80\x8B", value_refused(NAME)},  // zero-width spaces only
      {"name", "bot", "A\xE2\x80\x8B" "da", gives("Ada")},
      {"name", "bot", 42, gives("42")},
      // Clearing the name leaves no name, never the text "None".
      {"name", "bot", nullptr, gives(nullptr)},
      // No value names no start node (not a node that happens to be called None).
      {"start.node", "bot", nullptr, value_refused("Choose a registered local node.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.key, c.value, c.scope), c.expected) << c.key << " [" << c.scope << "] " << c.value.dump();
  }
}

TEST(Normalize, EveryCatalogKeyIsJudged) {
  CleanSettings clean;
  // Each key reaches a check of its own: none falls through to "not part of this bot".
  for (const auto& key : preference_keys()) {
    Outcome outcome = run(key, "?", "personal");
    EXPECT_NE(outcome, refused("invalid_setting", NOT_IN_CATALOG)) << key;
    EXPECT_EQ(run(key, "?", "bot"), refused("invalid_setting", "That setting is not a bot control.")) << key;
  }
  for (const auto& key : bot_keys()) {
    EXPECT_NE(run(key, "?", "bot"), refused("invalid_setting", NOT_IN_CATALOG)) << key;
    for (const char* scope : {"default", "required", "personal"}) {
      EXPECT_EQ(run(key, "?", scope), refused("invalid_setting", "That setting is a bot control.")) << key;
    }
  }
}

TEST(Normalize, APinnedNameRefusesEveryChangeOfIt) {
  CleanSettings clean;
  clean.env.set("VARDEKO_ASSISTANT_NAME", "Pinned");
  const std::string pinned = "name is pinned by VARDEKO_ASSISTANT_NAME";
  for (const ordered_json& value : {ordered_json("Ada"), ordered_json("bad\nname"), ordered_json(nullptr)}) {
    EXPECT_EQ(run("name", value, "bot"), refused("invalid_request", pinned)) << value.dump();
  }
  // The scope is judged first, and other keys do not care about the pin.
  EXPECT_EQ(run("name", "Ada", "personal"), refused("invalid_setting", "That setting is a bot control."));
  EXPECT_EQ(run("harness", "codex", "personal"), gives("codex"));
}

TEST(OnOff, ExactWordsOnly) {
  const std::pair<std::optional<std::string>, std::optional<bool>> cases[] = {
      {"on", true},          {"true", true},         {"1", true},         {"off", false},
      {"false", false},      {"0", false},           {"ON", std::nullopt}, {"True", std::nullopt},
      {" on", std::nullopt}, {"yes", std::nullopt},  {"", std::nullopt},  {std::nullopt, std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    std::optional<std::string_view> view;
    if (text) view = *text;
    EXPECT_EQ(_on_off(view), expected) << text.value_or("<none>");
  }
}

TEST(TextForm, OfEveryKindOfValue) {
  const std::pair<ordered_json, std::string> cases[] = {
      {"plain text", "plain text"},
      {42, "42"},
      {-7, "-7"},
      {18446744073709551615ULL, "18446744073709551615"},
      {2.0, "2.0"},
      {900.7, "900.7"},
      {1e16, "1e+16"},
      {true, "True"},
      {false, "False"},
      {nullptr, "None"},
      {ordered_json::array({1, "a"}), "[1, \"a\"]"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(_text_form(value), text) << value.dump();
}

TEST(WholeNumber, DigitsWithSignAndSpace) {
  const std::pair<std::string, std::optional<long long>> cases[] = {
      {"900", 900},
      {" +900\n", 900},
      {"-30", -30},
      {"0900", 900},
      {"\xE2\x80\x83" "42\xE2\x80\x83", 42},  // em spaces around it
      {"9223372036854775807", LLONG_MAX},
      {"9223372036854775808", LLONG_MAX},
      {"-99999999999999999999", -LLONG_MAX},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1 000", std::nullopt},
      {"1_000", std::nullopt},
      {"15m", std::nullopt},
      {"1.5", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // a decimal digit of another script
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(_whole_number(text), expected) << text;
}

TEST(Strip, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(_strip(" \t\n codex \r\n"), "codex");
  EXPECT_EQ(_strip("\xE2\x80\x83" "a b" "\xC2\xA0"), "a b");
  // A byte-order mark is not white space.
  EXPECT_EQ(_strip("\xEF\xBB\xBF" "codex"), "\xEF\xBB\xBF" "codex");
  EXPECT_EQ(_strip("   "), "");
}

}  // namespace
}  // namespace vardeko::bot_settings
