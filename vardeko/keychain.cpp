#include "vardeko/keychain.hpp"

#include <sys/utsname.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "vardeko/config_core.hpp"
#include "vardeko/config_paths.hpp"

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

}  // namespace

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

fs::path _file_path(std::string_view account) { return secrets_dir() / std::string(account); }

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
  if (result.timed_out) throw SecurityTimeout("the keychain tool did not answer in time");
  return CompletedProcess{
      .returncode = result.status.returncode(),
      .stdout_text = platform::utf8::to_valid(result.out),
      .stderr_text = platform::utf8::to_valid(result.err),
  };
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
                      {.timeout = options.timeout});
  } catch (const SecurityTimeout&) {
    return std::nullopt;
  }
  if (found.returncode != 0) return std::nullopt;
  return strip_trailing_line_feeds(std::move(found.stdout_text));
}

}  // namespace vardeko::keychain
