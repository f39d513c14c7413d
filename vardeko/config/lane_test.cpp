#include "vardeko/config/lane.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <unordered_set>

#include "platform/files.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::config {
namespace {
namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::StandInBin;
using testing_support::StandInReply;
using testing_support::TempDir;
using testing_support::write_file;

// A state folder of its own, keys in a private file store, no key variables.
struct Lane {
  testing_support::StateFolder folder;
  const TempDir& tmp = folder.tmp;
  ScopedEnv env;
  explicit Lane(platform::env::Environment extra = {}) : folder("lane", std::move(extra)) {
    env.set("VARDEKO_SECRETS_BACKEND", "file").set("VARDEKO_SECRETS_DIR", (tmp / "secrets").string());
    env.unset("VARDEKO_OPENROUTER_API_KEY").unset("OPENROUTER_API_KEY");
  }
  fs::path credential_file() const { return tmp / "state" / "vardeko-credential"; }
  void store_key(std::string_view account, const std::string& value) {
    write_file(tmp / "secrets" / std::string(account), value);
  }
};

TEST(Lane, SettingsDefaultsAndVerbatimOverrides) {
  {
    Lane lane;
    EXPECT_EQ(PLATFORM_LLM_BASE_URL(), DEFAULT_PLATFORM_LLM_BASE_URL);
    EXPECT_TRUE(PLATFORM_LLM_BASE_URL().starts_with("https://"));
    EXPECT_TRUE(PLATFORM_LLM_BASE_URL().ends_with("/api/v1/llm"));
    EXPECT_EQ(vardeko_lane_model(), "anthropic/claude-sonnet-5");
    EXPECT_EQ(VARDEKO_OPENROUTER_LANE_MODEL(), "anthropic/claude-sonnet-4.6");
  }
  Lane lane({{"VARDEKO_PLATFORM_LLM_URL", " http://127.0.0.1:9/llm "},
             {"VARDEKO_LANE_MODEL", ""},
             {"VARDEKO_OPENROUTER_LANE_MODEL", "x/y"}});
  EXPECT_EQ(PLATFORM_LLM_BASE_URL(), " http://127.0.0.1:9/llm ");
  EXPECT_EQ(vardeko_lane_model(), "");
  EXPECT_EQ(VARDEKO_OPENROUTER_LANE_MODEL(), "x/y");
  EXPECT_EQ(VARDEKO_CREDENTIALS(), (std::vector<std::string>{"credits", "openrouter"}));
}

TEST(Lane, CredentialModeIsReadOnEveryCall) {
  Lane lane;
  EXPECT_EQ(vardeko_credential(), "credits") << "no file";
  const std::pair<std::string, std::string> cases[] = {
      {"openrouter\n", "openrouter"}, {"  credits \t", "credits"}, {"OpenRouter", "credits"},
      {"openrouter x", "credits"},    {"", "credits"},             {"open\xFFrouter", "credits"},
  };
  for (const auto& [content, expected] : cases) {
    write_file(lane.credential_file(), content);
    EXPECT_EQ(vardeko_credential(), expected) << content;
  }
  fs::remove(lane.credential_file());
  fs::create_directories(lane.credential_file());
  EXPECT_EQ(vardeko_credential(), "credits") << "unreadable";
}

TEST(Lane, SetCredentialStoresOnlyExactModes) {
  Lane lane;
  for (const char* bad : {"OPENROUTER", "openrouter ", "", "vault"}) {
    EXPECT_FALSE(set_vardeko_credential(bad)) << bad;
    EXPECT_FALSE(fs::exists(lane.credential_file())) << bad;
  }
  EXPECT_TRUE(set_vardeko_credential("openrouter"));
  EXPECT_EQ(platform::files::read_file(lane.credential_file()), "openrouter");
  EXPECT_EQ(vardeko_credential(), "openrouter");
  EXPECT_FALSE(set_vardeko_credential("Credits"));
  EXPECT_EQ(platform::files::read_file(lane.credential_file()), "openrouter") << "unchanged";

  ::chmod(lane.credential_file().c_str(), 0640);
  EXPECT_TRUE(set_vardeko_credential("credits"));
  EXPECT_EQ(platform::files::read_file(lane.credential_file()), "credits");
  struct stat st {};
  ASSERT_EQ(::stat(lane.credential_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "an existing file keeps its permission bits";
}

TEST(Lane, SetCredentialFailsLoudlyWhenTheFolderCannotBeMade) {
  Lane lane;
  write_file(lane.tmp / "state", "a file where the state folder should be");
  EXPECT_THROW(set_vardeko_credential("credits"), platform::files::FileError);
}

TEST(Lane, SnapshotLooksUpOnlyTheChosenModesKey) {
  struct Case {
    const char* mode;  // nullptr = no credential file
    std::optional<std::string> lane_key, openrouter_key, openrouter_env;
    VardekoLaneSnapshot expected;
    bool lane_active, openrouter_active;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, std::nullopt, std::nullopt, {"credits", false}, false, false},
      {"credits", "vk-1", std::nullopt, std::nullopt, {"credits", true}, true, false},
      {"credits", std::nullopt, "or-1", std::nullopt, {"credits", false}, false, false},
      {"credits", "", std::nullopt, std::nullopt, {"credits", true}, true, false},
      {"openrouter", "vk-1", std::nullopt, std::nullopt, {"openrouter", false}, false, false},
      {"openrouter", std::nullopt, "or-1", std::nullopt, {"openrouter", true}, false, true},
      {"openrouter", std::nullopt, std::nullopt, "or-env", {"openrouter", true}, false, true},
  };
  for (const auto& c : cases) {
    Lane lane;
    if (c.mode) write_file(lane.credential_file(), c.mode);
    if (c.lane_key) lane.store_key(VARDEKO_API_KEY_ACCOUNT, *c.lane_key);
    if (c.openrouter_key) lane.store_key(OPENROUTER_KEY_ACCOUNT, *c.openrouter_key);
    if (c.openrouter_env) lane.env.set("OPENROUTER_API_KEY", *c.openrouter_env);
    VardekoLaneSnapshot snapshot = vardeko_lane_snapshot();
    SCOPED_TRACE(c.mode ? c.mode : "(no file)");
    EXPECT_EQ(snapshot, c.expected);
    EXPECT_EQ(snapshot.active(), c.expected.key_present());
    EXPECT_EQ(snapshot.fallback(), !c.expected.key_present());
    EXPECT_EQ(vardeko_lane_active(), c.lane_active);
    EXPECT_EQ(vardeko_openrouter_lane_active(), c.openrouter_active);
  }
}

TEST(Lane, KeysComeFromTheStoreAndItsOverrides) {
  Lane lane;
  EXPECT_EQ(_lane_key(), std::nullopt);
  EXPECT_EQ(_openrouter_key(), std::nullopt);
  lane.store_key(VARDEKO_API_KEY_ACCOUNT, "vk\n");
  lane.store_key(OPENROUTER_KEY_ACCOUNT, "stored-or");
  EXPECT_EQ(_lane_key(), "vk");
  EXPECT_EQ(_openrouter_key(), "stored-or");
  lane.env.set("VARDEKO_OPENROUTER_API_KEY", "env-or");
  EXPECT_EQ(_openrouter_key(), "env-or");
}

TEST(Lane, SecretStoreFailuresMeanNoKey) {
  Lane lane;
  // A damaged file and a folder in place of a file.
  lane.store_key(VARDEKO_API_KEY_ACCOUNT, "\xFF\xFE");
  fs::create_directories(lane.tmp / "secrets" / std::string(OPENROUTER_KEY_ACCOUNT));
  EXPECT_EQ(_lane_key(), std::nullopt);
  EXPECT_EQ(_openrouter_key(), std::nullopt);

  // The keychain backend without its tool, and with a tool that refuses.
  StandInBin bin(lane.tmp / "bin");
  lane.env.set("VARDEKO_SECRETS_BACKEND", "keychain").set("PATH", bin.folder().string());
  EXPECT_EQ(_lane_key(), std::nullopt);
  EXPECT_FALSE(vardeko_lane_snapshot().key_present());
  lane.env.prepend_path("/usr/bin").prepend_path("/bin").prepend_path(bin.folder());
  bin.add("security", StandInReply{.exit_code = 44});
  EXPECT_EQ(_lane_key(), std::nullopt);
  bin.add("security", StandInReply{.out = "vk-from-keychain\n"});
  EXPECT_EQ(_lane_key(), "vk-from-keychain");
  ASSERT_FALSE(bin.calls("security").empty());
  EXPECT_EQ(bin.calls("security").back().args[2], "vardeko-api-key");
}

TEST(Lane, SnapshotIsAValue) {
  VardekoLaneSnapshot a("credits", true), b("credits", true), c("openrouter", true);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a, VardekoLaneSnapshot("credits", false));
  std::unordered_set<VardekoLaneSnapshot> set{a, b, c};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace vardeko::config
