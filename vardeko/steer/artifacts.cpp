#include "vardeko/steer/artifacts.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/json_writer.hpp"
#include "vardeko/config/channels.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/procs.hpp"
#include "vardeko/steer/files.hpp"

namespace vardeko::steer {
namespace {

namespace fs = std::filesystem;

std::string channel_arg(std::string_view channel) {
  if (channel == "telegram") return "";
  return " --channel " + config::validate_namespace(channel);
}

}  // namespace

std::string _cmd_quote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    out += c;
    if (c == '%') out += '%';
  }
  return out + "\"";
}

std::string _sh_double_quoted_body(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

std::string _settings_text(std::string_view command) {
  nlohmann::ordered_json entry;
  entry["type"] = "command";
  entry["command"] = std::string(command);
  nlohmann::ordered_json post;
  post["matcher"] = "*";
  post["hooks"] = nlohmann::ordered_json::array({entry});
  nlohmann::ordered_json stop;
  stop["hooks"] = nlohmann::ordered_json::array({entry});
  nlohmann::ordered_json hooks;
  hooks["PostToolUse"] = nlohmann::ordered_json::array({post});
  hooks["Stop"] = nlohmann::ordered_json::array({stop});
  nlohmann::ordered_json doc;
  doc["hooks"] = std::move(hooks);
  return platform::json::dumps(doc, {.indent = 2});
}

fs::path _write_posix_hook(std::string_view profile, const fs::path& queue, std::string_view vardeko_bin,
                           std::string_view channel) {
  fs::path script_path = config::steer_hook_script(profile, {.channel = channel});
  std::string option = channel_arg(channel);
  std::string script = "#!/bin/sh\n"
                       "# vardeko mid-turn steering hook (generated \xE2\x80\x94 do not edit).\n"
                       "Q=\"" + _sh_double_quoted_body(queue.string()) + "\"\n"
                       "[ -s \"$Q\" ] || exit 0\n"
                       "exec \"" + _sh_double_quoted_body(vardeko_bin) + "\" steer drain-hook --queue \"$Q\"" +
                       option + "\n";
  _write_if_changed(script_path, script, false);
  if (::chmod(script_path.c_str(), 0755) != 0) {
    int err = errno;
    throw OSError("cannot change mode of " + script_path.string() + ": " + std::strerror(err), err);
  }
  return script_path;
}

fs::path _write_windows_hook(std::string_view profile, const fs::path& queue, std::string_view vardeko_bin,
                             std::string_view channel) {
  fs::path script_path = config::steer_hook_script(profile, {.channel = channel});
  script_path.replace_extension(".cmd");
  std::string option = channel_arg(channel);
  std::string queue_arg = _cmd_quote(queue.string());
  const std::string lines[] = {
      "@echo off",
      "rem vardeko mid-turn steering hook (generated - do not edit).",
      "if not exist " + queue_arg + " exit /b 0",
      "for %%A in (" + queue_arg + ") do if \"%%~zA\"==\"0\" exit /b 0",
      _cmd_quote(vardeko_bin) + " steer drain-hook --queue " + queue_arg + option,
  };
  std::string script;
  for (const std::string& line : lines) script += line + std::string(_CMD_NEWLINE);
  _write_bytes_if_changed(script_path, script);
  return script_path;
}

fs::path ensure_artifacts(std::string_view profile, const ArtifactOptions& options) {
  const bool windows = options.windows.value_or(procs::is_windows());
  _ensure_dir(options.channel);
  fs::path queue = config::steer_queue_file(profile, {.channel = options.channel});
  fs::path script_path = windows ? _write_windows_hook(profile, queue, options.vardeko_bin, options.channel)
                                 : _write_posix_hook(profile, queue, options.vardeko_bin, options.channel);
  fs::path settings_path = config::steer_settings_file(profile, {.channel = options.channel});
  std::string command = _hook_command(script_path, windows);
  _write_if_changed(settings_path, _settings_text(command) + "\n", windows);
  return settings_path;
}

}  // namespace vardeko::steer
