#pragma once
// `install`, `restart` and `uninstall`: the bridge becomes, stays and stops
// being a per-user background service. The owner is warned in the chat
// before a running daemon is restarted.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/voice/setup.hpp"

namespace CLI {
class App;
}

namespace vardeko::cli {

inline constexpr std::string_view RESTART_BEACON_TEXT = "\xF0\x9F\x94\x84 Daemon restarting - back in a moment.";
inline constexpr std::string_view BOTH_VOICE_FLAGS_MESSAGE = "choose either --voice or --no-voice";
inline constexpr std::string_view NOT_LOADED_MESSAGE =
    "daemon is not loaded \xE2\x80\x94 run `vardeko install` first.";

// Ends the command: "error: " and the message, bot tokens masked, on standard
// error; exit status 1.
[[noreturn]] void _fail(std::string_view message);

// Sends the owner of the default profile RESTART_BEACON_TEXT when the service
// is loaded and restart echo is on for that profile; true only when it was
// sent. Failures are one warning line on standard error, never an error.
bool _send_restart_beacon_if_needed();

// What `install` calls besides the service itself; the defaults are the
// bridge's own. Tests put their own in.
struct InstallSteps {
  std::function<void()> voice_off{};
  std::function<voice_setup::SetupResult(const voice_setup::SetupOptions&)> voice_setup{};
  std::function<std::string(std::string_view)> public_failure{};
  // The operating system's name as uname gives it; none: this system's.
  std::optional<std::string> system_name{};
  // The program the service starts; none: this executable.
  std::optional<std::filesystem::path> program{};
};

// The handlers. Lines go to standard output, warnings and failures to
// standard error; failures end through _fail.
void install(bool enable_voice = false, bool disable_voice = false, const InstallSteps& steps = {});
void restart();
void uninstall();

// Declares `install`, `restart` and `uninstall` on the root.
void add_service_commands(CLI::App& root);

}  // namespace vardeko::cli
