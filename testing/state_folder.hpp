#pragma once
// Test support for the bridge's own modules: a private state folder that the
// configuration takes as the bridge's for the life of the object, another
// process holding a file lock, and the message of an expected error.
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "testing/support.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/state/store.hpp"

namespace testing_support {

// The bot settings store the conversation state reaches, put back as it was
// at construction: the store installs itself on first use, and a test must
// not leave it (or a stand-in) behind for the next test of the process.
class ScopedCatalogStore {
 public:
  ScopedCatalogStore() : saved_(vardeko::state::installed_catalog()) {}
  ~ScopedCatalogStore() { vardeko::state::install_catalog_store(saved_); }
  ScopedCatalogStore(const ScopedCatalogStore&) = delete;
  ScopedCatalogStore& operator=(const ScopedCatalogStore&) = delete;

 private:
  vardeko::state::CatalogStore saved_;
};

// A fresh temporary folder as the home folder and its "state" folder as
// VARDEKO_STATE_DIR, installed as the configuration's load context; `extra`
// adds or overrides environment entries of that context. The bot settings
// store seam is put back as it was when the folder goes.
class StateFolder {
 public:
  explicit StateFolder(std::string_view label = "state", platform::env::Environment extra = {})
      : tmp(label), home(tmp.path()), state(tmp / "state"), load_(context(std::move(extra))) {}

  TempDir tmp;
  std::filesystem::path home;
  std::filesystem::path state;

  std::filesystem::path operator/(const std::filesystem::path& rel) const { return state / rel; }
  std::string read(const std::filesystem::path& path) const { return platform::files::read_file(path); }

  // A load context on this home and state folder with `extra` as its other
  // entries, for a test that installs another one for a while.
  vardeko::config::LoadContext context(platform::env::Environment extra = {}) const {
    vardeko::config::LoadContext c;
    c.home = home;
    c.env = std::move(extra);
    c.env.emplace("VARDEKO_STATE_DIR", state.string());
    return c;
  }

 private:
  ScopedCatalogStore store_{};
  vardeko::config::ScopedLoadContext load_;
};

// Another process holding an exclusive flock on `path` (created when missing)
// until release() or the end of the object.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    child_ = platform::process::spawn({.argv = {helper_program().string(), "lock", path.string()},
                                       .stdin_mode = platform::process::Stdio::pipe});
    char buffer[16];
    locked_ = ::read(child_.stdout_fd(), buffer, sizeof buffer) > 0;  // "locked" once it holds it
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool locked() const { return locked_; }
  pid_t pid() const { return child_.pid(); }
  void release() {
    if (child_.pid() <= 0 || child_.status()) return;
    child_.close_stdin();
    child_.wait();
  }

 private:
  platform::process::Child child_;
  bool locked_ = false;
};

// The message of the exception `f` throws, or "<no error>".
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace testing_support
