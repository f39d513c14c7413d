#pragma once
// Bot credentials as the bridge's own processes see them. Bot tokens live in
// the desktop product's vault, never in an environment that children inherit.
#include <string_view>

#include "platform/env.hpp"

namespace vardeko::bot_credentials {

// True for a variable that may carry a bot token: its name, upper-cased,
// begins with "VARDEKO_BOT_TOKEN" or "TELEGRAM_BOT_TOKEN".
bool _is_bot_token_variable(std::string_view name);

// A copy of `env` without the bot-token variables; the source is unchanged.
platform::env::Environment sanitize_environment(const platform::env::Environment& env);
// The same for this process's environment as it is now.
platform::env::Environment sanitize_environment();

}  // namespace vardeko::bot_credentials
