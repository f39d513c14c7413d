#include "vardeko/processor/video_frames.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "vardeko/errors.hpp"
#include "vardeko/processor/texts.hpp"

namespace vardeko::processor {

bool _is_expected_video_frame(const std::filesystem::path& entry) {
  if (VIDEO_FRAME_NAMES().count(entry.filename().string()) == 0) return false;
  struct stat status {};
  if (::lstat(entry.c_str(), &status) != 0) {
    int error_number = errno;
    throw OSError("cannot read the status of " + entry.string(), error_number);
  }
  if (S_ISLNK(status.st_mode)) return false;
  return S_ISREG(status.st_mode) && status.st_nlink == 1;
}

}  // namespace vardeko::processor
