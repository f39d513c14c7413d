#include "vardeko/state/turns_harness.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/bot_settings/resolution_test_support.hpp"
#include "vardeko/config/harness_catalogue.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::state {
namespace {
namespace fs = std::filesystem;
using bot_settings::resolution_testing::code_of;
using bot_settings::resolution_testing::SettingsWorld;
using Json = nlohmann::ordered_json;
using testing_support::error_of;
using testing_support::write_file;

class TurnHarness : public ::testing::Test, protected SettingsWorld {
 protected:
  TurnHarness() {
    for (const char* name : {"VARDEKO_HARNESS", "VARDEKO_ORV_PROVIDER", "VARDEKO_OPENCODE_PROVIDER"}) env.unset(name);
    bot();
  }
  Principal p{.user_id = 42LL};
  std::string text(const fs::path& file) const { return platform::files::read_file(file); }
};

TEST_F(TurnHarness, ReadingTheHarnessFile) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"  Codex \n", "codex"}, {"grok", "grok"}, {"vim", std::nullopt}, {"", std::nullopt},
      {std::string("\xff", 1), std::nullopt},
  };
  for (const auto& [file, expected] : cases) {
    write_file(_harness_file(&p), file);
    EXPECT_EQ(read_harness(&p), expected) << file;
    EXPECT_EQ(text(_harness_file(&p)), file) << "reading never rewrites";
  }
}

TEST_F(TurnHarness, CurrentHarnessFallsBackOnTheInstallationThenTheDefault) {
  EXPECT_EQ(current_harness(&p), config::DEFAULT_HARNESS());
  write_file(_harness_file(nullptr), "grok");
  EXPECT_EQ(current_harness(&p), "grok");
  write_file(_harness_file(&p), "not-a-harness");
  EXPECT_EQ(current_harness(&p), "grok");
  write_file(_harness_file(&p), "orv");
  EXPECT_EQ(current_harness(&p), "orv");
  EXPECT_EQ(current_harness(), "grok");
}

TEST_F(TurnHarness, ServedPersonWithoutAnExplicitHarness) {
  put_settings(record());
  write_file(_harness_file(&p), "codex");
  EXPECT_EQ(read_harness(&p), std::nullopt) << "the store answers: the person's file is not read";
  EXPECT_EQ(current_harness(&p), config::DEFAULT_HARNESS());
  write_file(_harness_file(nullptr), "grok");
  EXPECT_EQ(current_harness(&p), "grok") << "the installation-wide file before the configured default";
  put_settings(record(111, {{"defaults", {{"harness", "orv"}}}}));
  EXPECT_EQ(current_harness(&p), "orv");
}

TEST_F(TurnHarness, WriteHarness) {
  observe();
  write_harness("codex");
  EXPECT_EQ(text(state / "harness"), "codex");
  EXPECT_FALSE(has_settings()) << "without a principal the store is never written";
  write_harness("grok", &p);
  EXPECT_EQ(stored()["users"]["42"]["harness"], "grok");
  EXPECT_FALSE(fs::exists(_harness_file(&p)));
  EXPECT_EQ(current_harness(&p), "grok");
  Principal outsider{.user_id = std::string("abc")};
  write_harness("Orv", &outsider);
  EXPECT_EQ(text(_harness_file(&outsider)), "Orv") << "written exactly as given";
}

TEST_F(TurnHarness, ProviderRefusals) {
  EXPECT_EQ(error_of([&] { write_provider("off", "orv", &p); }), "invalid provider 'off'");
  EXPECT_EQ(error_of([&] { write_provider("nobody-knows", "orv", &p); }), "invalid provider 'nobody-knows'");
  EXPECT_EQ(error_of([&] { write_provider("openrouter", "claude", &p); }), "harness 'claude' has no provider file");
  EXPECT_EQ(error_of([&] { write_provider("openrouter", std::nullopt, &p); }),
            "harness 'claude' has no provider file");
  EXPECT_THROW(write_provider("openrouter", "codex"), ValueError);
  EXPECT_THROW(_provider_file("grok", &p), ValueError);
  EXPECT_FALSE(fs::exists(state / "profiles" / "default" / "users"));
  EXPECT_NO_THROW(clear_provider("codex", &p));
  EXPECT_NO_THROW(clear_provider("orv", &p)) << "no provider file";
  EXPECT_EQ(read_provider("codex", &p), std::nullopt);
}

TEST_F(TurnHarness, ProviderFilesAreCanonical) {
  write_provider(" Z-AI ", "opencode", &p);
  EXPECT_EQ(text(_provider_file("opencode", &p)), "zai");
  EXPECT_EQ(read_provider("opencode", &p), "zai");
  EXPECT_EQ(current_provider("opencode", &p), "zai");
  for (const char* file : {"off", "who-knows", ""}) {
    write_file(_provider_file("orv", &p), file);
    EXPECT_EQ(read_provider("orv", &p), std::nullopt) << file;
    EXPECT_EQ(current_provider("orv", &p), std::nullopt) << file << ": no installation provider";
  }
  clear_provider("orv", &p);
  EXPECT_FALSE(fs::exists(_provider_file("orv", &p)));
}

TEST_F(TurnHarness, InstallationDefaultProvider) {
  config::LoadContext context = folder.context({{"VARDEKO_ORV_PROVIDER", "x-ai"}});
  config::ScopedLoadContext scoped(context);
  EXPECT_EQ(_default_provider("orv"), "grok");
  EXPECT_EQ(_default_provider("opencode"), std::nullopt);
  EXPECT_EQ(_default_provider("codex"), std::nullopt);
  write_file(_provider_file("orv", &p), "who-knows");
  EXPECT_EQ(current_provider("orv", &p), "grok");
}

TEST_F(TurnHarness, ProvidersThroughTheStore) {
  observe();
  write_provider("moonshot", "orv", &p);
  EXPECT_EQ(stored()["users"]["42"]["orv.provider"], "kimi");
  EXPECT_FALSE(fs::exists(_provider_file("orv", &p)));
  EXPECT_EQ(read_provider("orv", &p), "kimi");

  // A provider this installation does not know passes through from the store.
  Json r = stored();
  r["users"]["42"]["orv.provider"] = "future-provider";
  put_settings(r);
  EXPECT_EQ(read_provider("orv", &p), "future-provider");
  r["users"]["42"]["orv.provider"] = " OFF ";
  put_settings(r);
  EXPECT_EQ(read_provider("orv", &p), std::nullopt);

  write_file(_provider_file("orv", &p), "zai");
  clear_provider("orv", &p);
  EXPECT_FALSE(stored()["users"]["42"].contains("orv.provider"));
  EXPECT_EQ(text(_provider_file("orv", &p)), "zai") << "the file is not touched";

  r = stored();
  r["required"]["orv.provider"] = "zai";
  put_settings(r);
  std::string before = bytes();
  try {
    clear_provider("orv", &p);
    FAIL() << "expected the owner's requirement";
  } catch (const bot_settings::SettingsError& e) {
    EXPECT_EQ(e.code(), "forbidden");
    EXPECT_EQ(std::string(e.what()), "The owner requires `zai`.");
  }
  EXPECT_EQ(bytes(), before);
}

TEST_F(TurnHarness, AFailedProviderDeletionIsReported) {
  fs::create_directories(_provider_file("orv", &p) / "stuck");
  EXPECT_THROW(clear_provider("orv", &p), OSError);
  EXPECT_TRUE(fs::exists(_provider_file("orv", &p)));
}

}  // namespace
}  // namespace vardeko::state
