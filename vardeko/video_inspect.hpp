#pragma once
// Video inspection: the still frames taken from a video that a user sends.
// The frames go into a private inspection folder beside the attachment,
// named "frame-%02d.jpg" counted from 1. ffmpeg never reads the video file
// itself: the file is checked, opened as exactly the file that was checked,
// and copied into a private snapshot inside the new folder; ffmpeg runs on
// that copy within tight limits, and what it leaves is checked before the
// frames are handed out.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vardeko::video_inspect {

inline constexpr std::string_view VIDEO_INSPECT_DIR_NAME = ".vardeko-video-inspect";
// The most still frames taken from one video.
inline constexpr int MAX_FRAMES = 6;
inline constexpr int MAX_DIMENSION = 1280;
inline constexpr int PROCESS_TIMEOUT_SECONDS = 30;
inline constexpr long long ABSOLUTE_BYTE_LIMIT = 20971520;
inline constexpr long long PROBE_BYTES = 5242880;
inline constexpr long long ANALYZE_MICROSECONDS = 5000000;
inline constexpr int DECODE_SECONDS = 30;
inline constexpr int FRAME_INTERVAL_SECONDS = 5;
inline constexpr long long MAX_DECODE_PIXELS = 16777216;
inline constexpr long long MAX_SINGLE_ALLOCATION_BYTES = 268435456;
inline constexpr std::size_t COPY_CHUNK_BYTES = 1048576;
inline constexpr std::string_view SNAPSHOT_NAME = ".input.snapshot";

inline constexpr std::string_view NO_FFMPEG_MESSAGE =
    "ffmpeg is unavailable; install it or set VARDEKO_FFMPEG_BIN to an executable";

// Every expected failure of an inspection; its text is shown to the user.
class VideoInspectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "frame-01.jpg" .. "frame-06.jpg".
const std::vector<std::string>& FRAME_NAMES();

// The largest video (and frame total) for the profile: a local Bot API
// server's limit when the profile uses one, else the smaller of the
// configured download limit and ABSOLUTE_BYTE_LIMIT.
long long _byte_limit(const std::optional<std::string>& profile);

// The absolute path (a leading "~" expanded, nothing else resolved) and its
// own status: a regular file, no link, exactly one link, not empty, at most
// `byte_limit` bytes.
std::pair<std::filesystem::path, struct stat> _validate_input(const std::filesystem::path& path, long long byte_limit);

// Whether `path` is still the real directory `created` describes.
bool _same_directory(const std::filesystem::path& path, const struct stat& created);

// The frames of the video, at most MAX_FRAMES absolute paths in name order,
// in a new private folder VIDEO_INSPECT_DIR_NAME beside it.
std::vector<std::filesystem::path> inspect_video(const std::filesystem::path& path,
                                                 const std::optional<std::string>& profile = std::nullopt);

}  // namespace vardeko::video_inspect
