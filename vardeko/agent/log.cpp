#include "vardeko/agent/log.hpp"

#include <cstdio>
#include <string>

#include "vardeko/agent/stream_redact.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"

namespace vardeko::agent {

void _log(std::string_view message) {
  // Log lines carry outside text (errors of the chat, of files, of the
  // child): every secret rule applies, not only the bot-token mask. A log
  // line is a side channel: a failed masking or write never ends the turn.
  try {
    std::string line = "[vardeko.agent] " + _redact_secrets(bot_credentials::redact(message)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
  }
}

}  // namespace vardeko::agent
