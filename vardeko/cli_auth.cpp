#include "vardeko/cli_auth.hpp"

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>

#include "vardeko/access/grants.hpp"
#include "vardeko/cli.hpp"
#include "vardeko/cli_exits.hpp"
#include "vardeko/cli_tokens.hpp"
#include "vardeko/command_tree/declare.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/keychain.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::cli_auth {
namespace {

constexpr std::string_view kWhitespace = " \t\n\r\f\v";
constexpr std::string_view kAborted = "Aborted!";

// Turns the terminal's echo off while it lives, when `in` reads this
// process's terminal.
class NoEcho {
 public:
  explicit NoEcho(std::istream& in) {
    if (&in != &std::cin || ::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// The hidden prompt: the answer is never shown, and only a line break
// follows it. End of input aborts the command.
std::string prompt_hidden(std::istream& in, std::ostream& out, std::string_view prompt) {
  out << prompt << ": " << std::flush;
  std::string line;
  bool got = false;
  {
    NoEcho quiet(in);
    got = static_cast<bool>(std::getline(in, line));
  }
  out << "\n" << std::flush;
  if (!got) {
    std::cerr << kAborted << "\n" << std::flush;
    throw cli::ExitRequest(1);
  }
  return line;
}

std::string strip(const std::string& text) {
  auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

// The save mode of a profile: "replace" once it holds a vault reference.
std::string save_mode(const std::optional<profiles::Profile>& profile) {
  return profile && profile->credential ? "replace" : "add";
}

}  // namespace

void auth_set_token(std::istream& in, std::ostream& out) {
  const std::string slug(config::DEFAULT_PROFILE);
  cli::_credential_preflight(slug, save_mode(cli::_require_profile(slug)));
  const std::string token = strip(prompt_hidden(in, out, TOKEN_PROMPT));
  if (token.empty()) cli::_fail(EMPTY_TOKEN);
  profiles::Profile saved = cli::_store_profile_token(slug, token);
  const std::string bot = saved.username && !saved.username->empty() ? "@" + *saved.username : "bot";
  out << "stored token for " << bot << " in Tarnix Secrets.\n" << std::flush;
}

void auth_set_owner(long long chat_id, std::ostream& out) {
  if (chat_id <= 0) cli::_fail(NOT_PRIVATE_CHAT);
  keychain::set_owner(chat_id);
  access::ensure_owner(access::UserId{chat_id}, access::OwnerOptions{});
  out << "owner set to chat id " << chat_id << ".\n";
  cli::_warn_keychain_access();
}

void install_handlers() {
  command_tree::set_handler("auth_set_token", [](const command_tree::Args&) { auth_set_token(std::cin, std::cout); });
  command_tree::set_handler("auth_set_owner",
                            [](const command_tree::Args& args) { auth_set_owner(args.integer("chat_id"), std::cout); });
}

}  // namespace vardeko::cli_auth
