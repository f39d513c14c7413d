#pragma once
// What a bot's long-poll loop tells user discovery: its registration, its
// heartbeats around every poll, and each update it receives. Every operation
// runs inside one access registry transaction.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vardeko/bot_discovery/storage.hpp"
#include "vardeko/telegram/records.hpp"

namespace vardeko::bot_discovery {

inline constexpr std::string_view BOT_CHANGED_MESSAGE = "The bot changed. Update or restart its Telegram bridge.";
inline constexpr std::string_view REVISION_CHANGED_MESSAGE = "The saved bot revision changed. Restart its bridge.";
// The cap of candidates per session and of pending updates per bot.
inline constexpr std::size_t MAX_CANDIDATES = 20;
// Listen windows this bridge serves, in seconds.
inline constexpr std::array<long long, 6> LISTEN_CHOICES = {300, 900, 1800, 3600, 10800, 21600};

struct RegisterOptions {
  std::optional<long long> bot_id{};  // the bot the runner believes it polls
  std::optional<std::string> token{};  // the token its client polls with
};
// Checks that the runner polls the bot saved for the profile (DiscoveryError
// "unavailable" BOT_CHANGED_MESSAGE or REVISION_CHANGED_MESSAGE otherwise),
// writes a fresh runtime record under a new random generation and closes an
// open listen session as "invalidated". Answers the generation.
std::string register_ingress(std::string_view profile, const RegisterOptions& options = {});

struct HeartbeatOptions {
  std::optional<long long> offset{};
  std::string status{"healthy"};  // "healthy", "offline" or "conflict"
  bool activate = false;
};
// Refreshes the runtime record of `generation` (nothing happens for another
// generation): time, status and the highest offset; ends an open session
// that expired or belongs to another generation; with `activate` and a
// healthy status starts the listen window of a waiting session.
void heartbeat(std::string_view profile, std::string_view generation, const HeartbeatOptions& options = {});

// Remembers the latest private message of each of the last MAX_CANDIDATES
// private chats with a person in the runtime record, while the bridge of
// `generation` is healthy.
void record_pending_update(std::string_view profile, const vardeko::telegram::Update& update,
                           const std::optional<std::string>& generation = std::nullopt);

// True when the update is a private message from a person without access,
// taken as a candidate of the bot's active, activated listen window: the
// caller then withholds it from the processor. Admitted senders are recorded
// too but answer false.
bool observe_update(std::string_view profile, const vardeko::telegram::Update& update,
                    std::optional<long long> owner_id, const std::optional<std::string>& generation = std::nullopt);

}  // namespace vardeko::bot_discovery
