#pragma once
// The bridge's own secret store: small secrets (API keys, the owner's chat id)
// kept under fixed account names, either as items of the user's macOS keychain
// (reached through the `security` tool) or as private files in a secrets
// folder. Environment variables can override a stored value per account.
// Bot tokens never live here: every accessor refuses their accounts.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vardeko/config/paths.hpp"

namespace vardeko::keychain {

// The store's error: a message only. When it stands for a system error, that
// error is nested inside it (std::throw_with_nested).
class KeychainError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A stored secret file whose bytes are not UTF-8. Deliberately not a
// KeychainError: it is damaged data, not a failure of the store.
class SecretEncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A run of the `security` tool that outlasted its time limit (the tool was
// killed).
class SecurityTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view BOT_TOKEN_REFUSAL =
    "Bot tokens require the managed profile credential API. Use vardeko credentials.";

// --- backend choice and file layout (read from the environment on every call)

// "keychain" or "file": VARDEKO_SECRETS_BACKEND when it names one, else the
// platform's own ("keychain" on macOS, "file" elsewhere).
std::string secrets_backend();

// VARDEKO_SECRETS_DIR (trimmed, taken literally) or "secrets" in the state folder.
std::filesystem::path secrets_dir();

// Environment variables that override the stored value of `account`, in the
// order they are tried.
const std::vector<std::string>& _env_names(std::string_view account);

// The first override that is set and not blank, or none.
std::optional<std::string> _env_get(std::string_view account);

// The account's file in the secrets folder (the account name is the file
// name). A name that could not stay a single file inside that folder (empty,
// "." or "..", or holding "/" or a NUL) raises KeychainError.
std::filesystem::path _file_path(std::string_view account);

// The stored text without trailing line feeds; none when there is no file.
// Other system errors -> KeychainError; bytes that are not UTF-8 ->
// SecretEncodingError.
std::optional<std::string> _file_get(std::string_view account);

// --- the `security` tool

struct CompletedProcess {
  int returncode = 0;
  std::string stdout_text{};  // decoded as UTF-8, bad bytes replaced
  std::string stderr_text{};
};

struct SecurityOptions {
  std::optional<double> timeout{};  // seconds; none = no limit
};

// Runs `security` (found on PATH) with `args`. A non-zero exit is returned,
// not raised; a launch failure raises platform::process::SpawnError; running
// out of time kills the tool and raises SecurityTimeout. The tool's standard
// input is /dev/null, so it can never sit waiting for someone to type.
CompletedProcess _security(const std::vector<std::string>& args, const SecurityOptions& options = {});

// Lower-case marker in the tool's error text: the login keychain is locked and
// this process cannot show the unlock dialog.
inline constexpr std::string_view NEEDS_UNLOCK = "interaction is not allowed";

// The user's login keychain file: <home>/Library/Keychains/login.keychain-db,
// fixed when the configuration is loaded.
const std::filesystem::path& LOGIN_KEYCHAIN();

// Limits on the tool. A keychain request can stop and wait for someone to
// answer a dialog, so every request the accessors make is bounded; a lookup
// without a limit of its own gets KEYCHAIN_TOOL_TIMEOUT_S.
inline constexpr double KEYCHAIN_TOOL_TIMEOUT_S = 30;
inline constexpr double UNLOCK_TIMEOUT_S = 120;

// Tests: the accessors' bounded requests and the unlock use `seconds` as
// their limit instead of the two above, until the object ends.
class ScopedKeychainToolLimit {
 public:
  explicit ScopedKeychainToolLimit(double seconds);
  ~ScopedKeychainToolLimit();
  ScopedKeychainToolLimit(const ScopedKeychainToolLimit&) = delete;
  ScopedKeychainToolLimit& operator=(const ScopedKeychainToolLimit&) = delete;

 private:
  double previous_;
};

// Adds or updates (`-U`) the generic-password item of `account` in the default
// keychain, readable by the user's applications without a prompt (`-A`). The
// value is handed over on standard input, twice (entry and confirmation), and
// never appears among any program's arguments; the tool's "password data"
// prompts are dropped from the error text. A value holding a line break or a
// NUL cannot be handed over that way and raises KeychainError. Running out of
// time raises SecurityTimeout; a launch failure raises SpawnError.
CompletedProcess _add(std::string_view account, std::string_view value);

// Asks the `security` tool to unlock the login keychain at the terminal: the
// person types the password to the tool itself, never through the bridge. The
// tool gets this process's terminal only when standard input is one (else
// /dev/null, and it fails at once), and at most UNLOCK_TIMEOUT_S. True when
// the keychain was unlocked.
bool _unlock_login_keychain();

// --- file backend

// Writes `value` (as given, no line feed added) to the account's file: the
// folder is made owner-only (0700), the file is written under a temporary
// name of its own and renamed into place, then made owner read/write (0600).
// A failure leaves any earlier file whole. System errors -> KeychainError.
void _file_set(std::string_view account, std::string_view value);

// Removes the account's file: true when one was removed, false when there was
// none. Other system errors -> KeychainError.
bool _file_delete(std::string_view account);

// --- accessors

// Raises KeychainError for the bot-token accounts ("bot-token" and
// "bot-token:<slug>"); compared exactly.
void _reject_bot_account(std::string_view account);

struct GetSecretOptions {
  std::optional<double> timeout{};  // seconds for the keychain tool; none = no limit
};

// The secret stored under `account`, or none: the override first, then the
// backend in force. A keychain lookup that fails or times out gives none.
std::optional<std::string> get_secret(std::string_view account, const GetSecretOptions& options = {});

// Stores `value` under `account` in the backend in force (overrides are not
// consulted). In the keychain the item is updated in place, so a refused write
// leaves the earlier secret stored. Failures -> KeychainError; the message
// never carries the value.
void set_secret(std::string_view account, std::string_view value);

// Removes the stored secret: true when something was deleted. A keychain that
// refuses or does not answer in time gives false.
bool delete_secret(std::string_view account);

// The secret-store account of a profile's bot token: "bot-token" for the
// default profile, else "bot-token:<profile>". The slug is not checked here.
std::string token_account(std::string_view profile = config::DEFAULT_PROFILE);

struct GetOwnerOptions {
  std::optional<double> timeout{};  // as for get_secret
};

// The owner's chat id, or none when none is stored (or overridden) or the
// stored text is not a whole decimal number.
std::optional<long long> get_owner(const GetOwnerOptions& options = {});

// Stores the owner's chat id as decimal text.
void set_owner(long long chat_id);

// --- bot tokens

// Bot tokens live in the desktop product's vault, reached through the
// credential lifecycle; these accessors never touch the store above.

struct GetTokenOptions {
  std::optional<double> timeout{};  // seconds for the whole read; none = no limit of its own
};

// The profile's bot token from the vault. Every failure of the lifecycle and
// the registry passes through unchanged (CredentialError, ProfileError, the
// access transaction's time-out).
std::string get_token(std::string_view profile = config::DEFAULT_PROFILE, const GetTokenOptions& options = {});

// Saves the token to the profile as one new credential operation: "replace"
// when the profile already holds a vault reference, else "add". Failures of
// the registry and the lifecycle pass through unchanged.
void set_token(std::string_view value, std::string_view profile = config::DEFAULT_PROFILE);

// Removes the profile and deletes its token revisions from the vault as one
// new credential operation. True once the removal is finished; false while
// vault clean-up is pending or a running daemon has still to stop the bot
// (the operation stays journaled).
bool delete_token(std::string_view profile = config::DEFAULT_PROFILE);

}  // namespace vardeko::keychain
