#include "vardeko/keychain.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "testing/support.hpp"
#include "vardeko/config_core.hpp"
#include "vardeko/config_paths.hpp"

namespace vardeko::keychain {
namespace {
namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::StandInBin;
using testing_support::StandInReply;
using testing_support::TempDir;
using testing_support::write_file;

// A private state folder, a file store in it and no override variables.
struct FileStore {
  TempDir tmp{"keychain"};
  config::ScopedLoadContext load{[&] {
    config::LoadContext c;
    c.home = tmp.path();
    c.env = {{"VARDEKO_STATE_DIR", (tmp / "state").string()}};
    return c;
  }()};
  ScopedEnv env;
  FileStore() {
    env.set("VARDEKO_SECRETS_BACKEND", "file").set("VARDEKO_SECRETS_DIR", (tmp / "secrets").string());
    for (const char* name : {"VARDEKO_OWNER_CHAT_ID", "TELEGRAM_ALLOW_CHAT_IDS", "VARDEKO_OPENROUTER_API_KEY",
                             "OPENROUTER_API_KEY", "SARVIK_API_KEY"}) {
      env.unset(name);
    }
  }
  void store(const std::string& account, const std::string& text) { write_file(tmp / "secrets" / account, text); }
};

// The keychain backend with a stand-in `security` as the only program on PATH.
struct KeychainStore : FileStore {
  StandInBin bin{tmp / "bin"};
  KeychainStore() { env.set("VARDEKO_SECRETS_BACKEND", "keychain").prepend_path(bin.folder()); }
};

TEST(Keychain, BotTokenAccountsAreRefusedBeforeAnythingIsConsulted) {
  FileStore s;
  s.store("bot-token", "123:abc");
  s.store("bot-token:work", "456:def");
  s.env.set("VARDEKO_OPENROUTER_API_KEY", "override");
  for (const char* account : {"bot-token", "bot-token:work", "bot-token:"}) {
    try {
      get_secret(account);
      ADD_FAILURE() << account << " was not refused";
    } catch (const KeychainError& error) {
      EXPECT_STREQ(error.what(), "Bot tokens require the managed profile credential API. Use vardeko credentials.");
    }
  }
  // Only the exact account and its "bot-token:" family are refused.
  s.store("bot-tokens", "plain");
  EXPECT_EQ(get_secret("bot-tokens"), "plain");
  EXPECT_EQ(get_secret("bot-token-x"), std::nullopt);
  EXPECT_EQ(get_secret("Bot-Token"), std::nullopt);
}

TEST(Keychain, EnvironmentOverridesWinOverTheStore) {
  struct Case {
    std::string account;
    std::vector<std::pair<std::string, std::string>> vars;
    std::optional<std::string> expected;
  };
  const std::string openrouter(config::OPENROUTER_KEY_ACCOUNT);
  const std::string owner(config::OWNER_CHAT_ID_ACCOUNT);
  const Case cases[] = {
      {openrouter, {{"VARDEKO_OPENROUTER_API_KEY", "sk-1\n\n"}}, "sk-1"},
      {openrouter, {{"VARDEKO_OPENROUTER_API_KEY", "  sk-2 \r"}}, "  sk-2 \r"},
      {openrouter, {{"VARDEKO_OPENROUTER_API_KEY", "first"}, {"OPENROUTER_API_KEY", "second"}}, "first"},
      {openrouter, {{"VARDEKO_OPENROUTER_API_KEY", " \n "}, {"OPENROUTER_API_KEY", "second"}}, "second"},
      {openrouter, {}, "stored"},
      {"sarvik-api-key", {{"SARVIK_API_KEY", "sv\n"}}, "sv"},
      {owner, {{"VARDEKO_OWNER_CHAT_ID", "  "}, {"TELEGRAM_ALLOW_CHAT_IDS", "123, 456"}}, "123"},
      // An owner list with an empty first entry decides "no override"; the
      // store is read next.
      {owner, {{"VARDEKO_OWNER_CHAT_ID", ",77"}, {"TELEGRAM_ALLOW_CHAT_IDS", "123"}}, "stored"},
      // No overrides for the product key: the variable of another account does not leak in.
      {std::string(config::VARDEKO_API_KEY_ACCOUNT), {{"OPENROUTER_API_KEY", "other"}}, "stored"},
  };
  for (const auto& c : cases) {
    FileStore s;
    s.store(c.account, "stored");
    for (const auto& [name, value] : c.vars) s.env.set(name, value);
    EXPECT_EQ(get_secret(c.account), c.expected) << c.account;
  }
}

TEST(Keychain, OwnerOverrideTakesTheFirstListEntryAndTheFirstSetVariableDecides) {
  FileStore s;
  const std::string owner(config::OWNER_CHAT_ID_ACCOUNT);
  s.env.set("VARDEKO_OWNER_CHAT_ID", " 12 , 34").set("TELEGRAM_ALLOW_CHAT_IDS", "99");
  EXPECT_EQ(_env_get(owner), "12");
  s.env.set("VARDEKO_OWNER_CHAT_ID", ",77");
  EXPECT_EQ(_env_get(owner), std::nullopt) << "the later variable is not consulted";
  EXPECT_EQ(_env_names("some-other-account").size(), 0u);
}

TEST(Keychain, BackendChoiceAndSecretsFolder) {
  FileStore s;
  const std::pair<std::string, std::string> cases[] = {
      {"  FILE ", "file"}, {"keychain", "keychain"}, {"Keychain", "keychain"}, {"vault", "file"}, {"", "file"}};
  for (const auto& [value, expected] : cases) {
    s.env.set("VARDEKO_SECRETS_BACKEND", value);
    EXPECT_EQ(secrets_backend(), expected) << value;  // this machine is not a Mac
  }
  s.env.unset("VARDEKO_SECRETS_BACKEND");
  EXPECT_EQ(secrets_backend(), "file");

  s.env.set("VARDEKO_SECRETS_DIR", "   ");
  EXPECT_EQ(secrets_dir(), s.tmp / "state" / "secrets");
  s.env.set("VARDEKO_SECRETS_DIR", " ~/keys ");
  EXPECT_EQ(secrets_dir(), fs::path("~/keys")) << "taken literally, trimmed";
  EXPECT_EQ(_file_path("a-key"), fs::path("~/keys/a-key"));
}

TEST(Keychain, FileStoreReads) {
  FileStore s;
  s.store("line", "value\n");
  s.store("empty", "");
  s.store("inner", "a\nb\r\n\n");
  EXPECT_EQ(get_secret("line"), "value");
  EXPECT_EQ(get_secret("empty"), "") << "an empty file is an empty secret, not a missing one";
  EXPECT_EQ(get_secret("inner"), "a\nb\r");
  EXPECT_EQ(get_secret("missing"), std::nullopt);
  s.env.set("VARDEKO_SECRETS_DIR", (s.tmp / "no-such-folder").string());
  EXPECT_EQ(get_secret("line"), std::nullopt);
}

TEST(Keychain, FileStoreFailuresAreReported) {
  FileStore s;
  fs::create_directories(s.tmp / "secrets" / "a-folder");
  try {
    get_secret("a-folder");
    ADD_FAILURE() << "a folder in place of the file was read";
  } catch (const KeychainError& error) {
    EXPECT_EQ(std::string(error.what()), "failed reading 'a-folder' from file store: Is a directory");
    // The system error travels along as the cause.
    EXPECT_THROW(std::rethrow_if_nested(error), platform::files::FileError);
  }
  s.store("damaged", "ab\xFF\n");
  EXPECT_THROW(get_secret("damaged"), SecretEncodingError);
}

TEST(Keychain, KeychainLookupRunsTheSecurityTool) {
  KeychainStore s;
  s.bin.add("security", StandInReply{.out = "s3cret \n\n"});
  EXPECT_EQ(get_secret("sarvik-api-key"), "s3cret ");
  auto calls = s.bin.calls("security");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"find-generic-password", "-a", "sarvik-api-key", "-s",
                                                     "vardeko", "-w"}));
}

TEST(Keychain, KeychainRefusalOrSilenceGivesNone) {
  KeychainStore s;
  s.bin.add("security", StandInReply{.out = "partial", .err = "The specified item could not be found.",
                                     .exit_code = 44});
  EXPECT_EQ(get_secret("some-key"), std::nullopt);

  KeychainStore slow;
  slow.bin.add_script("security", "exec sleep 20");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get_secret("some-key", {.timeout = 0.3}), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_THROW(_security({"find-generic-password"}, {.timeout = 0.2}), SecurityTimeout);
}

TEST(Keychain, OverrideIsReadWithoutRunningTheTool) {
  KeychainStore s;
  s.bin.add("security", StandInReply{.out = "from-keychain"});
  s.env.set("OPENROUTER_API_KEY", "from-env");
  EXPECT_EQ(get_secret(config::OPENROUTER_KEY_ACCOUNT), "from-env");
  EXPECT_TRUE(s.bin.calls("security").empty());
}

TEST(Keychain, MissingSecurityToolIsALaunchError) {
  KeychainStore s;
  s.env.set("PATH", s.bin.folder().string());  // no `security` anywhere on PATH
  EXPECT_THROW(get_secret("some-key"), platform::process::SpawnError);
}

TEST(Keychain, SecurityOutputIsDecodedLeniently) {
  KeychainStore s;
  s.bin.add_script("security", "printf 'ok\\377\\n'; printf 'bad\\376' >&2; exit 3");
  CompletedProcess done = _security({"x"});
  EXPECT_EQ(done.returncode, 3);
  EXPECT_EQ(done.stdout_text, "ok\xEF\xBF\xBD\n");
  EXPECT_EQ(done.stderr_text, "bad\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vardeko::keychain
