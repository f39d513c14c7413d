#pragma once
// Telegram transport and long-poll settings, the turn gate's size, message and
// transfer limits, the standalone working folder, outbox caps, resident agent
// processes and attachment clean-up.
#include <filesystem>
#include <string>
#include <string_view>

#include "vardeko/config/core.hpp"

namespace vardeko::config {

inline constexpr std::string_view API_BASE = "https://api.telegram.org";
inline constexpr long long MAX_MESSAGE_LEN = 4096;
inline constexpr long long DAEMON_NOFILE = 4096;
inline constexpr std::string_view STANDALONE_NODE_SLUG = "home";

struct TransportSettings {
  long long POLL_TIMEOUT, POLL_SOCKET_MARGIN, POLL_STAGGER_MS, POLL_STAGGER_CAP_MS, POLL_JITTER_MS,
      CONNECT_FAIL_LIMIT, IPV4_PIN_SECONDS, OUTAGE_SECONDS, OUTAGE_REPEAT_SECONDS, MAX_TURNS, DELETE_TIMEOUT,
      DOWNLOAD_TIMEOUT, UPLOAD_TIMEOUT, LOCAL_TRANSFER_TIMEOUT, MAX_DOWNLOAD_BYTES, MAX_PHOTO_BYTES,
      MAX_UPLOAD_BYTES, MAX_CAPTION_LEN, MAX_OUTBOX_FILES, MAX_OUTBOX_BYTES, RESIDENT_IDLE_SECONDS;
  long long HTTP_TIMEOUT;  // POLL_TIMEOUT + POLL_SOCKET_MARGIN
  bool FOLDER_LOCK, RESIDENT_ENABLED, DELETE_ATTACHMENTS_AFTER_TURN;
  std::filesystem::path WORKING_DIR;
};

TransportSettings _make_transport_settings(const LoadContext& context);
inline const TransportSettings& transport() { return loaded<TransportSettings, _make_transport_settings>(); }

// Start delay in seconds of the bot at zero-based `index` of `enabled` bots:
// a fixed step per position, spread evenly up to the cap when there are many.
double poll_stagger_seconds(long long index, long long enabled);

}  // namespace vardeko::config
