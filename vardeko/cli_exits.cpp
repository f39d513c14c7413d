#include "vardeko/cli_exits.hpp"

#include <iostream>

#include "platform/env.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/cli.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/keychain.hpp"

namespace vardeko::cli {
namespace {

[[noreturn]] void exit_with(std::string_view lead, std::string_view message, int status) {
  // What the command printed before comes first on a shared terminal.
  std::cout << std::flush;
  std::cerr << lead << bot_credentials::redact(message) << "\n" << std::flush;
  throw ExitRequest(status);
}

}  // namespace

void _fail(std::string_view message) { exit_with("error: ", message, 1); }

void _clean_exit(std::string_view message) { exit_with("vardeko: ", message, 0); }

void _warn_keychain_access() {
  const bool files = keychain::secrets_backend() == "file";
  std::cout << (files ? FILE_SECRETS_WARNING : KEYCHAIN_ACCESS_WARNING) << "\n" << std::flush;
}

std::optional<std::string> _turn_profile() {
  std::optional<std::string> value = platform::env::get("VARDEKO_TURN_PROFILE");
  if (!value) return std::nullopt;
  std::string trimmed = config::_trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace vardeko::cli
