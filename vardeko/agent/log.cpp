#include "vardeko/agent/log.hpp"

#include <cstdio>
#include <string>

#include "vardeko/agent/stream_redact.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"

namespace vardeko::agent {

void _log(std::string_view message) {
  // A log line is a side channel: a failed masking or write never ends the
  // turn that logs it.
  try {
    std::string line = "[vardeko.agent] " + _redact_secrets(bot_credentials::redact(message)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
  }
}

}  // namespace vardeko::agent
