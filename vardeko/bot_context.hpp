#pragma once
// The bot's context vadavuru: a text that the desktop product's `tarnix` tool
// renders for one bot and one seat before each agent turn, with its "record"
// flag. Asking never fails the turn: any problem gives the empty text and
// false, and a one-word reason in the log.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/env.hpp"

namespace vardeko::bot_context {

// The tool's run is bounded by this many seconds, since it delays the turn.
inline constexpr double VADAVURU_TIMEOUT_S = 2;

// The name the module's log lines go under.
inline constexpr std::string_view LOGGER_NAME = "vardeko.bot_context";

struct VadavuruRequest {
  std::string profile{};                    // the bot profile's slug
  std::string channel{};                    // "telegram", ...
  std::optional<std::string> seat_ref{};    // only whether it is set matters
  std::optional<std::string> home{};        // the desktop product's home folder
  std::optional<std::string> tarnix_bin{};  // in place of the configured tool
};

// Runs `<tool> bot vadavuru --bot <key> --seat <remote|local> --json` and
// returns the reply's "text" and "record"; the empty text and false on any
// expected failure (each logged with its reason).
std::pair<std::string, bool> load_vadavuru(const VadavuruRequest& request);

// The tool's environment: this process's, without the variables that tie a
// child to a shared node session or could carry a bot token, and with
// TARNIX_HOME set to `home` when it is given and not empty.
platform::env::Environment _env(const std::optional<std::string>& home);

}  // namespace vardeko::bot_context
