#pragma once
// The iMessage channel's switch: its settings file "settings.json" in the
// channel's folder of the state folder.
#include <filesystem>

namespace vardeko::channels::imessage_allow {

// STATE_DIR/channels/imessage/settings.json.
std::filesystem::path settings_path();

// True only when the settings file holds a JSON object whose "enabled" is
// exactly true; a missing, unreadable or malformed file gives false. Read on
// every call; never raises.
bool is_enabled();

}  // namespace vardeko::channels::imessage_allow
