#pragma once
// Tests of the command line in this process: a command handler run with
// standard output and error captured (and whether it ended through an exit
// request), or the streams captured around one call of the root.
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "vardeko/cli.hpp"

namespace vardeko::cli::testing {

struct Outcome {
  std::string out;
  std::string err;
  std::optional<int> exit_status;  // none: the handler returned
};

template <typename F>
Outcome capture(F&& handler) {
  std::ostringstream out, err;
  struct Restore {
    std::streambuf* out;
    std::streambuf* err;
    ~Restore() {
      std::cout.rdbuf(out);
      std::cerr.rdbuf(err);
    }
  } restore{std::cout.rdbuf(out.rdbuf()), std::cerr.rdbuf(err.rdbuf())};
  Outcome outcome;
  try {
    handler();
  } catch (const ExitRequest& request) {
    outcome.exit_status = request.status();
  }
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

}  // namespace vardeko::cli::testing

namespace vardeko::cli::testing_cli {

// Standard output and error of this process, captured for one call.
class Captured {
 public:
  Captured() : out_old_(std::cout.rdbuf(out_.rdbuf())), err_old_(std::cerr.rdbuf(err_.rdbuf())) {}
  ~Captured() {
    std::cout.rdbuf(out_old_);
    std::cerr.rdbuf(err_old_);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  std::ostringstream out_, err_;
  std::streambuf* out_old_;
  std::streambuf* err_old_;
};

}  // namespace vardeko::cli::testing_cli
