#pragma once
// What the steering machinery rests on: the path of the bridge's own
// executable that hook scripts call back, the command a harness settings file
// gives for a hook script, the private steering folder, and writers that
// leave a generated file alone when it already holds what it should.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.hpp"

namespace vardeko::steer {

// The line end of Windows command scripts.
inline constexpr std::string_view _CMD_NEWLINE = "\r\n";

struct VardekoBinOptions {
  // The path the program was started by; none: this process's argv[0].
  std::optional<std::string> argv0{};
  // The executable search path; none: this process's PATH.
  std::optional<std::string> search_path{};
  // None: asks the system.
  std::optional<bool> windows{};
  // Where LOCALAPPDATA is read; none: this process's environment.
  std::optional<platform::env::Environment> env{};
};

// The started path (absolute, links resolved) when its file name contains
// "vardeko"; else "vardeko" on the search path; else, on Windows, the
// installed runtime executable; else the started path. Never fails.
std::string vardeko_bin(const VardekoBinOptions& options = {});

// vardeko.exe in the Windows runtime folder, when it is a regular file.
std::optional<std::filesystem::path> _windows_runtime_binary(const std::optional<platform::env::Environment>& env = {});

// The command text that runs `script_path` from a harness settings file. On
// Windows a path with white space is put in double quotes. Elsewhere the
// harness hands the text to the shell, so a path holding anything but plain
// path characters is single-quoted for it.
std::string _hook_command(const std::filesystem::path& script_path, std::optional<bool> windows = std::nullopt);

// `text` single-quoted for a POSIX shell when it holds any character outside
// letters, digits and "@%+=:,./_-"; unchanged otherwise.
std::string _shell_word(std::string_view text);

// Creates the channel's steering folder with its parents and makes it 0700
// (a refused mode change is ignored). Throws config::NamespaceError for a
// malformed channel and OSError when the folder cannot be created.
void _ensure_dir(std::string_view channel = "telegram");

// Writes `content` in place (no temporary file), unless the file already
// holds it, CR LF and lone CR read as line feeds. A file that is not UTF-8
// counts as different. Line feeds are written as CR LF on Windows. Read and
// write failures throw OSError; no parent folder is created.
void _write_if_changed(const std::filesystem::path& path, std::string_view content,
                       std::optional<bool> windows = std::nullopt);

// Writes `data` in place unless the file holds exactly these bytes.
void _write_bytes_if_changed(const std::filesystem::path& path, std::string_view data);

}  // namespace vardeko::steer
