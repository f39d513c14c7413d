#pragma once
// Where an out-of-turn delivery went: one conversation of one bot. The store
// keeps one remembered delivery per destination; a caller that may or may not
// have a valid destination learns it from the construction checks.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vardeko/errors.hpp"

namespace vardeko::external_delivery {

inline constexpr std::size_t MAX_PROFILE_CHARS = 32;

inline constexpr std::string_view INVALID_PROFILE_MESSAGE = "invalid profile for a delivery destination";
inline constexpr std::string_view INVALID_TOPIC_MESSAGE = "topic_id must be a positive integer or None";

// Who asked for a delivery that is remembered.
enum class DeliveryOrigin { CLI, ALERT };
// "cli-send" or "bridge-alert".
std::string_view value(DeliveryOrigin origin);

// Delivery data could not be protected, locked, opened, read, written,
// bounded or cleared.
class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One conversation of one bot. Refuses, with ValueError: a profile that is
// not 1 to 32 of A-Z a-z 0-9 _ . - (INVALID_PROFILE_MESSAGE), and a topic
// that is given but not above 0 (INVALID_TOPIC_MESSAGE). Every bot and chat
// id is accepted.
struct Destination {
  Destination(std::string profile, long long bot_id, long long chat_id,
              std::optional<long long> topic_id = std::nullopt);

  std::string profile;
  long long bot_id;
  long long chat_id;
  std::optional<long long> topic_id;

  // topic_id, or 0 without one.
  long long topic_key() const { return topic_id.value_or(0); }
  // "<profile>|<bot>|<chat>|<topic or none>".
  std::string key() const;

  bool operator==(const Destination&) const = default;
};

}  // namespace vardeko::external_delivery
