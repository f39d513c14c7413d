#pragma once
// The command-line root of the bridge: one command tree through which every
// mode of the program is reached. The root itself only answers --version and
// --help; command groups are declared on it by the modules that own them.
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace vardeko::cli {

// Ends the running command with `status` as the process's exit status. It is
// not an error (it does not derive from std::exception), so error handling
// between the command and the root lets it pass while clean-up still runs.
class ExitRequest {
 public:
  explicit ExitRequest(int status) : status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// An error a command hands to the parser as its error report: the root
// prints "Error: " and its text on standard error and ends with status 1.
// Its cause, when it has one, is nested in it (std::throw_with_nested).
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Declares commands or groups on the root. Builders run in the order they
// were added, each time a command tree is built, after the root's own
// options, so the root's children appear in that order.
using CommandBuilder = std::function<void(CLI::App& root)>;
void add_commands(CommandBuilder builder);

// Builds the command tree named `prog_name`, parses `args` (without the
// program's own path) and runs the chosen command. Returns the exit status:
// 0 after a command returned or after --version/--help; the status of an
// ExitRequest; 2 with a usage report on standard error for a command line
// the parser refuses (a group given no command prints its help there); 1
// with "Error: " and the text of a CommandError; 1 with "error: " and the
// reason on standard error for a failed command. Every line is masked.
int main(const std::vector<std::string>& args, std::string_view prog_name);

}  // namespace vardeko::cli
