#pragma once
// Starting the iMessage channel's runner inside the daemon: on a background
// thread "vardeko-imessage", or on the calling thread.
#include <functional>
#include <string>

namespace vardeko::channels::imessage_daemon {

inline constexpr std::string_view THREAD_NAME = "vardeko-imessage";

using TextFn = std::function<void(const std::string&)>;

struct LoopOptions {
  TextFn notify{};  // one-time notices for the owner
  TextFn log{};
};

// The runner of the iMessage channel on the calling thread, until it ends.
// The Messages transport is a macOS service this build does not carry: the
// default loop refuses with ChannelUnavailable "Channel is not installed".
using Loop = std::function<void(const LoopOptions&)>;

// Runs the installed loop; a notice whose sending raises is logged as
// "imessage notice failed: " plus the error's class name.
void run_imessage_loop(const LoopOptions& options);

// When the channel is enabled: starts the background thread THREAD_NAME
// running run_imessage_loop and answers true; otherwise starts nothing.
bool start_thread(const LoopOptions& options);

// Installs `loop` and answers the loop it replaces (none: the default).
Loop install_loop(Loop loop);

}  // namespace vardeko::channels::imessage_daemon
