#pragma once
// The frame every access-changing operation runs in: the channel's
// transaction, entered only after the current access file has been read back
// strictly. A change therefore never starts from, and never overwrites, an
// access file that cannot be read safely.
#include <concepts>
#include <functional>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>

#include "vardeko/access/records.hpp"

namespace vardeko::access {

inline constexpr std::string_view REPAIR_BEFORE_CHANGING =
    "Access data cannot be read safely. Repair it before changing access.";

// Runs `operation` inside the transaction of `channel` after a strict load of
// its access file. An unreadable file gives the refusal Result and the
// operation does not run; every other error (a lock time-out, a bad channel
// name, the operation's own) reaches the caller.
Result _run_serialized(std::string_view channel, const std::function<Result()>& operation);

namespace detail {
// An argument that names the channel: an options struct with a `channel`.
template <typename T>
concept NamesChannel = requires(const T& value) {
  { value.channel } -> std::convertible_to<std::string_view>;
};

template <typename T>
void _note_channel(std::string& channel, const T& argument) {
  if constexpr (NamesChannel<std::remove_cvref_t<T>>) channel = std::string(argument.channel);
}
}  // namespace detail

// The operation wrapped in the serialized frame, with the same parameters
// and result. The channel is taken from the argument that carries a
// `channel` member (the operation's options); "telegram" when none does.
//
//   Result _add_user(std::string_view id, const UserOptions& options);
//   inline const auto add_user = _serialized_writer(&_add_user);
template <typename... Params>
auto _serialized_writer(Result (*operation)(Params...)) {
  return [operation](Params... arguments) -> Result {
    std::string channel = "telegram";
    (detail::_note_channel(channel, arguments), ...);
    return _run_serialized(channel, [&]() -> Result { return operation(std::forward<Params>(arguments)...); });
  };
}

}  // namespace vardeko::access
