#pragma once
// Whole-file reads and atomic whole-file replacement.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::files {

// An operating-system failure on a file, with the errno that caused it.
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& message, int error_number)
      : std::runtime_error(message), error_number_(error_number) {}
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

struct AtomicWriteOptions {
  // Permission bits of a new file (the umask applies); none = 0666 less umask.
  std::optional<mode_t> mode{};
  // Fixed temporary file name; none = a fresh unique name beside the target.
  // A fixed name is reused (truncated) by the next write, so its callers must
  // serialise writes of one target themselves.
  std::optional<std::filesystem::path> temp_path{};
  // Start of the unique temporary name (random characters follow); none =
  // "." + the target's name + ".".
  std::optional<std::string> temp_prefix{};
  bool create_parents = true;
  // Also sync the folder after the rename so the new name itself is durable.
  bool sync_directory = false;
  // Called after the data is synced and before the rename (tests use it to
  // simulate a crash in between).
  std::function<void()> before_rename{};
};

// Replaces `path` with `data` so that readers see the old or the new content,
// never a mix: write a temporary file beside it, sync, rename over the target.
// On failure the target is untouched and a unique temporary file is removed.
void atomic_write(const std::filesystem::path& path, std::string_view data,
                  const AtomicWriteOptions& options = {});

// The whole file as bytes. Throws FileError ("cannot read <path>: <reason>").
std::string read_file(const std::filesystem::path& path);

// As read_file, but none when the file does not exist.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

// The file's text, or none when it is missing, cannot be read or is not
// valid UTF-8: for small files whose damage means "nothing saved".
std::optional<std::string> read_text_or_none(const std::filesystem::path& path);

// As read_file, and the content must be valid UTF-8 (FileError otherwise).
std::string read_text(const std::filesystem::path& path);

// Writes `data` to a new file of mode 0600 that must not exist yet (never
// through a link planted under its name); FileError "cannot write <path>: ...".
void write_new_private_file(const std::filesystem::path& path, std::string_view data);

// A new private folder (0700) "<prefix>-XXXXXX" under the system's temporary
// folder, removed with its contents when the scope ends. FileError "cannot
// create a <what>: ..." when it cannot be made.
class PrivateTempFolder {
 public:
  PrivateTempFolder(std::string_view prefix, std::string_view what);
  ~PrivateTempFolder();
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace platform::files
