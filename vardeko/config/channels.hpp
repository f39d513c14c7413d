#pragma once
// Channel names and their state folders, how channels are shown, the switch
// for mid-turn steering and where a bot profile's steering files lie. Names of
// channels (and of profiles outside Telegram) become parts of file paths, so
// they are held to one narrow form. Nothing here touches the file system.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/config/core.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::config {

inline constexpr std::string_view INVALID_NAMESPACE_MESSAGE = "Invalid channel or profile namespace";

// A channel or profile name that is not a valid namespace.
class NamespaceError : public ValueError {
 public:
  NamespaceError() : ValueError(std::string(INVALID_NAMESPACE_MESSAGE)) {}
};

// `value` unchanged when the whole of it is a lower-case ASCII letter followed
// by at most 31 lower-case ASCII letters, digits or hyphens; otherwise (none
// included) throws NamespaceError.
std::string validate_namespace(std::optional<std::string_view> value);

// The state folder itself for "telegram", else STATE_DIR/channels/<channel>.
std::filesystem::path channel_state_dir(std::string_view channel = "telegram");

// "Telegram", "WhatsApp", "iMessage", or "Messaging" for any other valid name.
std::string channel_display_name(std::string_view channel = "telegram");

struct ChannelSettings {
  bool STEER_ENABLED = true;
};

ChannelSettings _make_channel_settings(const LoadContext& context);
inline const ChannelSettings& channel_settings() { return loaded<ChannelSettings, _make_channel_settings>(); }
// Whether a message that arrives during the sender's running turn steers it.
inline bool STEER_ENABLED() { return channel_settings().STEER_ENABLED; }

struct SteerOptions {
  std::string_view channel = "telegram";
};

// STEER_DIR for Telegram, else the folder "steer" in the channel's folder.
std::filesystem::path steer_dir(const SteerOptions& options = {});

// The profile part of a steering file name: unchanged on Telegram, whose bot
// profiles only take namespace slugs; validated on every other channel.
std::string _steer_profile(std::string_view profile, std::string_view channel);

// "<profile>.queue": steering messages waiting for the running turn.
std::filesystem::path steer_queue_file(std::string_view profile, const SteerOptions& options = {});
// "settings-<profile>.json": the harness settings that install the hook.
std::filesystem::path steer_settings_file(std::string_view profile, const SteerOptions& options = {});
// "steer-hook-<profile>.sh": the hook that drains the queue.
std::filesystem::path steer_hook_script(std::string_view profile, const SteerOptions& options = {});

}  // namespace vardeko::config
