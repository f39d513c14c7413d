#pragma once
// Bot credentials: the coded error of everything that touches a bot token,
// the vault references under which tokens are stored in Tarnix Secrets, the
// masking that keeps tokens out of text and out of children's environments,
// and the client of the vault itself (one run of the `tarnix` tool per
// request, the tool found only in the user's own runtime folder).
//
// Nothing here logs; callers report the errors. No error text ever carries a
// token: every CredentialError says only the fixed sentence of its code.
#include <array>
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "platform/env.hpp"

namespace vardeko::bot_credentials {

// --- errors ----------------------------------------------------------------

// The credential error codes and their sentences, in their fixed order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> ERROR_MESSAGES{{
    {"locked", "Tarnix Secrets is locked. Run tarnix secrets unlock in a local terminal."},
    {"uninitialized", "Tarnix Secrets is not initialized. Run tarnix secrets init in a local terminal."},
    {"missing", "The saved bot token is missing. Repair this profile's credential."},
    {"conflict", "The bot credential already exists. Resume the recorded operation."},
    {"permission_denied", "Tarnix Secrets denied access for this operating system user."},
    {"unavailable", "Tarnix Secrets is unavailable. Install or start the native Tarnix runtime."},
    {"incompatible_runtime", "Update the installed Tarnix runtime and running agent for bot credentials."},
    {"invalid_request", "The bot credential reference or request is invalid."},
    {"unsupported_provider", "Native Tarnix Secrets bot credentials require macOS or Linux."},
}};

// The coded error of bot credentials. Its code is always a key of
// ERROR_MESSAGES (anything else becomes "unavailable") and its text is always
// that code's sentence, whatever message the thrower passes: codes that come
// from outside (the vault's error replies) are passed in unchecked and rely
// on this.
class CredentialError : public std::runtime_error {
 public:
  explicit CredentialError(std::string_view code, std::string_view message = {});
  // A code as a JSON value from outside: only a text can name a code.
  static CredentialError from_json(const nlohmann::ordered_json& code);

  // One of the table's codes; refers to the table, so it never dangles.
  std::string_view code() const noexcept { return code_; }

 private:
  std::string_view code_;
};

// The table's sentence for `code`, or none when it is not a key.
std::optional<std::string_view> error_message(std::string_view code);

// --- credential ids and vault references ------------------------------------

inline constexpr std::string_view PROVIDER = "tarnix-secrets";
inline constexpr std::string_view REFERENCE_PREFIX = "credentials/vardeko/bot-token%3A";

// Exactly 32 lowercase hexadecimal digits and nothing else.
bool _is_credential_id(std::string_view text);

// A new credential id: a random version-4 UUID as 32 lowercase hex digits.
std::string new_credential_id();

// A new vault reference {"provider": PROVIDER, "name": ...} for the id; a
// fresh random tail makes every reference of one id different.
// CredentialError "invalid_request" for an id of the wrong form.
nlohmann::ordered_json new_reference(std::string_view credential_id);

// The name of `reference` when it is a well-formed vault reference of
// `credential_id` (an object with exactly "provider" and "name"); else
// CredentialError "invalid_request", without saying which test failed.
std::string validate_reference(std::string_view credential_id, const nlohmann::ordered_json& reference);

// --- masking ------------------------------------------------------------------

inline constexpr std::string_view REDACTED_TOKEN = "<redacted-token>";

// `value` with the token segment of every Bot API method or file address
// ("/bot<token>", "/file/bot<token>", any letter case) and then every
// free-standing bot token ("<digits>:<secret>") replaced by
// "<redacted-token>". Masking twice gives what masking once gives; a text is
// free of tokens when masking leaves it unchanged. Never fails.
std::string redact(std::string_view value);
// The error's message, masked.
std::string redact(const std::exception& error);

// True for a variable that may carry a bot token: its name, upper-cased,
// begins with "VARDEKO_BOT_TOKEN" or "TELEGRAM_BOT_TOKEN".
bool _is_bot_token_variable(std::string_view name);

// A copy of `env` without the bot-token variables; the source is unchanged.
platform::env::Environment sanitize_environment(const platform::env::Environment& env);
// The same for this process's environment as it is now.
platform::env::Environment sanitize_environment();

// --- the vault tool and one exchange with it ----------------------------------

// Version of the vault request protocol, sent in every request and required
// in every reply.
inline constexpr int PROTOCOL_VERSION = 1;
// Largest encoded request, and the most accepted on each output stream.
inline constexpr std::size_t MAX_OUTPUT = 65536;
// No exchange gets more time than this, in seconds.
inline constexpr double _TIMEOUT_CEILING = 15.0;
// Largest piece written to or read from the tool in one step.
inline constexpr std::size_t _PIECE_SIZE = 4096;

// The runtime folder and launcher, relative to the home folder.
inline constexpr std::string_view RUNTIME_FOLDER = ".tarnix-runtime";
inline constexpr std::string_view DEFAULT_LAUNCHER = ".local/bin/tarnix";

// The absolute, fully resolved path of the vetted `tarnix` tool in the
// user's runtime folder. Looked up afresh on every call. CredentialError
// "permission_denied" while TARNIX_SECRETS_DIR is set, "unavailable" for
// every failed check or system error on the way.
std::filesystem::path installed_tarnix();

// A caller's time budget, cut to the ceiling: above 0 and at most 15.0.
// CredentialError "invalid_request" for 0 or less and for non-finite values.
double _timeout_seconds(double timeout);
// The same for a value from outside: booleans and anything but a number are
// refused with "invalid_request".
double _timeout_seconds(const nlohmann::ordered_json& timeout);
// A boolean is never a time budget.
template <typename B>
  requires std::same_as<B, bool>
double _timeout_seconds(B) = delete;

// One request/reply exchange with `tarnix secrets _rpc`: the payload is sent
// as compact ASCII JSON, the reply envelope is checked, and its "result"
// object is returned. The tool runs in a process group of its own, which is
// killed when the exchange ends, whatever the outcome. Every failure is a
// CredentialError.
nlohmann::ordered_json _transport(const nlohmann::ordered_json& payload, double timeout);

// --- the vault provider ---------------------------------------------------------

// Operations an unlocked vault must offer, and the one it may offer besides.
inline constexpr std::array<std::string_view, 4> CAPABILITIES{"create", "discard", "lookup", "status"};
inline constexpr std::array<std::string_view, 1> OPTIONAL_CAPABILITIES{"backup"};
// Largest secret value, in bytes of its UTF-8 form.
inline constexpr std::size_t MAX_VALUE = 16384;
inline constexpr double DEFAULT_TIMEOUT = 15.0;

struct StatusOptions {
  double timeout = DEFAULT_TIMEOUT;  // seconds
};

struct ValueOptions {
  double timeout = DEFAULT_TIMEOUT;  // seconds, for both exchanges together
  // The vault context the caller recorded with the credential; a vault that
  // reports another one is refused with "permission_denied".
  std::optional<std::string> expected_context{};
};

struct BackupOptions {
  double timeout = DEFAULT_TIMEOUT;
};

// The bridge's client of the bot tokens in Tarnix Secrets. Every operation
// but `status` asks the vault's status first, in a run of its own, and goes
// on only for an unlocked vault that still serves the expected context; both
// runs share one time budget. Holds no secret and no state beyond the
// expected context it was made with, so one provider may serve many threads.
class TarnixSecretsProvider {
 public:
  explicit TarnixSecretsProvider(std::optional<std::string> expected_context = std::nullopt)
      : expected_context_(std::move(expected_context)) {}

  const std::optional<std::string>& expected_context() const { return expected_context_; }

  // {"provider", "protocol_version", "state", "context", "capabilities"}.
  nlohmann::ordered_json status(const StatusOptions& options = {}) const;
  // The stored secret; "missing" when the vault has none under the name.
  std::string lookup(std::string_view credential_id, const nlohmann::ordered_json& reference,
                     const ValueOptions& options = {}) const;
  void create(std::string_view credential_id, const nlohmann::ordered_json& reference, std::string_view value,
              const ValueOptions& options = {}) const;
  // The vault's "removed" flag.
  bool discard(std::string_view credential_id, const nlohmann::ordered_json& reference,
               const ValueOptions& options = {}) const;
  // {"encrypted": true, "backup_id": <canonical UUID>}. The expected context
  // is always compared: none never matches.
  nlohmann::ordered_json backup(std::string_view operation_id, const nlohmann::ordered_json& metadata,
                                const std::optional<std::string>& expected_context,
                                const BackupOptions& options = {}) const;

  // The exchange that lookup, create and discard share: the result object.
  nlohmann::ordered_json _value(std::string_view op, std::string_view credential_id,
                                const nlohmann::ordered_json& reference,
                                const std::optional<std::string>& value = std::nullopt,
                                const ValueOptions& options = {}) const;

 private:
  std::optional<std::string> expected_context_;
};

// The provider without an expected context that the module-level operations use.
const TarnixSecretsProvider& _default();

nlohmann::ordered_json status(const StatusOptions& options = {});
std::string lookup(std::string_view credential_id, const nlohmann::ordered_json& reference,
                   const ValueOptions& options = {});
void create(std::string_view credential_id, const nlohmann::ordered_json& reference, std::string_view value,
            const ValueOptions& options = {});
bool discard(std::string_view credential_id, const nlohmann::ordered_json& reference,
             const ValueOptions& options = {});

// Canonical UUID text (36 characters, lower case, 8-4-4-4-12) of a UUID
// written as 32 hex digits in either case, with or without its four hyphens
// in their places; none for anything else.
std::optional<std::string> _canonical_uuid(std::string_view text);

}  // namespace vardeko::bot_credentials
