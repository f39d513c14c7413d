#pragma once
// Shared test support: private temporary folders, scoped environment changes,
// stand-in programs on PATH and waiting on a condition with a deadline.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// A fresh private folder, removed with everything in it at the end of scope.
class TempDir {
 public:
  explicit TempDir(std::string_view label = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets environment variables; every touched variable gets its old
// value (or absence) back when the object goes out of scope.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);
  // Puts `folder` first on PATH.
  ScopedEnv& prepend_path(const std::filesystem::path& folder);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One recorded run of a stand-in program.
struct Call {
  std::vector<std::string> args;  // without the program name
  std::string input;              // what it read on standard input
};

struct StandInReply {
  std::string out{};  // written to standard output
  std::string err{};  // written to standard error
  int exit_code = 0;
  double sleep_seconds = 0;  // before answering
};

// A `bin` folder of stand-in programs for outside tools. Each program records
// every call (arguments and standard input) for the test to read.
class StandInBin {
 public:
  explicit StandInBin(const std::filesystem::path& folder);
  const std::filesystem::path& folder() const { return folder_; }

  // A program that records its call and gives a fixed reply.
  std::filesystem::path add(const std::string& name, const StandInReply& reply = {});
  // A program with a shell body of its own; it records its call before the
  // body runs, and the body gets the original arguments in "$@" but not its
  // standard input (already recorded).
  std::filesystem::path add_script(const std::string& name, const std::string& body);

  // The calls of `name` in the order they started.
  std::vector<Call> calls(const std::string& name) const;

 private:
  std::filesystem::path folder_;
};

// Waits until `condition` holds, checking every few milliseconds; false when
// the deadline passed first.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Writes `data` to `path`, creating folders; for fixtures.
void write_file(const std::filesystem::path& path, std::string_view data);

// The path of the small helper program the tests run as a real child
// (see testing/helper_main.cpp).
std::filesystem::path helper_program();

}  // namespace testing_support
