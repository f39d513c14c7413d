#pragma once
// The network fallback's view of the cloud Telegram Bot API endpoint.
#include <string_view>

namespace vardeko::netfallback {

// Host name of the cloud Bot API endpoint.
inline constexpr std::string_view HOST = "api.telegram.org";

}  // namespace vardeko::netfallback
