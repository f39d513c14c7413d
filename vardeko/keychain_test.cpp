#include "vardeko/keychain.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <set>
#include <thread>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::keychain {
namespace {
namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::StandInBin;
using testing_support::StandInReply;
using testing_support::TempDir;
using testing_support::error_of;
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

// --- writes, deletes and the owner id -----------------------------------------

// Standard input on /dev/null for the life of the object, so that a test run
// from a terminal never hands the terminal to the unlock.
class InputFromDevNull {
 public:
  InputFromDevNull() : saved_(::dup(STDIN_FILENO)) {
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  ~InputFromDevNull() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  InputFromDevNull(const InputFromDevNull&) = delete;
  InputFromDevNull& operator=(const InputFromDevNull&) = delete;

 private:
  int saved_;
};

unsigned mode_of(const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()) & 0777u; }

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// A `security` stand-in that behaves like a small keychain: items are files
// under `items/<service>/<account>`; an add without -U refuses an existing
// item; marker files in `items` script a locked keychain, the unlock's answer
// and a refused add.
struct FakeKeychain : KeychainStore {
  fs::path items = tmp / "items";
  FakeKeychain() {
    fs::create_directories(items);
    const std::string calls = (bin.folder() / ".calls" / "security").string();
    bin.add_script("security", R"(
store=')" + items.string() + R"('
input="$(ls -d ')" + calls + R"('/*-$$ | tail -n 1)/input"
cmd=$1; shift
account=""; service=""; update=0; keychain=""
while [ $# -gt 0 ]; do
  case $1 in
    -a) account=$2; shift 2;;
    -s) service=$2; shift 2;;
    -U) update=1; shift;;
    -*) shift;;
    *) keychain=$1; shift;;
  esac
done
item="$store/$service/$account"
case $cmd in
  find-generic-password)
    [ -f "$item" ] || { echo "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain." >&2; exit 44; }
    cat "$item"; echo;;
  delete-generic-password)
    [ -f "$item" ] || { echo "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain." >&2; exit 44; }
    rm "$item"; echo "password has been deleted.";;
  add-generic-password)
    printf 'Password data for new item: \npassword data for new item (again): \n' >&2
    if [ -f "$store/locked" ]; then echo "security: SecKeychainItemCreateFromContent (<default>): User Interaction Is Not Allowed." >&2; exit 36; fi
    if [ -f "$store/refuse-add" ]; then cat "$store/refuse-add" >&2; exit 1; fi
    if [ -f "$item" ] && [ $update = 0 ]; then echo "security: SecKeychainItemCreateFromContent (<default>): The specified item already exists in the keychain." >&2; exit 45; fi
    first=$(sed -n 1p "$input"); second=$(sed -n 2p "$input")
    [ "$first" = "$second" ] || { echo "passwords do not match" >&2; exit 1; }
    mkdir -p "$store/$service"; printf '%s' "$first" > "$item";;
  unlock-keychain)
    echo "$keychain" > "$store/unlocked-path"
    if [ -f "$store/unlock-ok" ]; then rm -f "$store/locked"; exit 0; fi
    echo "security: SecKeychainUnlock $keychain: The user name or passphrase you entered is not correct." >&2; exit 51;;
esac
)");
  }
  void mark(const std::string& name, const std::string& text = "") { write_file(items / name, text); }
  std::vector<std::string> verbs() const {
    std::vector<std::string> out;
    for (const auto& call : bin.calls("security")) out.push_back(call.args.empty() ? "" : call.args[0]);
    return out;
  }
};

TEST(KeychainWrites, BotTokenAccountsAreRefusedByWritesAndDeletes) {
  FakeKeychain k;
  for (const char* account : {"bot-token", "bot-token:work"}) {
    EXPECT_EQ(error_of([&] { set_secret(account, "123:abc"); }), std::string(BOT_TOKEN_REFUSAL)) << account;
    EXPECT_EQ(error_of([&] { delete_secret(account); }), std::string(BOT_TOKEN_REFUSAL)) << account;
  }
  EXPECT_TRUE(k.bin.calls("security").empty()) << "the guard runs before the tool";
  FileStore f;
  EXPECT_THROW(set_secret("bot-token", "123:abc"), KeychainError);
  EXPECT_FALSE(fs::exists(f.tmp / "secrets" / "bot-token"));
  set_secret("bot-tokens", "ordinary");
  EXPECT_EQ(get_secret("bot-tokens"), "ordinary");
}

TEST(KeychainWrites, TokenAccountNames) {
  EXPECT_EQ(token_account(), "bot-token");
  EXPECT_EQ(token_account("default"), "bot-token");
  EXPECT_EQ(token_account("work"), "bot-token:work");
  // The names it gives are exactly the ones the store refuses.
  EXPECT_THROW(_reject_bot_account(token_account("work")), KeychainError);
  EXPECT_THROW(_reject_bot_account(token_account()), KeychainError);
}

TEST(KeychainWrites, FileWriteIsPrivateExactAndLeavesNoTemporary) {
  FileStore s;
  const fs::path folder = s.tmp / "secrets";
  set_secret("openrouter-api-key", "sk-or-1");
  EXPECT_EQ(mode_of(folder), 0700u) << "a new folder is owner-only";
  EXPECT_EQ(mode_of(folder / "openrouter-api-key"), 0600u);
  EXPECT_EQ(platform::files::read_file(folder / "openrouter-api-key"), "sk-or-1") << "no line feed is added";
  set_secret("openrouter-api-key", "sk-or-2\n");
  EXPECT_EQ(platform::files::read_file(folder / "openrouter-api-key"), "sk-or-2\n") << "stored as given";
  EXPECT_EQ(get_secret("openrouter-api-key"), "sk-or-2");
  EXPECT_EQ(names_in(folder), std::set<std::string>{"openrouter-api-key"}) << "no temporary file remains";

  // A folder that already existed with wider permissions is narrowed on every write.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                              fs::perms::others_exec);
  set_secret("sarvik-api-key", "sv-1");
  EXPECT_EQ(mode_of(folder), 0700u);

  // Missing parents are created too.
  s.env.set("VARDEKO_SECRETS_DIR", (s.tmp / "deep" / "er" / "keys").string());
  set_secret("some-key", "v");
  EXPECT_EQ(mode_of(s.tmp / "deep" / "er" / "keys"), 0700u);
  EXPECT_EQ(get_secret("some-key"), "v");
}

TEST(KeychainWrites, FileDeleteReportsWhetherSomethingWasRemoved) {
  FileStore s;
  set_secret("some-key", "v");
  EXPECT_TRUE(delete_secret("some-key"));
  EXPECT_FALSE(delete_secret("some-key"));
  EXPECT_EQ(get_secret("some-key"), std::nullopt);
  s.env.set("VARDEKO_SECRETS_DIR", (s.tmp / "never-made").string());
  EXPECT_FALSE(delete_secret("some-key")) << "a missing folder is no error";
}

TEST(KeychainWrites, FileSystemErrorsBecomeKeychainErrorsWithTheirCause) {
  FileStore s;
  // The account's path is a folder with something in it: it can be neither
  // replaced nor removed.
  write_file(s.tmp / "secrets" / "blocked" / "inside", "x");
  try {
    set_secret("blocked", "top-secret-value");
    ADD_FAILURE() << "the write did not fail";
  } catch (const KeychainError& error) {
    EXPECT_EQ(std::string(error.what()), "failed writing 'blocked' to file store: Is a directory");
    EXPECT_THROW(std::rethrow_if_nested(error), platform::files::FileError);
  }
  EXPECT_EQ(names_in(s.tmp / "secrets"), std::set<std::string>{"blocked"}) << "the failed write removed its temporary";
  EXPECT_EQ(error_of([] { delete_secret("blocked"); }), "failed deleting 'blocked' from file store: Is a directory");

  // A secrets "folder" that is a file.
  write_file(s.tmp / "not-a-folder", "x");
  s.env.set("VARDEKO_SECRETS_DIR", (s.tmp / "not-a-folder").string());
  EXPECT_EQ(error_of([] { set_secret("k", "v"); }), "failed writing 'k' to file store: Not a directory");
  EXPECT_EQ(platform::files::read_file(s.tmp / "not-a-folder"), "x");
}

TEST(KeychainWrites, AFailedFileWriteKeepsTheEarlierSecretWhole) {
  FileStore s;
  const std::string old_value(100, 'o');
  set_secret("some-key", old_value);
  // The file-size limit makes the write of a long value fail part way, as a
  // full disk would: the stored file must still hold the old value whole.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error = error_of([] { set_secret("some-key", std::string(10000, 'n')); });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(error, "failed writing 'some-key' to file store: File too large");
  EXPECT_EQ(get_secret("some-key"), old_value);
  EXPECT_EQ(names_in(s.tmp / "secrets"), std::set<std::string>{"some-key"});
}

TEST(KeychainWrites, AccountNamesCannotLeaveTheSecretsFolder) {
  FileStore s;
  write_file(s.tmp / "outside", "keep");
  write_file(s.tmp / "secrets" / "sub" / "inner", "keep");
  const std::string names[] = {"", ".", "..", "../outside", "sub/inner", "/etc/passwd", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    EXPECT_THROW(set_secret(name, "v"), KeychainError) << name;
    EXPECT_THROW(get_secret(name), KeychainError) << name;
    EXPECT_THROW(delete_secret(name), KeychainError) << name;
  }
  EXPECT_EQ(platform::files::read_file(s.tmp / "outside"), "keep");
  EXPECT_EQ(platform::files::read_file(s.tmp / "secrets" / "sub" / "inner"), "keep");
  EXPECT_FALSE(fs::exists(s.tmp / "secrets" / "a"));
  // Dots inside a name are ordinary.
  set_secret("..hidden..", "v");
  EXPECT_EQ(get_secret("..hidden.."), "v");
}

TEST(KeychainWrites, WritesIgnoreOverridesWhichOnlyHideTheStoredValue) {
  FileStore s;
  s.env.set("VARDEKO_OPENROUTER_API_KEY", "from-env");
  set_secret(config::OPENROUTER_KEY_ACCOUNT, "stored");
  EXPECT_EQ(get_secret(config::OPENROUTER_KEY_ACCOUNT), "from-env");
  s.env.unset("VARDEKO_OPENROUTER_API_KEY");
  EXPECT_EQ(get_secret(config::OPENROUTER_KEY_ACCOUNT), "stored");
}

TEST(KeychainWrites, KeychainAddHandsTheValueOverOnStandardInputOnly) {
  FakeKeychain k;
  set_secret("openrouter-api-key", "sk-or-v1-abc");
  auto calls = k.bin.calls("security");
  ASSERT_EQ(calls.size(), 1u) << "one request: no delete before the add";
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"add-generic-password", "-a", "openrouter-api-key", "-s",
                                                     "vardeko", "-A", "-U", "-w"}));
  EXPECT_EQ(calls[0].input, "sk-or-v1-abc\nsk-or-v1-abc\n");
  EXPECT_EQ(get_secret("openrouter-api-key"), "sk-or-v1-abc");

  set_secret("openrouter-api-key", "sk-or-v1-new");
  EXPECT_EQ(get_secret("openrouter-api-key"), "sk-or-v1-new") << "an existing item is updated in place";
}

TEST(KeychainWrites, TheValueIsInNoProcessArgumentListWhileTheToolRuns) {
  KeychainStore s;
  const fs::path release = s.tmp / "release";
  // The stand-in waits (at most 10 s) until the test has looked at every
  // process's arguments.
  s.bin.add_script("security", "i=0; while [ ! -f '" + release.string() +
                                   "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; exit 0");
  const std::string value = "unique-secret-" + std::to_string(::getpid()) + "-zq";
  std::thread writer([&] { set_secret("some-key", value); });
  ASSERT_TRUE(testing_support::wait_until([&] { return s.bin.calls("security").size() == 1; }));
  bool seen = false;
  std::size_t scanned = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find("add-generic-password") != std::string::npos) ++scanned;
    if (cmdline.find(value) != std::string::npos) seen = true;
  }
  write_file(release, "");
  writer.join();
  EXPECT_GE(scanned, 1u) << "the running tool was found";
  EXPECT_FALSE(seen);
}

TEST(KeychainWrites, ARefusedAddKeepsTheEarlierSecretAndReportsTheToolText) {
  FakeKeychain k;
  set_secret("sarvik-api-key", "old-value");
  k.mark("refuse-add", "  security: SecKeychainItemCreateFromContent (<default>): Write permissions error.\n\n");
  EXPECT_EQ(error_of([] { set_secret("sarvik-api-key", "new-value"); }),
            "failed writing 'sarvik-api-key' to Keychain: security: SecKeychainItemCreateFromContent (<default>): "
            "Write permissions error.")
      << "prompt lines dropped, surrounding white space stripped";
  EXPECT_EQ(get_secret("sarvik-api-key"), "old-value");
  EXPECT_EQ(k.verbs(), (std::vector<std::string>{"add-generic-password", "add-generic-password",
                                                 "find-generic-password"}));
}

TEST(KeychainWrites, ErrorTextsNeverCarryTheValue) {
  FakeKeychain k;
  const std::string value = "sk-live-9f8e7d6c";
  // A tool that repeats what it read in its error text.
  k.mark("refuse-add", "could not store " + value + " (twice: " + value + ")");
  std::string message = error_of([&] { set_secret("some-key", value); });
  EXPECT_EQ(message, "failed writing 'some-key' to Keychain: could not store [redacted] (twice: [redacted])");
  EXPECT_EQ(message.find(value), std::string::npos);

  // Values the tool cannot take on one line are refused before it runs.
  const std::string unsendable[] = {"line1\nline2-secret", "carriage\rsecret", std::string("nul\0secret", 10)};
  for (const std::string& bad : unsendable) {
    std::string refused = error_of([&] { set_secret("some-key", bad); });
    EXPECT_EQ(refused,
              "failed writing 'some-key' to Keychain: the value holds a line break or NUL character, which the "
              "keychain tool cannot take");
    EXPECT_EQ(refused.find("secret"), std::string::npos);
  }
  EXPECT_EQ(k.bin.calls("security").size(), 1u) << "only the first, echoing add ran";

  // File-store errors name the account, never the value.
  FileStore f;
  write_file(f.tmp / "secrets" / "blocked" / "inside", "x");
  EXPECT_EQ(error_of([&] { set_secret("blocked", value); }).find(value), std::string::npos);
}

TEST(KeychainWrites, LockedKeychainIsUnlockedOnceAndTheAddRepeated) {
  FakeKeychain k;
  InputFromDevNull no_terminal;
  k.mark("locked");
  k.mark("unlock-ok");
  testing::internal::CaptureStderr();
  set_secret("openrouter-api-key", "sk-1");
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(k.verbs(), (std::vector<std::string>{"add-generic-password", "unlock-keychain", "add-generic-password"}));
  EXPECT_EQ(get_secret("openrouter-api-key"), "sk-1");
  EXPECT_NE(printed.find("\nThe login Keychain needs an interactive unlock to store this secret (headless/SSH "
                         "session). Enter your macOS login password:\n"),
            std::string::npos);
  EXPECT_EQ(platform::files::read_file(k.items / "unlocked-path"),
            (k.tmp / "Library" / "Keychains" / "login.keychain-db").string() + "\n");
  auto calls = k.bin.calls("security");
  EXPECT_EQ(calls[1].input, "") << "without a terminal the unlock gets no input";
}

TEST(KeychainWrites, FailedUnlockGivesTheUnlockInstructions) {
  FakeKeychain k;
  InputFromDevNull no_terminal;
  k.mark("locked");
  testing::internal::CaptureStderr();
  std::string message = error_of([] { set_secret("openrouter-api-key", "sk-1"); });
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(message,
            "the login Keychain refused the write (headless/SSH session). Unlock it once, then retry:\n"
            "  security unlock-keychain " +
                (k.tmp / "Library" / "Keychains" / "login.keychain-db").string() +
                "\nor run this command from a GUI Terminal on the Mac.");
  EXPECT_EQ(k.verbs(), (std::vector<std::string>{"add-generic-password", "unlock-keychain"})) << "no second add";
}

TEST(KeychainWrites, UnlockReportsTheToolsVerdict) {
  FakeKeychain k;
  InputFromDevNull no_terminal;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(_unlock_login_keychain());
  k.mark("unlock-ok");
  EXPECT_TRUE(_unlock_login_keychain());
  testing::internal::GetCapturedStderr();
}

TEST(KeychainWrites, KeychainDeleteReportsOnlyWhetherAnItemWentAway) {
  FakeKeychain k;
  set_secret("some-key", "v");
  EXPECT_TRUE(delete_secret("some-key"));
  EXPECT_FALSE(delete_secret("some-key"));
  auto calls = k.bin.calls("security");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"delete-generic-password", "-a", "some-key", "-s", "vardeko"}));
}

TEST(KeychainWrites, EveryKeychainRequestIsBounded) {
  KeychainStore s;
  InputFromDevNull no_terminal;
  s.bin.add_script("security", "exec sleep 30");
  ScopedKeychainToolLimit limit(0.3);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([] { set_secret("some-key", "value-1234"); }),
            "failed writing 'some-key' to Keychain: the keychain tool did not answer in time");
  EXPECT_FALSE(delete_secret("some-key"));
  EXPECT_EQ(get_secret("some-key"), std::nullopt) << "a lookup without a limit of its own still ends";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(_unlock_login_keychain());
  testing::internal::GetCapturedStderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(KeychainWrites, MissingToolIsALaunchErrorForWritesAndDeletes) {
  KeychainStore s;
  s.env.set("PATH", s.bin.folder().string());
  EXPECT_THROW(set_secret("some-key", "v"), platform::process::SpawnError);
  EXPECT_THROW(delete_secret("some-key"), platform::process::SpawnError);
}

TEST(KeychainOwner, StoredOwnerRoundTripsAndBadTextReadsAsNone) {
  for (const char* backend : {"file", "keychain"}) {
    FakeKeychain k;
    k.env.set("VARDEKO_SECRETS_BACKEND", backend);
    set_owner(-1001234567890LL);
    EXPECT_EQ(get_owner(), -1001234567890LL) << backend;
    set_owner(42);
    EXPECT_EQ(get_owner(), 42) << backend;
  }
  FileStore s;
  const std::pair<std::string, std::optional<long long>> cases[] = {
      {" 77 \n", 77},
      {"+8", 8},
      {"-9", -9},
      {"\t-12\t", -12},
      {"0012", 12},
      {"letters", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1_000", std::nullopt},
      {"4.5", std::nullopt},
      {"--3", std::nullopt},
      {"+-3", std::nullopt},
      {"12 34", std::nullopt},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    s.store(std::string(config::OWNER_CHAT_ID_ACCOUNT), text);
    EXPECT_EQ(get_owner(), expected) << "'" << text << "'";
  }
  fs::remove(s.tmp / "secrets" / std::string(config::OWNER_CHAT_ID_ACCOUNT));
  EXPECT_EQ(get_owner(), std::nullopt);
}

TEST(KeychainOwner, OverridesDecideTheOwner) {
  FileStore s;
  set_owner(555);
  s.env.set("VARDEKO_OWNER_CHAT_ID", "12, 34");
  EXPECT_EQ(get_owner(), 12);
  s.env.set("VARDEKO_OWNER_CHAT_ID", "letters");
  EXPECT_EQ(get_owner(), std::nullopt) << "the stored owner is not consulted";
  s.env.unset("VARDEKO_OWNER_CHAT_ID").set("TELEGRAM_ALLOW_CHAT_IDS", " -5 ,6");
  EXPECT_EQ(get_owner(), -5);
  s.env.unset("TELEGRAM_ALLOW_CHAT_IDS");
  EXPECT_EQ(get_owner(), 555);
  EXPECT_EQ(platform::files::read_file(s.tmp / "secrets" / "owner-chat-id"), "555");
}

TEST(KeychainOwner, OwnerLookupPassesItsTimeLimitOn) {
  KeychainStore s;
  s.bin.add_script("security", "exec sleep 20");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get_owner({.timeout = 0.2}), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vardeko::keychain
