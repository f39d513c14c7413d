#include "vardeko/state.hpp"

#include <cerrno>

#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "vardeko/config_paths.hpp"

namespace vardeko::state {
namespace fs = std::filesystem;

void _atomic_write(const fs::path& path, std::string_view text) {
  if (!platform::utf8::is_valid(text)) {
    throw platform::files::FileError("cannot write " + path.string() + ": text is not valid UTF-8", EILSEQ);
  }
  config::ensure_state_dir();
  fs::path temp = path;
  temp += ".tmp";
  platform::files::atomic_write(path, text, {.temp_path = temp});
}

}  // namespace vardeko::state
