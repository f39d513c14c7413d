#include "vardeko/skill_install.hpp"

#include <cstdio>
#include <system_error>

#include "vardeko/config/core.hpp"
#include "vardeko/config/harness.hpp"

namespace vardeko::skill_install {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view PATH_PREFIX = "path:";

std::string trim(std::string_view text) {
  const char* space = " \t\r\n\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

// The target as a quoted string for the message: single quotes unless it
// holds one and no double quote; the quote, backslashes and control
// characters escaped.
std::string quoted(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const char mark = has_single && text.find('"') == std::string_view::npos ? '"' : '\'';
  std::string out(1, mark);
  for (char c : text) {
    if (c == mark || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out + mark;
}

}  // namespace

fs::path _assets_dir() {
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::path("share") / "vardeko" / "assets";
  return program.parent_path().parent_path() / "share" / "vardeko" / "assets";
}

fs::path _destination(std::string_view target) {
  const fs::path home = config::load_context().home;
  if (target == "claude-code") return home / ".claude" / "skills" / "vardeko";
  if (target == "opencode") return home / ".config" / "opencode" / "skills" / "vardeko";
  if (target.starts_with(PATH_PREFIX)) {
    std::string folder = trim(target.substr(PATH_PREFIX.size()));
    if (folder.empty()) throw SkillInstallError(std::string(EMPTY_PATH_MESSAGE));
    if (folder.front() == '~') folder = config::_expand_user(folder);
    return fs::path(folder);
  }
  throw SkillInstallError("unknown target " + quoted(target) + ". Use claude-code, opencode, or path:DIR.");
}

InstallResult install_skill(std::string_view target, const InstallOptions& options) {
  const fs::path destination = _destination(target);
  const fs::path assets = options.assets ? *options.assets : _assets_dir();
  if (!fs::is_directory(assets)) throw SkillInstallError(std::string(NO_ASSETS_MESSAGE));
  const fs::path source = assets / "skill";
  if (!fs::is_directory(source)) throw SkillInstallError(std::string(NO_SKILL_MESSAGE));
  fs::create_directories(destination);
  fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return {.target = std::string(target), .path = destination.string(), .source = source.string()};
}

}  // namespace vardeko::skill_install
