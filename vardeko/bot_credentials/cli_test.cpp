// A failed command's "error: " line never shows a bot token.
#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/cli.hpp"

namespace vardeko::bot_credentials {
namespace {

class CapturedStreams {
 public:
  CapturedStreams() : out_old_(std::cout.rdbuf(out_.rdbuf())), err_old_(std::cerr.rdbuf(err_.rdbuf())) {}
  ~CapturedStreams() {
    std::cout.rdbuf(out_old_);
    std::cerr.rdbuf(err_old_);
  }
  std::string err() const { return err_.str(); }

 private:
  std::ostringstream out_, err_;
  std::streambuf* out_old_;
  std::streambuf* err_old_;
};

// The reason the test command fails with.
std::string& failure_text() {
  static std::string text;
  return text;
}

void declare_failing_command() {
  static std::once_flag once;
  std::call_once(once, [] {
    cli::add_commands([](CLI::App& root) {
      root.add_subcommand("zz-token-failure")->callback([] { throw std::runtime_error(failure_text()); });
    });
  });
}

TEST(CommandFailure, ReasonIsMaskedBeforeItIsPrinted) {
  declare_failing_command();
  struct Case {
    std::string reason;
    std::string line;
  };
  const std::vector<Case> cases{
      {"POST https://api.telegram.org/bot123456:AAE-x_y/getMe failed",
       "error: POST https://api.telegram.org/bot<redacted-token>/getMe failed\n"},
      {"token 123456:AAE-x_y was refused\nsecond 7:b", "error: token <redacted-token> was refused\nsecond <redacted-token>\n"},
      {"nothing secret here", "error: nothing secret here\n"},
  };
  for (const auto& c : cases) {
    failure_text() = c.reason;
    CapturedStreams io;
    int status = cli::main({"zz-token-failure"}, "vardeko");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(io.err(), c.line);
    EXPECT_EQ(io.err().find("AAE-x_y"), std::string::npos);
  }
}

}  // namespace
}  // namespace vardeko::bot_credentials
