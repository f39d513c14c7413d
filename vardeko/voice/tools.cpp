#include "vardeko/voice/tools.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::voice_tools {

namespace fs = std::filesystem;

namespace {

bool executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> usable(const fs::path& path) {
  if (!path.is_absolute() || !executable_file(path)) return std::nullopt;
  return path.string();
}

fs::path expand_home(const std::string& value) {
  if (value == "~" || value.starts_with("~/")) {
    std::string home = platform::env::get("HOME").value_or("");
    return fs::path(home + value.substr(1));
  }
  return fs::path(value);
}

// An unreadable or malformed file counts as no saved path.
std::optional<std::string> saved_path(std::string_view name) {
  std::optional<std::string> raw;
  try {
    raw = platform::files::read_file_if_exists(config::STATE_DIR() / TOOLS_FILE_NAME);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!raw) return std::nullopt;
  nlohmann::json saved = nlohmann::json::parse(*raw, nullptr, false);
  if (!saved.is_object()) return std::nullopt;
  auto found = saved.find(std::string(name));
  if (found == saved.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

std::optional<std::string> resolve(std::string_view name, std::string_view override) {
  if (name != "ffmpeg" && name != "ffprobe" && name != "whisper-cli") {
    throw ValueError("unsupported voice tool: " + std::string(name));
  }
  if (std::optional<std::string> value = platform::env::get(override)) {
    if (value->empty()) return std::nullopt;
    std::error_code ec;
    fs::path path = fs::absolute(expand_home(*value), ec);
    if (ec) return std::nullopt;
    return usable(path);
  }
  if (std::optional<std::string> saved = saved_path(name)) {
    if (auto path = usable(*saved)) return path;
  }
  if (auto found = platform::process::find_executable(name, platform::env::get("PATH").value_or(""))) {
    std::error_code ec;
    if (auto path = usable(fs::absolute(*found, ec)); path && !ec) return path;
  }
  for (const char* folder : {"/opt/homebrew/bin", "/usr/local/bin"}) {
    if (auto path = usable(fs::path(folder) / std::string(name))) return path;
  }
  return std::nullopt;
}

}  // namespace vardeko::voice_tools
