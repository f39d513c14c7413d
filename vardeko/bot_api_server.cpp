#include "vardeko/bot_api_server.hpp"

#include <sys/stat.h>

#include <system_error>

#include "platform/files.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::bot_api_server {

namespace fs = std::filesystem;

namespace {

fs::path pause_file(std::string_view slug) { return control_dir() / (std::string(slug) + ".pause"); }
fs::path acked_file(std::string_view slug) { return control_dir() / (std::string(slug) + ".acked"); }

}  // namespace

fs::path control_dir() { return config::STATE_DIR() / "bot-api" / "control"; }

bool poll_is_paused(std::string_view slug) {
  std::error_code ec;
  return fs::is_regular_file(pause_file(slug), ec);
}

void mark_poll_hold(std::string_view slug) {
  if (!poll_is_paused(slug)) return;
  const fs::path folder = control_dir();
  if (!fs::exists(folder)) {
    fs::create_directories(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      throw platform::files::FileError("cannot create " + folder.string(), errno);
  }
  platform::files::atomic_write(acked_file(slug), "acked\n");
  if (!poll_is_paused(slug)) {
    std::error_code ec;
    fs::remove(acked_file(slug), ec);
  }
}

void clear_poll_hold(std::string_view slug) {
  std::error_code ec;
  fs::remove(acked_file(slug), ec);
  if (ec) throw platform::files::FileError("cannot remove " + acked_file(slug).string(), ec.value());
}

}  // namespace vardeko::bot_api_server

namespace vardeko::bot_api_server {

void ensure_local_server() {}

}  // namespace vardeko::bot_api_server
