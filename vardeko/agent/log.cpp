#include "vardeko/agent/log.hpp"

#include <cstdio>
#include <string>

#include "vardeko/bot_credentials/bot_credentials.hpp"

namespace vardeko::agent {

void _log(std::string_view message) {
  std::string line = "[vardeko.agent] " + bot_credentials::redact(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vardeko::agent
