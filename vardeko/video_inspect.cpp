#include "vardeko/video_inspect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "vardeko/config/harness.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/local_api.hpp"
#include "vardeko/procs.hpp"
#include "vardeko/profiles/profiles.hpp"
#include "vardeko/voice/tools.hpp"

namespace vardeko::video_inspect {

namespace fs = std::filesystem;

namespace {

// A system error as the cause of an inspection error.
struct SystemError : std::runtime_error {
  explicit SystemError(int error) : std::runtime_error(std::strerror(error)) {}
};

[[noreturn]] void fail_system(const std::string& lead, int error) {
  try {
    throw SystemError(error);
  } catch (const SystemError& cause) {
    std::throw_with_nested(VideoInspectError(lead + cause.what()));
  }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string too_large(long long size, long long limit) {
  return "video is too large (" + std::to_string(size) + " bytes; limit is " + std::to_string(limit) + " bytes)";
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The video opened read-only as exactly the file `expected` describes.
int open_pinned_input(const fs::path& source, const struct stat& expected, long long byte_limit) {
  Fd in{::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (in.fd < 0) fail_system("cannot open video safely: ", errno);
  struct stat opened {}, current {};
  if (::fstat(in.fd, &opened) != 0 || ::lstat(source.c_str(), &current) != 0)
    fail_system("cannot verify video safely: ", errno);
  if (S_ISLNK(current.st_mode) || !S_ISREG(current.st_mode) || !S_ISREG(opened.st_mode) || current.st_nlink != 1 ||
      opened.st_nlink != 1 || !same_file(expected, current) || !same_file(current, opened))
    throw VideoInspectError("video file changed before inspection");
  if (opened.st_size > byte_limit) throw VideoInspectError(too_large(opened.st_size, byte_limit));
  if (opened.st_size == 0) throw VideoInspectError("video file is empty");
  return std::exchange(in.fd, -1);
}

void write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("short write while making video snapshot");
    done += static_cast<std::size_t>(n);
  }
}

// A private copy of at most `byte_limit` bytes of the video in the folder.
fs::path snapshot_input(const fs::path& source, const struct stat& source_stat, const fs::path& output_dir,
                        const struct stat& created, long long byte_limit) {
  if (!_same_directory(output_dir, created))
    throw VideoInspectError("inspection output directory changed before snapshot");
  Fd in{open_pinned_input(source, source_stat, byte_limit)};
  const fs::path snapshot = output_dir / SNAPSHOT_NAME;
  Fd out{::open(snapshot.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0 || ::fchmod(out.fd, 0600) != 0) fail_system("cannot make private video snapshot: ", errno);
  std::vector<char> buffer(COPY_CHUNK_BYTES);
  long long count = 0;
  while (count <= byte_limit) {
    const auto want = static_cast<std::size_t>(
        std::min<long long>(static_cast<long long>(COPY_CHUNK_BYTES), byte_limit + 1 - count));
    ssize_t n = ::read(in.fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_system("cannot make private video snapshot: ", errno);
    }
    if (n == 0) break;
    count += n;
    if (count > byte_limit)
      throw VideoInspectError("video is too large (limit is " + std::to_string(byte_limit) + " bytes)");
    try {
      write_all(out.fd, buffer.data(), static_cast<std::size_t>(n));
    } catch (const std::runtime_error& e) {
      std::throw_with_nested(VideoInspectError(std::string("cannot make private video snapshot: ") + e.what()));
    }
  }
  if (count == 0) throw VideoInspectError("video file is empty");
  return snapshot;
}

void remove_snapshot(const fs::path& snapshot) {
  if (::unlink(snapshot.c_str()) != 0 && errno != ENOENT)
    fail_system("cannot remove private video snapshot: ", errno);
}

// Removes the folder and what is in it, never following a link, while it is
// still the folder that was made; stops silently at the first failure.
void remove_created_directory(const fs::path& path, const struct stat& created) {
  if (!_same_directory(path, created)) return;
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::vector<std::string> ffmpeg_arguments(const std::string& ffmpeg, const fs::path& snapshot,
                                          const fs::path& output_dir, long long byte_limit) {
  const std::string box = std::to_string(MAX_DIMENSION);
  const std::string filter = "select='eq(n,0)+gte(t-prev_selected_t," + std::to_string(FRAME_INTERVAL_SECONDS) +
                             ")',scale=w='min(" + box + ",iw)':h='min(" + box +
                             ",ih)':force_original_aspect_ratio=decrease,format=yuvj420p";
  return {ffmpeg,
          "-nostdin", "-hide_banner", "-loglevel", "error", "-nostats", "-n",
          "-protocol_whitelist", "file",
          "-threads", "1", "-filter_threads", "1", "-filter_complex_threads", "1",
          "-probesize", std::to_string(PROBE_BYTES),
          "-analyzeduration", std::to_string(ANALYZE_MICROSECONDS),
          "-max_pixels", std::to_string(MAX_DECODE_PIXELS),
          "-max_alloc", std::to_string(MAX_SINGLE_ALLOCATION_BYTES),
          "-i", snapshot.string(),
          "-map", "0:v:0", "-an", "-sn", "-dn",
          "-t", std::to_string(DECODE_SECONDS),
          "-vf", filter,
          "-fps_mode", "vfr",
          "-frames:v", std::to_string(MAX_FRAMES),
          "-threads", "1",
          "-c:v", "mjpeg", "-q:v", "4",
          "-fs", std::to_string(byte_limit),
          "-f", "image2", "-start_number", "1",
          (output_dir / "frame-%02d.jpg").string()};
}

// Runs ffmpeg on the snapshot; the snapshot is gone when this returns.
void extract(const std::string& ffmpeg, const fs::path& snapshot, const fs::path& output_dir, long long byte_limit) {
  std::shared_ptr<procs::Process> child;
  std::optional<int> status;
  try {
    // Whatever ffmpeg creates is for the owner only.
    const mode_t previous = ::umask(077);
    try {
      child = procs::spawn_group(ffmpeg_arguments(ffmpeg, snapshot, output_dir, byte_limit),
                                 {.stdin_mode = procs::Stdio::null,
                                  .stdout_mode = procs::Stdio::null,
                                  .stderr_mode = procs::Stdio::null});
    } catch (...) {
      ::umask(previous);
      throw;
    }
    ::umask(previous);
    status = child->wait(PROCESS_TIMEOUT_SECONDS);
    if (!status) procs::stop_group(*child);
  } catch (const VideoInspectError&) {
    throw;
  } catch (const std::exception& e) {
    if (child) remove_snapshot(snapshot);
    std::throw_with_nested(VideoInspectError(std::string("could not run ffmpeg: ") + e.what()));
  }
  remove_snapshot(snapshot);
  if (!status)
    throw VideoInspectError("ffmpeg timed out after " + std::to_string(PROCESS_TIMEOUT_SECONDS) + " seconds");
  if (*status != 0)
    throw VideoInspectError("ffmpeg could not inspect the video (exit " + std::to_string(*status) + ")");
}

// One frame: a single-link regular file that starts like a JPEG; made 0600.
long long check_frame(const fs::path& path, const std::string& name) {
  struct stat linked {};
  if (::lstat(path.c_str(), &linked) != 0) fail_system("cannot validate or secure video frame: ", errno);
  Fd in{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (in.fd < 0) fail_system("cannot validate or secure video frame: ", errno);
  struct stat opened {};
  if (::fstat(in.fd, &opened) != 0) fail_system("cannot validate or secure video frame: ", errno);
  if (S_ISLNK(linked.st_mode) || !S_ISREG(linked.st_mode) || !S_ISREG(opened.st_mode) || linked.st_nlink != 1 ||
      opened.st_nlink != 1 || !same_file(linked, opened))
    throw VideoInspectError("unsafe video frame output: " + name);
  if (opened.st_size < 3) throw VideoInspectError("empty video frame output: " + name);
  unsigned char head[3] = {};
  if (::pread(in.fd, head, 3, 0) != 3) fail_system("cannot validate or secure video frame: ", errno ? errno : EIO);
  if (head[0] != 0xFF || head[1] != 0xD8 || head[2] != 0xFF)
    throw VideoInspectError("non-JPEG video frame output: " + name);
  if (::fchmod(in.fd, 0600) != 0) fail_system("cannot validate or secure video frame: ", errno);
  return opened.st_size;
}

std::vector<fs::path> validate_frames(const fs::path& output_dir, const struct stat& created, long long byte_limit) {
  if (!_same_directory(output_dir, created))
    throw VideoInspectError("inspection output directory changed during extraction");
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(output_dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) throw VideoInspectError("cannot read inspection output: " + ec.message());
  std::sort(names.begin(), names.end());
  if (names.empty()) throw VideoInspectError("ffmpeg produced no video frames");
  if (names.size() > static_cast<std::size_t>(MAX_FRAMES))
    throw VideoInspectError("ffmpeg produced too many video frames");
  const auto& allowed = FRAME_NAMES();
  std::vector<fs::path> frames;
  long long total = 0;
  for (const auto& name : names) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
      throw VideoInspectError("ffmpeg produced an unexpected output: " + name);
    total += check_frame(output_dir / name, name);
    if (total > byte_limit) throw VideoInspectError("video frames exceed the output byte limit");
    frames.push_back(output_dir / name);
  }
  return frames;
}

}  // namespace

const std::vector<std::string>& FRAME_NAMES() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (int n = 1; n <= MAX_FRAMES; ++n) out.push_back(std::string("frame-") + (n < 10 ? "0" : "") + std::to_string(n) + ".jpg");
    return out;
  }();
  return names;
}

long long _byte_limit(const std::optional<std::string>& profile) {
  if (profile) {
    try {
      if (profiles::get_profile(*profile).api_base) return local_api::LOCAL_MAX_BYTES;
    } catch (const profiles::ProfileError&) {
      // Not a profile of this installation: the cloud limits apply.
    }
  }
  return std::min(config::transport().MAX_DOWNLOAD_BYTES, ABSOLUTE_BYTE_LIMIT);
}

std::pair<fs::path, struct stat> _validate_input(const fs::path& path, long long byte_limit) {
  std::string text = path.string();
  if (!text.empty() && text.front() == '~') text = config::_expand_user(text);
  fs::path absolute = fs::path(text).is_absolute() ? fs::path(text) : fs::current_path() / text;
  struct stat st {};
  if (::lstat(absolute.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw VideoInspectError("video does not exist: " + absolute.string());
    fail_system("cannot inspect video path: ", errno);
  }
  if (S_ISLNK(st.st_mode)) throw VideoInspectError("video path must not be a symlink");
  if (!S_ISREG(st.st_mode)) throw VideoInspectError("video path must be a regular file");
  if (st.st_nlink != 1) throw VideoInspectError("video path must have exactly one link");
  if (st.st_size > byte_limit) throw VideoInspectError(too_large(st.st_size, byte_limit));
  if (st.st_size == 0) throw VideoInspectError("video file is empty");
  return {absolute, st};
}

bool _same_directory(const fs::path& path, const struct stat& created) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return false;
  return S_ISDIR(now.st_mode) && same_file(now, created);
}

std::vector<fs::path> inspect_video(const fs::path& path, const std::optional<std::string>& profile) {
  const long long byte_limit = _byte_limit(profile);
  const auto [source, source_stat] = _validate_input(path, byte_limit);
  const std::optional<std::string> ffmpeg = voice_tools::resolve("ffmpeg", "VARDEKO_FFMPEG_BIN");
  if (!ffmpeg || ffmpeg->empty()) throw VideoInspectError(std::string(NO_FFMPEG_MESSAGE));
  const fs::path output_dir = source.parent_path() / VIDEO_INSPECT_DIR_NAME;
  struct stat existing {};
  if (::lstat(output_dir.c_str(), &existing) == 0)
    throw VideoInspectError("inspection output already exists: " + output_dir.string());
  if (errno != ENOENT) fail_system("cannot inspect output path: ", errno);
  if (::mkdir(output_dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) throw VideoInspectError("inspection output already exists: " + output_dir.string());
    fail_system("cannot create inspection output: ", errno);
  }
  struct stat created {};
  if (::lstat(output_dir.c_str(), &created) != 0) fail_system("cannot secure inspection output: ", errno);
  if (::chmod(output_dir.c_str(), 0700) != 0) {
    const int error = errno;
    remove_created_directory(output_dir, created);
    fail_system("cannot secure inspection output: ", error);
  }
  try {
    const fs::path snapshot = snapshot_input(source, source_stat, output_dir, created, byte_limit);
    extract(*ffmpeg, snapshot, output_dir, byte_limit);
    return validate_frames(output_dir, created, byte_limit);
  } catch (...) {
    remove_created_directory(output_dir, created);
    throw;
  }
}

}  // namespace vardeko::video_inspect
