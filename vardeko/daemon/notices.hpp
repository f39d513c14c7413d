#pragma once
// Notices to the owner through the default profile's bot, and the start of
// the iMessage channel with a way to reach the owner.
#include <functional>
#include <string>

namespace vardeko::daemon {

inline constexpr std::string_view IMESSAGE_NOT_STARTED = "imessage not started: ";
inline constexpr std::string_view IMESSAGE_NOTICE = "imessage notice: ";

// Sends one text to the owner; raises when it was not sent.
using OwnerSender = std::function<void(const std::string&)>;

// The sender for `owner`: each notice makes the default profile's saved
// client afresh, checks under the access transaction that `owner` still owns
// the default profile (nothing is sent otherwise), and delivers the text as a
// bridge alert. A failed send raises its error; a note about the delivery's
// recording is logged.
OwnerSender _owner_notice_sender(long long owner);

struct StartImessageOptions {
  bool foreground = false;
};

// Starts the iMessage channel: in the background (returns at once; nothing
// when the channel is off) or on the calling thread. An ordinary error is
// logged as IMESSAGE_NOT_STARTED plus its class name only.
void _start_imessage(const OwnerSender& owner_sender, const StartImessageOptions& options = {});

}  // namespace vardeko::daemon
