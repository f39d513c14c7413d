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

// The account's file in the secrets folder (the account name is the file name).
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
// out of time kills the tool and raises SecurityTimeout.
CompletedProcess _security(const std::vector<std::string>& args, const SecurityOptions& options = {});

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

}  // namespace vardeko::keychain
