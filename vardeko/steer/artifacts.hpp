#pragma once
// The files that let the claude harness collect steering messages: a hook
// script that starts `vardeko steer drain-hook` on the profile's queue when
// the queue holds anything, and a harness settings file that runs the script
// after every tool call and when the agent is about to stop.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vardeko::steer {

struct ArtifactOptions {
  // The program the script starts (vardeko_bin()).
  std::string vardeko_bin{};
  std::string_view channel = "telegram";
  // None: asks the system.
  std::optional<bool> windows{};
};

// Brings the steering folder, the script of the platform and the settings file
// up to date (each written only when its content differs) and returns the
// settings file's path.
std::filesystem::path ensure_artifacts(std::string_view profile, const ArtifactOptions& options);

std::filesystem::path _write_posix_hook(std::string_view profile, const std::filesystem::path& queue,
                                        std::string_view vardeko_bin, std::string_view channel = "telegram");
std::filesystem::path _write_windows_hook(std::string_view profile, const std::filesystem::path& queue,
                                          std::string_view vardeko_bin, std::string_view channel = "telegram");

// `value` in double quotes with every "%" doubled, for a Windows command script.
std::string _cmd_quote(std::string_view value);

// `value` for the inside of a double-quoted POSIX shell word: "\", """, "$"
// and "`" get a backslash, so no character of a path changes the script.
std::string _sh_double_quoted_body(std::string_view value);

// The settings document with `command` in both hook entries, without the
// final line feed.
std::string _settings_text(std::string_view command);

}  // namespace vardeko::steer
