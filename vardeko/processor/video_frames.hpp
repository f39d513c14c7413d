#pragma once
// The check that lets the clean-up after a video inspection remove only the
// frames the inspector wrote.
#include <filesystem>

namespace vardeko::processor {

// True only for an entry named like an extracted frame (VIDEO_FRAME_NAMES)
// that is a regular file with exactly one hard link; never a symbolic link,
// wherever it points. The name is judged before the file system is asked;
// a failure to read the entry's status (OSError) reaches the caller.
bool _is_expected_video_frame(const std::filesystem::path& entry);

}  // namespace vardeko::processor
