#pragma once
// Tests of the command line in this process: standard output and error
// captured around one call of the root.
#include <iostream>
#include <sstream>
#include <string>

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
