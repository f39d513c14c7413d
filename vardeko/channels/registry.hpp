#pragma once
// Makes, for a channel named by text, the channel's port or a complete bot
// runner. The only channel built into the bridge is "telegram"; every other
// name, "whatsapp" and "imessage" included, is refused with ChannelUnavailable
// "Channel is not installed" before the client is looked at. The runners of
// other channels are made by their own start-up code.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/channels/base.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::telegram {
class TelegramClient;
}

namespace vardeko::channels::registry {

inline constexpr std::string_view NOT_INSTALLED_MESSAGE = "Channel is not installed";

// One running bot on one channel and profile: a message processor bound to
// the channel's ingress.
class DaemonRunner {
 public:
  virtual ~DaemonRunner() = default;
  // One receive cycle with the runner's own message handler; how many
  // messages it handled.
  virtual long long run_once() = 0;
  // The ingress loop with the same handler until the runner stops.
  virtual void run_forever() = 0;
  // Retires the runner after its credential ended and waits a bounded time
  // for its worker threads; whether none of them is still alive. May be
  // called again to look once more. A runner without workers has none left.
  virtual bool retire_credentials() { return true; }
  // Whether the bot's command menu was published; none before it was tried.
  virtual std::optional<bool> commands_ready() const { return std::nullopt; }
};

// The channel's client, handed to the makers unchanged.
using Client = std::shared_ptr<vardeko::telegram::TelegramClient>;

// Further options of a bot runner; Telegram's is its start stagger.
struct DaemonOptions {
  double stagger_s = 0.0;  // seconds before the first poll
};

using PortMaker = std::function<std::unique_ptr<base::ChannelPort>(const Client& client, std::string_view profile)>;
using DaemonMaker = std::function<std::unique_ptr<DaemonRunner>(const Client& client, long long owner_id,
                                                                std::string_view profile,
                                                                const DaemonOptions& options)>;

// One built-in channel.
struct _BuiltinChannel {
  PortMaker port_maker;
  DaemonMaker daemon_maker;
};

// Channel name -> its makers, fixed once; exactly one entry, "telegram".
const std::map<std::string, _BuiltinChannel, std::less<>>& BUILTIN_CHANNELS();

// The entry of `name`, compared exactly (no trimming, no case folding);
// ChannelUnavailable NOT_INSTALLED_MESSAGE otherwise.
const _BuiltinChannel& _builtin(std::string_view name);

// The channel's port for `client` and `profile`.
std::unique_ptr<base::ChannelPort> create_channel(std::string_view name, const Client& client,
                                                  std::string_view profile = config::DEFAULT_PROFILE);

// A complete bot runner of the channel; `options` reach its maker unchanged.
std::unique_ptr<DaemonRunner> create_daemon(std::string_view name, const Client& client, long long owner_id,
                                            std::string_view profile = config::DEFAULT_PROFILE,
                                            const DaemonOptions& options = {});

// --- How the Telegram makers reach their implementation ---------------------------
// The Telegram makers reach the Telegram channel adapter and the bot runner
// only when they are called, through these two slots: the module of each
// installs its maker. A maker called while its slot is empty refuses with
// ChannelUnavailable NOT_INSTALLED_MESSAGE, as for a channel not built in.
struct TelegramMakers {
  PortMaker port{};
  DaemonMaker daemon{};
};
// Installs `makers` and answers the ones they replace.
TelegramMakers install_telegram_makers(TelegramMakers makers);

// The two Telegram makers of the "telegram" entry.
std::unique_ptr<base::ChannelPort> _telegram(const Client& client, std::string_view profile);
std::unique_ptr<DaemonRunner> _telegram_daemon(const Client& client, long long owner_id, std::string_view profile,
                                               const DaemonOptions& options);

}  // namespace vardeko::channels::registry
