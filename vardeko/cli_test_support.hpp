#pragma once
// Runs a command handler in this process with standard output and error
// captured, and tells whether it ended through an exit request.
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
