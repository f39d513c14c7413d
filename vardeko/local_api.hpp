#pragma once
// Local Telegram Bot API servers: a bot profile talks either to the cloud Bot
// API or to a server on this machine's loopback interface, told apart by the
// profile's API base.
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/config/transport.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::local_api {

// Invalid use of a local Bot API server; the message is meant for the user.
class LocalApiError : public ValueError {
 public:
  using ValueError::ValueError;
};

inline constexpr std::string_view NOT_TEXT_MESSAGE = "local API base must be a loopback http URL";
inline constexpr std::string_view LOOPBACK_FORM_MESSAGE =
    "local API base must be http://127.0.0.1:<port> or http://localhost:<port>";
inline constexpr std::string_view PORT_RANGE_MESSAGE = "local API port must be from 1 to 65535";

// The cloud Bot API base; the same one the Telegram client uses.
inline constexpr std::string_view CLOUD_BASE = config::API_BASE;

// The canonical base of a bot profile: none for no base, a blank one or the
// cloud base (surrounding white space and trailing slashes aside); else
// "http://<127.0.0.1 or localhost>:<port 1..65535 without leading zeros>".
// Anything else raises LocalApiError.
std::optional<std::string> normalize_api_base(std::optional<std::string_view> value);
// The same for a value read from JSON: null is no base, a value that is not
// text is refused with NOT_TEXT_MESSAGE. (A template so that text arguments
// never find this overload.)
template <typename Json>
  requires std::same_as<Json, nlohmann::ordered_json>
std::optional<std::string> normalize_api_base(const Json& value);

// `text` without leading and trailing Unicode white space.
std::string _strip_space(std::string_view text);

}  // namespace vardeko::local_api
