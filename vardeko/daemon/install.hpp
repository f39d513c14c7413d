#pragma once
// The bridge as a per-user background service. On this system the service is
// a systemd user unit, `vardeko-bridge.service`, driven through
// `systemctl --user` (found on PATH). The unit starts `<program> daemon run`
// with a short list of pinned settings; it never carries a secret.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vardeko::daemon_install {

// A failure of service installation; the text is for people.
class DaemonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view SYSTEMD_UNIT = "vardeko-bridge.service";
// The credential upgrade worker's own unit, beside the bridge's.
inline constexpr std::string_view RECOVERY_UNIT = "vardeko-credential-upgrade.service";
inline constexpr std::string_view SYSTEMCTL = "systemctl";

inline constexpr std::string_view NOT_INSTALLED_MESSAGE = "daemon isn't installed \xE2\x80\x94 run `vardeko install` first.";

// The settings the unit pins, when set in the environment at install time.
// Bot-token and secret variables are never among them.
const std::vector<std::string>& PINNED_ENV();

// The user's systemd unit folder: $XDG_CONFIG_HOME/systemd/user, else
// ~/.config/systemd/user (from the loaded configuration's environment).
std::filesystem::path unit_dir();
// The bridge's unit file.
std::filesystem::path unit_path();
// The credential upgrade worker's unit file.
std::filesystem::path recovery_unit_path();

struct InstallOptions {
  // The program the unit starts; none: this running executable.
  std::optional<std::filesystem::path> program{};
};

// The unit file's text for `program` with the pinned settings of the loaded
// configuration. DaemonError for a value that a unit line cannot hold.
std::string render_unit(const std::filesystem::path& program);

// Whether the user's systemd has the bridge's unit active
// (`systemctl --user is-active --quiet vardeko-bridge.service` exits 0).
bool is_loaded();

// Writes the unit, reloads the user's units, enables and starts it; a unit
// that already runs keeps running. Returns the unit file's path.
std::filesystem::path install(const InstallOptions& options = {});

// Restarts the installed unit. DaemonError NOT_INSTALLED_MESSAGE without a
// unit file, "systemctl --user restart failed: <its error output>" when
// systemctl refuses.
void restart();

// Stops and disables the unit and deletes its file when there is one, then
// forgets every recorded getUpdates conflict (a failure there is ignored).
// True when a unit was removed.
bool uninstall();

}  // namespace vardeko::daemon_install
