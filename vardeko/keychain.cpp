#include "vardeko/keychain.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <map>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "vardeko/credential_lifecycle/readable.hpp"
#include "vardeko/credential_lifecycle/removal.hpp"
#include "vardeko/credential_lifecycle/staging.hpp"
#include "vardeko/profiles/profiles.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::keychain {
namespace fs = std::filesystem;

namespace {

bool running_on_macos() {
  utsname info{};
  return ::uname(&info) == 0 && std::string_view(info.sysname) == "Darwin";
}

std::string strip_trailing_line_feeds(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool is_blank(std::string_view text) { return config::_trim(text).empty(); }

constexpr std::string_view BAD_ACCOUNT_NAME = "invalid secret account name for the file store";
constexpr std::string_view TOOL_TIMED_OUT = "the keychain tool did not answer in time";
constexpr std::string_view UNSENDABLE_VALUE =
    "the value holds a line break or NUL character, which the keychain tool cannot take";
constexpr std::string_view UNLOCK_PROMPT =
    "The login Keychain needs an interactive unlock to store this secret (headless/SSH session). "
    "Enter your macOS login password:";
constexpr std::string_view UNLOCK_REFUSED_HEAD =
    "the login Keychain refused the write (headless/SSH session). Unlock it once, then retry:";
constexpr std::string_view UNLOCK_REFUSED_TAIL = "or run this command from a GUI Terminal on the Mac.";
// Copies of the value in the tool's error text are masked; shorter values
// (an owner id of a few digits) would mask ordinary numbers of the message.
constexpr std::size_t MIN_MASKED_VALUE = 4;
constexpr std::string_view MASK = "[redacted]";

// Negative: no test limit in force.
std::atomic<double> test_limit{-1};

double tool_limit(double seconds) {
  double forced = test_limit.load();
  return forced >= 0 ? forced : seconds;
}

struct KeychainPaths {
  fs::path LOGIN_KEYCHAIN;
};

KeychainPaths _make_keychain_paths(const config::LoadContext& context) {
  return {context.home / "Library" / "Keychains" / "login.keychain-db"};
}

}  // namespace

ScopedKeychainToolLimit::ScopedKeychainToolLimit(double seconds) : previous_(test_limit.exchange(seconds)) {}
ScopedKeychainToolLimit::~ScopedKeychainToolLimit() { test_limit.store(previous_); }

std::string secrets_backend() {
  std::string value = config::_lower(config::_trim(platform::env::get("VARDEKO_SECRETS_BACKEND").value_or("")));
  if (value == "keychain" || value == "file") return value;
  return running_on_macos() ? "keychain" : "file";
}

fs::path secrets_dir() {
  std::string value = config::_trim(platform::env::get("VARDEKO_SECRETS_DIR").value_or(""));
  if (!value.empty()) return fs::path(value);
  return config::STATE_DIR() / "secrets";
}

const std::vector<std::string>& _env_names(std::string_view account) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table{
      {std::string(config::OWNER_CHAT_ID_ACCOUNT), {"VARDEKO_OWNER_CHAT_ID", "TELEGRAM_ALLOW_CHAT_IDS"}},
      {std::string(config::OPENROUTER_KEY_ACCOUNT), {"VARDEKO_OPENROUTER_API_KEY", "OPENROUTER_API_KEY"}},
      {std::string(config::SARVIK_KEY_ACCOUNT), {"SARVIK_API_KEY"}},
  };
  static const std::vector<std::string> none;
  auto it = table.find(account);
  return it == table.end() ? none : it->second;
}

std::optional<std::string> _env_get(std::string_view account) {
  for (const std::string& name : _env_names(account)) {
    auto value = platform::env::get(name);
    if (!value || is_blank(*value)) continue;
    if (account == config::OWNER_CHAT_ID_ACCOUNT) {
      // The owner variables may hold a list of chat ids; the first one is the
      // owner, and a variable that is set decides even when that entry is empty.
      std::string first = config::_trim(std::string_view(*value).substr(0, value->find(',')));
      if (first.empty()) return std::nullopt;
      return first;
    }
    return strip_trailing_line_feeds(std::move(*value));
  }
  return std::nullopt;
}

fs::path _file_path(std::string_view account) {
  // The account name becomes a file name as it stands; a name that could
  // climb out of the secrets folder, or name the folder itself, is refused.
  bool usable = !account.empty() && account != "." && account != ".." &&
                account.find('/') == std::string_view::npos && account.find('\0') == std::string_view::npos;
  if (!usable) throw KeychainError(std::string(BAD_ACCOUNT_NAME));
  return secrets_dir() / std::string(account);
}

std::optional<std::string> _file_get(std::string_view account) {
  fs::path path = _file_path(account);
  std::optional<std::string> data;
  try {
    data = platform::files::read_file_if_exists(path);
  } catch (const platform::files::FileError& error) {
    std::throw_with_nested(KeychainError("failed reading '" + std::string(account) +
                                         "' from file store: " + std::strerror(error.error_number())));
  }
  if (!data) return std::nullopt;
  if (auto bad = platform::utf8::first_invalid(*data)) {
    throw SecretEncodingError("secret file " + path.string() + " is not valid UTF-8 (byte " +
                              std::to_string(*bad) + ")");
  }
  return strip_trailing_line_feeds(std::move(*data));
}

namespace {

[[noreturn]] void throw_file_error(std::string_view verb, std::string_view account, std::string_view where,
                                   int error_number) {
  std::throw_with_nested(KeychainError("failed " + std::string(verb) + " '" + std::string(account) + "' " +
                                       std::string(where) + " file store: " + std::strerror(error_number)));
}

// Creates the secrets folder (missing parents with default permissions) and
// makes it owner-only, also when it already existed with wider permissions.
void make_private_folder(const fs::path& folder) {
  if (!folder.parent_path().empty()) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) throw platform::files::FileError("cannot create " + folder.parent_path().string(), ec.value());
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    int error_number = errno;
    struct stat st {};
    if (error_number == EEXIST && ::stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) error_number = ENOTDIR;
    if (error_number != EEXIST) throw platform::files::FileError("cannot create " + folder.string(), error_number);
  }
  if (::chmod(folder.c_str(), 0700) != 0) {
    int error_number = errno;
    throw platform::files::FileError("cannot chmod " + folder.string(), error_number);
  }
}

}  // namespace

void _file_set(std::string_view account, std::string_view value) {
  fs::path path = _file_path(account);
  try {
    make_private_folder(path.parent_path());
    // A temporary name of its own for every write: two writers of one account
    // never share (and tear) a temporary file, and a failed write removes its
    // own and leaves the stored file as it was.
    platform::files::atomic_write(path, value,
                                  {.mode = 0600, .temp_prefix = path.filename().string() + ".tmp.",
                                   .create_parents = false});
    if (::chmod(path.c_str(), 0600) != 0) {
      int error_number = errno;
      throw platform::files::FileError("cannot chmod " + path.string(), error_number);
    }
  } catch (const platform::files::FileError& error) {
    throw_file_error("writing", account, "to", error.error_number());
  }
}

bool _file_delete(std::string_view account) {
  fs::path path = _file_path(account);
  try {
    if (::unlink(path.c_str()) == 0) return true;
    int error_number = errno;
    if (error_number == ENOENT) return false;
    throw platform::files::FileError("cannot remove " + path.string(), error_number);
  } catch (const platform::files::FileError& error) {
    throw_file_error("deleting", account, "from", error.error_number());
  }
}

namespace {

platform::process::milliseconds to_limit(double seconds) {
  double ms = std::max(0.0, seconds * 1000.0);
  return platform::process::milliseconds(static_cast<long long>(std::ceil(ms)));
}

CompletedProcess completed(const platform::process::RunResult& result) {
  return CompletedProcess{
      .returncode = result.status.returncode(),
      .stdout_text = platform::utf8::to_valid(result.out),
      .stderr_text = platform::utf8::to_valid(result.err),
  };
}

// The tool's error text without its password prompts.
std::string without_prompts(std::string_view text) {
  std::string kept;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, next - start);
    if (config::_lower(line).rfind("password data", 0) != 0) kept.append(line);
    start = next;
  }
  return kept;
}

}  // namespace

CompletedProcess _security(const std::vector<std::string>& args, const SecurityOptions& options) {
  platform::process::RunOptions run;
  run.argv.push_back("security");
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  if (options.timeout) {
    double ms = std::max(0.0, *options.timeout * 1000.0);
    run.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(ms)));
    run.grace = std::chrono::milliseconds(0);  // a lookup that hangs is killed outright
  }
  platform::process::RunResult result = platform::process::run(run);
  if (result.timed_out) throw SecurityTimeout(std::string(TOOL_TIMED_OUT));
  return completed(result);
}

const fs::path& LOGIN_KEYCHAIN() { return config::loaded<KeychainPaths, _make_keychain_paths>().LOGIN_KEYCHAIN; }

CompletedProcess _add(std::string_view account, std::string_view value) {
  // The tool reads one line per prompt: a line break or NUL would cut the
  // value short, or be taken as the confirmation.
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    throw KeychainError("failed writing '" + std::string(account) + "' to Keychain: " + std::string(UNSENDABLE_VALUE));
  }
  std::string input;
  input.reserve(2 * value.size() + 2);
  input.append(value).append("\n").append(value).append("\n");
  // "-U" updates an item that is already there, so replacing a secret never
  // has a moment without it; "-w" last, without a value, makes the tool read
  // the value from standard input instead of the argument list.
  platform::process::RunOptions run{
      .argv = {"security", "add-generic-password", "-a", std::string(account), "-s",
               std::string(config::KEYCHAIN_SERVICE), "-A", "-U", "-w"},
      .input = std::move(input),
      .timeout = to_limit(tool_limit(KEYCHAIN_TOOL_TIMEOUT_S)),
      .grace = platform::process::milliseconds(0),
  };
  platform::process::RunResult result = platform::process::run(run);
  if (result.timed_out) throw SecurityTimeout(std::string(TOOL_TIMED_OUT));
  CompletedProcess done = completed(result);
  done.stderr_text = without_prompts(done.stderr_text);
  return done;
}

bool _unlock_login_keychain() {
  std::cerr << "\n" << UNLOCK_PROMPT << "\n" << std::flush;
  // Only a terminal has a person behind it; a daemon's input gets /dev/null
  // and the tool gives up at once instead of waiting on nobody.
  bool terminal = ::isatty(STDIN_FILENO) == 1;
  platform::process::Child child = platform::process::spawn({
      .argv = {"security", "unlock-keychain", LOGIN_KEYCHAIN().string()},
      .stdin_mode = terminal ? platform::process::Stdio::inherit : platform::process::Stdio::null,
      .stdout_mode = platform::process::Stdio::inherit,
      .stderr_mode = platform::process::Stdio::inherit,
  });
  std::optional<platform::process::ExitStatus> status = child.wait_for(to_limit(tool_limit(UNLOCK_TIMEOUT_S)));
  if (!status) {
    child.stop(platform::process::milliseconds(0));
    return false;
  }
  return status->success();
}

void _reject_bot_account(std::string_view account) {
  const std::string_view base = config::BOT_TOKEN_ACCOUNT;
  bool bot_account = account == base ||
                     (account.size() > base.size() && account.substr(0, base.size()) == base &&
                      account[base.size()] == ':');
  if (bot_account) throw KeychainError(std::string(BOT_TOKEN_REFUSAL));
}

std::optional<std::string> get_secret(std::string_view account, const GetSecretOptions& options) {
  _reject_bot_account(account);
  if (auto value = _env_get(account)) return value;
  if (secrets_backend() == "file") return _file_get(account);
  CompletedProcess found;
  try {
    found = _security({"find-generic-password", "-a", std::string(account), "-s",
                       std::string(config::KEYCHAIN_SERVICE), "-w"},
                      {.timeout = options.timeout.value_or(tool_limit(KEYCHAIN_TOOL_TIMEOUT_S))});
  } catch (const SecurityTimeout&) {
    return std::nullopt;
  }
  if (found.returncode != 0) return std::nullopt;
  return strip_trailing_line_feeds(std::move(found.stdout_text));
}

namespace {

bool needs_unlock(std::string_view error_text) {
  return config::_lower(error_text).find(NEEDS_UNLOCK) != std::string::npos;
}

// The tool's error text as shown to the user, with any copy of the value
// masked: the message reaches logs and terminals.
std::string masked_detail(std::string text, std::string_view value) {
  text = config::_trim(text);
  if (value.size() < MIN_MASKED_VALUE) return text;
  for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, at)) {
    text.replace(at, value.size(), MASK);
    at += MASK.size();
  }
  return text;
}

}  // namespace

void set_secret(std::string_view account, std::string_view value) {
  _reject_bot_account(account);
  if (secrets_backend() == "file") {
    _file_set(account, value);
    return;
  }
  const std::string failed = "failed writing '" + std::string(account) + "' to Keychain: ";
  CompletedProcess added;
  try {
    added = _add(account, value);
    if (added.returncode != 0 && needs_unlock(added.stderr_text) && _unlock_login_keychain()) {
      added = _add(account, value);
    }
  } catch (const SecurityTimeout&) {
    throw KeychainError(failed + std::string(TOOL_TIMED_OUT));
  }
  if (added.returncode == 0) return;
  std::string detail = masked_detail(added.stderr_text, value);
  if (needs_unlock(detail)) {
    throw KeychainError(std::string(UNLOCK_REFUSED_HEAD) + "\n  security unlock-keychain " +
                        LOGIN_KEYCHAIN().string() + "\n" + std::string(UNLOCK_REFUSED_TAIL));
  }
  throw KeychainError(failed + detail);
}

bool delete_secret(std::string_view account) {
  _reject_bot_account(account);
  if (secrets_backend() == "file") return _file_delete(account);
  try {
    return _security({"delete-generic-password", "-a", std::string(account), "-s",
                      std::string(config::KEYCHAIN_SERVICE)},
                     {.timeout = tool_limit(KEYCHAIN_TOOL_TIMEOUT_S)})
               .returncode == 0;
  } catch (const SecurityTimeout&) {
    return false;
  }
}

std::string token_account(std::string_view profile) {
  if (profile == config::DEFAULT_PROFILE) return std::string(config::BOT_TOKEN_ACCOUNT);
  return std::string(config::BOT_TOKEN_ACCOUNT) + ":" + std::string(profile);
}

namespace {

// A whole base-10 number: blanks around it and one sign allowed, nothing
// else (no underscores, no fractions). None when it does not fit either.
std::optional<long long> parse_chat_id(std::string_view raw) {
  std::string text = config::_trim(raw);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  unsigned long long magnitude = 0;
  const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) return magnitude == limit ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
  return static_cast<long long>(magnitude);
}

}  // namespace

std::optional<long long> get_owner(const GetOwnerOptions& options) {
  std::optional<std::string> text = get_secret(config::OWNER_CHAT_ID_ACCOUNT, {.timeout = options.timeout});
  if (!text) return std::nullopt;
  return parse_chat_id(*text);
}

void set_owner(long long chat_id) { set_secret(config::OWNER_CHAT_ID_ACCOUNT, std::to_string(chat_id)); }

std::string get_token(std::string_view profile, const GetTokenOptions& options) {
  return credential_lifecycle::resolve_token(profile, {.timeout = options.timeout});
}

namespace {

// A fresh operation id per change: a caller's retry is a new operation.
std::string new_operation_id() {
  std::string hex = platform::crypto::uuid4_hex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace

void set_token(std::string_view value, std::string_view profile) {
  std::string mode = "add";
  for (const auto& [slug, record] : profiles::read_registry()) {
    if (slug == profile && record.credential) mode = "replace";
  }
  credential_lifecycle::save_token(profile, value, new_operation_id(), {.mode = mode});
}

bool delete_token(std::string_view profile) {
  auto result = credential_lifecycle::remove(profile, new_operation_id(), {.delete_token = true});
  if (auto pending = result.find("pending_cleanup");
      pending != result.end() && !pending->is_null() && !pending->empty()) {
    return false;
  }
  auto state = result.find("activation_state");
  return state != result.end() && *state == "stopped";
}

}  // namespace vardeko::keychain
