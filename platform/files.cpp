#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/utf8.hpp"

namespace platform::files {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw FileError("cannot " + what + " " + path.string() + ": " + std::strerror(err), err);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close_quietly(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int close_checked() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void close_quietly() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string unique_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (int i = 0; i < 10; ++i) out.push_back(alphabet[rng() % (sizeof(alphabet) - 1)]);
  return out;
}

// Opens the temporary file: a fixed name is truncated and reused, a unique one
// is created exclusively so two writers never share it.
int open_temp(const fs::path& target, const AtomicWriteOptions& options, fs::path& temp) {
  mode_t mode = options.mode.value_or(0666);
  if (options.temp_path) {
    temp = *options.temp_path;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) fail("open", temp, errno);
    return fd;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name;
    if (options.temp_prefix) {
      name.append(*options.temp_prefix).append(unique_suffix());
    } else {
      name.append(".").append(target.filename().string()).append(".").append(unique_suffix()).append(".tmp");
    }
    temp = target.parent_path() / name;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) fail("create", temp, errno);
  }
  fail("create a temporary file for", target, EEXIST);
}

}  // namespace

void atomic_write(const fs::path& path, std::string_view data, const AtomicWriteOptions& options) {
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  if (options.create_parents) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) fail("create folder", parent, ec.value());
  }
  fs::path temp;
  Fd fd(open_temp(path.parent_path().empty() ? fs::path(".") / path : path, options, temp));
  const bool unique_temp = !options.temp_path.has_value();
  try {
    write_all(fd.get(), data, temp);
    if (::fsync(fd.get()) != 0) fail("sync", temp, errno);
    if (fd.close_checked() != 0) fail("close", temp, errno);
    if (options.before_rename) options.before_rename();
    if (::rename(temp.c_str(), path.c_str()) != 0) fail("replace", path, errno);
  } catch (...) {
    fd.close_quietly();
    if (unique_temp) ::unlink(temp.c_str());
    throw;
  }
  if (options.sync_directory) {
    Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) fail("open folder", parent, errno);
    if (::fsync(dir.get()) != 0) fail("sync folder", parent, errno);
  }
}

namespace {

std::optional<std::string> read_impl(const fs::path& path, bool missing_ok) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (missing_ok && errno == ENOENT) return std::nullopt;
    fail("read", path, errno);
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) fail("read", path, EISDIR);
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", path, errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string read_file(const fs::path& path) { return *read_impl(path, false); }

std::optional<std::string> read_file_if_exists(const fs::path& path) { return read_impl(path, true); }

std::optional<std::string> read_text_or_none(const fs::path& path) {
  std::string data;
  try {
    data = read_file(path);
  } catch (const FileError&) {
    return std::nullopt;
  }
  if (!utf8::is_valid(data)) return std::nullopt;
  return data;
}

std::string read_text(const fs::path& path) {
  std::string data = read_file(path);
  if (auto bad = utf8::first_invalid(data)) {
    throw FileError("cannot read " + path.string() + ": invalid UTF-8 at byte " + std::to_string(*bad),
                    EILSEQ);
  }
  return data;
}

void write_new_private_file(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    throw FileError("cannot write " + path.string() + ": " + std::strerror(error), error);
  }
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      throw FileError("cannot write " + path.string() + ": " + std::strerror(error), error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int error = errno;
    throw FileError("cannot write " + path.string() + ": " + std::strerror(error), error);
  }
}

PrivateTempFolder::PrivateTempFolder(std::string_view prefix, std::string_view what) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    const int error = errno;
    throw FileError("cannot create a " + std::string(what) + ": " + std::string(std::strerror(error)), error);
  }
  path_ = pattern;
}

PrivateTempFolder::~PrivateTempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace platform::files
