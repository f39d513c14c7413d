// Voice set-up and self-update belong to modules this build does not carry;
// the service commands reach them here, and each fails loudly.
#include <iostream>
#include <stdexcept>

#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/cli.hpp"
#include "vardeko/cli_service.hpp"
#include "vardeko/selfupdate.hpp"
#include "vardeko/voice/setup.hpp"

namespace vardeko::voice_setup {

void off() { throw std::logic_error("voice_setup::off is not in place"); }
SetupResult setup(const SetupOptions&) { throw std::logic_error("voice_setup::setup is not in place"); }
std::string public_failure(std::string_view) { throw std::logic_error("voice_setup::public_failure is not in place"); }

}  // namespace vardeko::voice_setup

namespace vardeko::selfupdate {

SelfUpdateResult run(const RunOptions&) { throw std::logic_error("selfupdate::run is not in place"); }

}  // namespace vardeko::selfupdate
