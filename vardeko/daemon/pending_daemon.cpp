// Routines of the command module that the daemon calls; their owners define
// them beside the other command routines, and these go away then.
#include <iostream>

#include "vardeko/access/transaction.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/cli.hpp"
#include "vardeko/daemon/cli_routines.hpp"
#include "vardeko/keychain.hpp"
#include "vardeko/profiles/profiles.hpp"
#include "vardeko/telegram/client.hpp"

namespace vardeko::cli {

void _clean_exit(std::string_view message) {
  std::cout << std::flush;
  std::cerr << "vardeko: " << message << "\n" << std::flush;
  throw ExitRequest(0);
}

std::string _token_for_profile(std::string_view profile) { return keychain::get_token(profile); }

std::shared_ptr<telegram::TelegramClient> _telegram_client(std::string_view token,
                                                           const std::optional<std::string>& api_base) {
  telegram::TelegramClientOptions options;
  if (api_base && !api_base->empty()) options.api_base = *api_base;
  return std::make_shared<telegram::TelegramClient>(token, options);
}

std::shared_ptr<telegram::TelegramClient> _saved_client(std::string_view profile) {
  profiles::Profile record;
  std::string token;
  {
    access::Transaction held;
    record = profiles::get_profile(profile);
    token = _token_for_profile(profile);
  }
  if (token.empty()) throw bot_credentials::CredentialError("missing");
  auto client = _telegram_client(token, record.api_base);
  client->bind_profile(record);
  return client;
}

}  // namespace vardeko::cli
