// A small program that tests start as a real child process, to play the other
// side of pipes, signals, locks and crashes.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "platform/file_lock.hpp"
#include "platform/files.hpp"

namespace {

void wait_for_stdin_eof() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

int usage() {
  std::cerr << "usage: test-helper lock|spew|ignore-term|crash-write|grandchild|env|cat|exit|pgid ...\n";
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string mode = argv[1];
  if (mode == "lock" && argc >= 3) {
    // Holds the lock until its standard input closes.
    platform::LockOptions options;
    if (argc >= 4 && std::string(argv[3]) == "shared") options.mode = platform::LockMode::shared;
    auto lock = platform::FileLock::acquire(argv[2], options);
    std::cout << "locked" << std::endl;
    wait_for_stdin_eof();
    return 0;
  }
  if (mode == "spew" && argc >= 3) {
    // Writes N bytes to each stream, alternating in chunks.
    long total = std::atol(argv[2]);
    std::string out_chunk(4096, 'o'), err_chunk(4096, 'e');
    for (long done = 0; done < total; done += 4096) {
      std::size_t n = static_cast<std::size_t>(std::min<long>(4096, total - done));
      if (::write(1, out_chunk.data(), n) < 0) return 1;
      if (::write(2, err_chunk.data(), n) < 0) return 1;
    }
    return 0;
  }
  if (mode == "ignore-term") {
    ::signal(SIGTERM, SIG_IGN);
    std::cout << "ready" << std::endl;
    for (;;) ::pause();
  }
  if (mode == "crash-write" && argc >= 4) {
    // Dies by SIGKILL after the data is synced and before the rename.
    platform::files::atomic_write(argv[2], argv[3],
                                  {.before_rename = [] { ::raise(SIGKILL); }});
    return 0;
  }
  if (mode == "grandchild") {
    // Leaves a grandchild that holds our standard output open for a long time.
    if (::fork() == 0) {
      ::signal(SIGTERM, SIG_IGN);
      ::sleep(60);
      ::_exit(0);
    }
    std::cout << "spawned" << std::endl;
    ::sleep(60);
    return 0;
  }
  if (mode == "env" && argc >= 3) {
    const char* v = std::getenv(argv[2]);
    if (v == nullptr) return 3;
    std::cout << v;
    return 0;
  }
  if (mode == "cat") {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(0, buffer, sizeof buffer)) > 0) {
      if (::write(1, buffer, static_cast<std::size_t>(n)) < 0) return 1;
    }
    return 0;
  }
  if (mode == "exit" && argc >= 3) return std::atoi(argv[2]);
  if (mode == "pgid") {
    std::cout << ::getpid() << " " << ::getpgrp() << std::endl;
    return 0;
  }
  return usage();
}
