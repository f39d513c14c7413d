#include "vardeko/bot_settings/legacy.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"

namespace vardeko::bot_settings {
namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::write_file;

// Bytes that are not UTF-8.
const std::string NOT_UTF8 = "\xFF\xFE" "codex";

class LegacyFiles : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"legacy"};
  testing_support::ScopedEnv env;

  LegacyFiles() {
    env.unset("VARDEKO_ASSISTANT_NAME");
    env.unset("VARDEKO_GROK_MODEL").unset("VARDEKO_CODEX_MODEL");
    env.unset("VARDEKO_GROK_MODELS").unset("VARDEKO_CODEX_MODELS");
  }

  fs::path person(std::string_view user_id, std::string_view profile = "default") const {
    return _user_dir(profile, user_id);
  }
  // Writes the file; a null content makes a folder in its place, which
  // exists but cannot be read.
  static void put(const fs::path& path, const std::optional<std::string>& content) {
    if (content) {
      write_file(path, *content);
    } else {
      fs::create_directories(path);
    }
  }
  static ordered_json issue(std::string_view key) { return ordered_json{{"key", key}, {"issue", "malformed"}}; }
  static ordered_json issues(std::initializer_list<std::string_view> keys) {
    ordered_json out = ordered_json::array();
    for (auto key : keys) out.push_back(issue(key));
    return out;
  }
};

TEST_F(LegacyFiles, ReadTextAndChoiceTellMissingFromBroken) {
  struct Case {
    std::string label;
    std::optional<std::string> content;  // none: a folder in the file's place
    std::optional<std::string> text;
    bool present;
  };
  const Case cases[] = {
      {"plain", "codex", "codex", true},
      {"padded", "  codex\n", "codex", true},
      {"unicode spaces", "\xE2\x80\x83high\xC2\xA0", "high", true},
      {"inner blanks kept", " a  b ", "a  b", true},
      {"byte-order mark kept", "\xEF\xBB\xBF" "codex", "\xEF\xBB\xBF" "codex", true},
      {"empty", "", std::nullopt, false},
      {"blank", " \n\t ", std::nullopt, false},
      {"not utf-8", NOT_UTF8, std::nullopt, true},
      {"folder", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    fs::path path = folder.state / "files" / c.label;
    put(path, c.content);
    EXPECT_EQ(_read_text(path), c.text) << c.label;
    auto [text, present] = _read_choice(path);
    EXPECT_EQ(text, c.text) << c.label;
    EXPECT_EQ(present, c.present) << c.label;
  }
  fs::path missing = folder.state / "files" / "missing";
  EXPECT_EQ(_read_text(missing), std::nullopt);
  EXPECT_EQ(_read_choice(missing), (std::pair<std::optional<std::string>, bool>{std::nullopt, false}));
  // A link whose target is gone is as missing as no file at all.
  fs::create_symlink(folder.state / "files" / "nowhere", folder.state / "files" / "dangling");
  EXPECT_EQ(_read_choice(folder.state / "files" / "dangling"),
            (std::pair<std::optional<std::string>, bool>{std::nullopt, false}));
}

TEST_F(LegacyFiles, StreamPureReadsTheOlderVocabularyUnlessMarked) {
  struct Case {
    std::string stream;
    std::optional<std::string> marker;
    std::optional<std::string> mode;
  };
  const Case cases[] = {
      {"concise", std::nullopt, "summary"},
      {"concise", "2", "concise"},
      {"concise", " 2\n", "concise"},
      {"concise", "1", "summary"},
      {"concise", "", "summary"},
      {"Concise", std::nullopt, "summary"},
      {"measured", std::nullopt, "concise"},
      {"MEASURED", "2", "concise"},
      {"off", std::nullopt, "summary"},
      {"notes", "2", "chatty"},
      {"comprehensive", std::nullopt, "full"},
      {"summary", std::nullopt, "summary"},
      {" chatty ", "2", "chatty"},
      {"loud", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path dir = folder.state / "streams" / std::to_string(n++);
    write_file(dir / "stream", c.stream);
    if (c.marker) write_file(dir / "stream-vocab", *c.marker);
    EXPECT_EQ(_stream_pure(dir), c.mode) << "'" << c.stream << "' marker " << c.marker.value_or("<none>");
  }
  // Another file name in the same folder, with the same marker.
  fs::path dir = folder.state / "streams" / "named";
  write_file(dir / "stream-old", "concise");
  write_file(dir / "stream-vocab", "2");
  EXPECT_EQ(_stream_pure(dir, "stream-old"), "concise");
  EXPECT_EQ(_stream_pure(dir), std::nullopt);
  EXPECT_EQ(_stream_pure(folder.state / "absent"), std::nullopt);
}

TEST_F(LegacyFiles, CatalogValueIsThePersonalNormalization) {
  EXPECT_EQ(_legacy_catalog_value("claude.effort", "HIGH"), ordered_json("high"));
  EXPECT_EQ(_legacy_catalog_value("done", "On"), ordered_json(true));
  EXPECT_EQ(_legacy_catalog_value("claude.effort", "turbo"), std::nullopt);
  // Bot controls are no personal choice.
  EXPECT_EQ(_legacy_catalog_value("voice.keep", "on"), std::nullopt);
  EXPECT_EQ(_legacy_catalog_value("no.such-key", "on"), std::nullopt);
}

TEST_F(LegacyFiles, APersonWithoutAFolderHasNothing) {
  EXPECT_EQ(_legacy_user("default", "42"), LegacyFindings(ordered_json::object(), ordered_json::array()));
  write_file(person("43"), "a file where the folder should be");
  EXPECT_EQ(_legacy_user("default", "43"), LegacyFindings(ordered_json::object(), ordered_json::array()));
}

TEST_F(LegacyFiles, EachPersonalFileByItsRule) {
  struct Case {
    std::string file;
    std::optional<std::string> content;  // none: a folder in the file's place
    std::string key;
    std::optional<ordered_json> value;   // none: an issue for the key; null: nothing at all
  };
  const ordered_json nothing = nullptr;
  const Case cases[] = {
      {"harness", "codex\n", "harness", ordered_json("codex")},
      {"harness", "Codex", "harness", std::nullopt},
      {"harness", "\xEF\xBB\xBF" "codex", "harness", std::nullopt},
      {"harness", "vardeko", "harness", std::nullopt},
      {"harness", NOT_UTF8, "harness", std::nullopt},
      {"effort", "high", "claude.effort", ordered_json("high")},
      {"effort", " ", "claude.effort", nothing},
      {"effort", "", "claude.effort", nothing},
      {"effort", std::nullopt, "claude.effort", std::nullopt},
      {"effort", "turbo", "claude.effort", std::nullopt},
      {"model", "Opus", "claude.model", ordered_json("opus")},
      {"model", "claude-fable-5-1", "claude.model", std::nullopt},
      {"codex-effort", "xhigh", "codex.effort", ordered_json("xhigh")},
      {"codex-model", "gpt-6.1-sol", "codex.model", ordered_json("gpt-6.1-sol")},
      {"opencode-effort", "default", "opencode.effort", ordered_json("default")},
      {"opencode-model", "glm-5.3", "opencode.model", ordered_json("glm-5.3")},
      {"orv-effort", "off", "orv.effort", ordered_json("off")},
      {"orv-model", "sonnet", "orv.model", ordered_json("sonnet")},
      {"grok-effort", "auto", "grok.effort", ordered_json("auto")},
      {"grok-model", "grok-4.7", "grok.model", ordered_json("grok-4.7")},
      {"orv-provider", "x-ai", "orv.provider", ordered_json("grok")},
      {"opencode-provider", "Z.AI", "opencode.provider", ordered_json("zai")},
      {"orv-provider", "acme", "orv.provider", std::nullopt},
      {"orv-provider", NOT_UTF8, "orv.provider", std::nullopt},
      {"orv-provider", "none", "orv.provider", nothing},
      {"orv-provider", "OFF", "orv.provider", nothing},
      {"orv-provider", "Clear", "orv.provider", nothing},
      {"opencode-provider", " default ", "opencode.provider", nothing},
      {"stream", "concise", "stream", ordered_json("summary")},
      {"stream", "Measured", "stream", ordered_json("concise")},
      {"stream", "off", "stream", ordered_json("summary")},
      {"stream", "loud", "stream", std::nullopt},
      {"stream-qim", "true", "stream.qim", ordered_json(true)},
      {"stream-qim", "1", "stream.qim", ordered_json(true)},
      {"stream-qim", " off ", "stream.qim", ordered_json(false)},
      {"stream-qim", "ON", "stream.qim", std::nullopt},
      {"intake", "Auto", "intake", ordered_json("auto")},
      {"intake", "OFF", "intake", ordered_json("off")},
      {"intake", "sometimes", "intake", std::nullopt},
      {"qim-done", "ON", "done", ordered_json(true)},
      {"qim-done", "off", "done", ordered_json(false)},
      {"qim-done", "true", "done", std::nullopt},
      {"ack", "ON", "ack.mode", ordered_json("on")},
      {"ack", "off", "ack.mode", ordered_json("off")},
      {"ack", "1", "ack.mode", std::nullopt},
      {"idle-timeout", "30", "timeout.idle-seconds", ordered_json(30)},
      {"idle-timeout", "86400", "timeout.idle-seconds", ordered_json(86400)},
      {"idle-timeout", "+900", "timeout.idle-seconds", ordered_json(900)},
      {"idle-timeout", "29", "timeout.idle-seconds", std::nullopt},
      {"idle-timeout", "86401", "timeout.idle-seconds", std::nullopt},
      {"idle-timeout", "900s", "timeout.idle-seconds", std::nullopt},
      {"idle-timeout", "900.0", "timeout.idle-seconds", std::nullopt},
      {"idle-timeout", "99999999999999999999999", "timeout.idle-seconds", std::nullopt},
      {"max-timeout", "59", "timeout.max-seconds", std::nullopt},
      {"max-timeout", "60", "timeout.max-seconds", ordered_json(60)},
      // Files the readers do not know are no setting.
      {"grok-provider", "garbage", "grok.provider", nothing},
      {"codex-provider", "garbage", "codex.provider", nothing},
      {"effort-pinned", "garbage", "claude.effort", nothing},
      {"stream-vocab", "garbage", "stream", nothing},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string user_id = std::to_string(1000 + n++);
    put(person(user_id) / c.file, c.content);
    auto [choices, found] = _legacy_user("default", user_id);
    std::string label = c.file + " '" + c.content.value_or("<folder>") + "'";
    if (!c.value) {
      EXPECT_EQ(choices, ordered_json::object()) << label;
      EXPECT_EQ(found, issues({c.key})) << label;
    } else if (c.value->is_null()) {
      EXPECT_EQ(choices, ordered_json::object()) << label;
      EXPECT_EQ(found, ordered_json::array()) << label;
    } else {
      EXPECT_EQ(choices, (ordered_json{{c.key, *c.value}})) << label;
      EXPECT_EQ(found, ordered_json::array()) << label;
    }
  }
}

TEST_F(LegacyFiles, APersonsFolderIsReadInOneOrderAndReportsEveryBrokenFile) {
  fs::path dir = person("42", "work");
  write_file(dir / "max-timeout", "7200");
  write_file(dir / "ack", "bogus");
  write_file(dir / "stream", "full");
  write_file(dir / "codex-model", "nope");
  write_file(dir / "orv-provider", "x-ai");
  write_file(dir / "effort", "low");
  write_file(dir / "harness", "Claude");
  write_file(dir / "grok-effort", "high");
  write_file(dir / "codex-effort", "medium");
  auto [choices, found] = _legacy_user("work", "42");
  EXPECT_EQ(choices.dump(), ordered_json({{"claude.effort", "low"},
                                          {"codex.effort", "medium"},
                                          {"orv.provider", "grok"},
                                          {"grok.effort", "high"},
                                          {"stream", "full"},
                                          {"timeout.max-seconds", 7200}})
                                .dump());
  EXPECT_EQ(found, issues({"harness", "codex.model", "ack.mode"}));
  // Another profile's folder of the same person is a folder of its own.
  EXPECT_EQ(_legacy_user("default", "42"), LegacyFindings(ordered_json::object(), ordered_json::array()));
}

TEST_F(LegacyFiles, TheOwnersRootFiles) {
  struct Case {
    std::string file;
    std::string content;
    std::string key;
    std::optional<ordered_json> value;  // none: an issue; null: nothing at all
  };
  const ordered_json nothing = nullptr;
  const Case cases[] = {
      {"harness", "orv", "harness", ordered_json("orv")},
      {"harness", "ORV", "harness", std::nullopt},
      {"effort", "max", "claude.effort", ordered_json("max")},
      {"grok-model", "grok-4.7", "grok.model", ordered_json("grok-4.7")},
      {"codex-effort", "turbo", "codex.effort", std::nullopt},
      {"stream", "concise", "stream", ordered_json("summary")},
      {"ack", "on", "ack.mode", ordered_json("on")},
      {"ack", "ON", "ack.mode", std::nullopt},
      // The root gives no provider, stream.qim, intake, done or timeout choices.
      {"intake", "garbage", "intake", nothing},
      {"max-timeout", "garbage", "timeout.max-seconds", nothing},
      {"idle-timeout", "900", "timeout.idle-seconds", nothing},
      {"opencode-provider", "garbage", "opencode.provider", nothing},
      {"stream-qim", "on", "stream.qim", nothing},
      {"qim-done", "on", "done", nothing},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder.state);
    write_file(folder.state / c.file, c.content);
    auto [choices, found] = _legacy_root_owner("42");
    std::string label = c.file + " '" + c.content + "'";
    if (!c.value) {
      EXPECT_EQ(choices, ordered_json::object()) << label;
      EXPECT_EQ(found, issues({c.key})) << label;
    } else if (c.value->is_null()) {
      EXPECT_EQ(choices, ordered_json::object()) << label;
      EXPECT_EQ(found, ordered_json::array()) << label;
    } else {
      EXPECT_EQ(choices, (ordered_json{{c.key, *c.value}})) << label;
      EXPECT_EQ(found, ordered_json::array()) << label;
    }
  }
}

TEST_F(LegacyFiles, TheRootReadsAllEffortsBeforeAllModels) {
  write_file(folder.state / "model", "unknown-model");
  write_file(folder.state / "codex-effort", "turbo");
  write_file(folder.state / "grok-effort", "low");
  write_file(folder.state / "opencode-model", "glm-5.3");
  write_file(folder.state / "stream", "chatty");
  write_file(folder.state / "stream-vocab", "2");
  auto [choices, found] = _legacy_root_owner("42");
  EXPECT_EQ(choices.dump(),
            ordered_json({{"grok.effort", "low"}, {"opencode.model", "glm-5.3"}, {"stream", "chatty"}}).dump());
  EXPECT_EQ(found, issues({"codex.effort", "claude.model"}));
  // What is read does not depend on the owner named.
  EXPECT_EQ(_legacy_root_owner("7"), LegacyFindings(choices, found));
}

TEST_F(LegacyFiles, AMissingStateFolderHasNothing) {
  ASSERT_FALSE(fs::exists(folder.state));
  EXPECT_EQ(_legacy_root_owner("42"), LegacyFindings(ordered_json::object(), ordered_json::array()));
  EXPECT_FALSE(fs::exists(folder.state)) << "reading creates nothing";
}

}  // namespace
}  // namespace vardeko::bot_settings
