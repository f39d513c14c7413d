#include "vardeko/channels/registry.hpp"

#include <mutex>
#include <utility>

namespace vardeko::channels::registry {

namespace {

std::mutex& makers_lock() {
  static std::mutex m;
  return m;
}

TelegramMakers& telegram_makers() {
  static TelegramMakers makers;
  return makers;
}

TelegramMakers installed() {
  std::lock_guard<std::mutex> held(makers_lock());
  return telegram_makers();
}

}  // namespace

TelegramMakers install_telegram_makers(TelegramMakers makers) {
  std::lock_guard<std::mutex> held(makers_lock());
  return std::exchange(telegram_makers(), std::move(makers));
}

std::unique_ptr<base::ChannelPort> _telegram(const Client& client, std::string_view profile) {
  auto makers = installed();
  if (!makers.port) throw base::ChannelUnavailable(std::string(NOT_INSTALLED_MESSAGE));
  return makers.port(client, profile);
}

std::unique_ptr<DaemonRunner> _telegram_daemon(const Client& client, long long owner_id, std::string_view profile,
                                               const DaemonOptions& options) {
  auto makers = installed();
  if (!makers.daemon) throw base::ChannelUnavailable(std::string(NOT_INSTALLED_MESSAGE));
  return makers.daemon(client, owner_id, profile, options);
}

const std::map<std::string, _BuiltinChannel, std::less<>>& BUILTIN_CHANNELS() {
  static const std::map<std::string, _BuiltinChannel, std::less<>> channels{
      {"telegram", _BuiltinChannel{&_telegram, &_telegram_daemon}},
  };
  return channels;
}

const _BuiltinChannel& _builtin(std::string_view name) {
  const auto& channels = BUILTIN_CHANNELS();
  auto it = channels.find(name);
  if (it == channels.end()) throw base::ChannelUnavailable(std::string(NOT_INSTALLED_MESSAGE));
  return it->second;
}

std::unique_ptr<base::ChannelPort> create_channel(std::string_view name, const Client& client,
                                                  std::string_view profile) {
  const auto& entry = _builtin(name);
  return entry.port_maker(client, profile);
}

std::unique_ptr<DaemonRunner> create_daemon(std::string_view name, const Client& client, long long owner_id,
                                            std::string_view profile, const DaemonOptions& options) {
  const auto& entry = _builtin(name);
  return entry.daemon_maker(client, owner_id, profile, options);
}

}  // namespace vardeko::channels::registry
