#include "vardeko/filing.hpp"

#include <chrono>
#include <iostream>

#include "platform/env.hpp"
#include "vardeko/config/mcp.hpp"

namespace vardeko::filing {
namespace {

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

void log_failure() { std::cerr << "[vardeko] filing coordinator failed\n" << std::flush; }

}  // namespace

void file_owner_turn(std::string_view text, const FileOptions& options) {
  auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos || text[first] == '/' || blank(options.node_id)) return;
  try {
    std::string bin = options.tarnix_bin ? *options.tarnix_bin : config::TARNIX_BIN();
    std::vector<std::string> argv{bin, "filing-coordinator", "run", "--node", options.node_id, "--json"};
    auto add = [&argv](const char* flag, std::string_view value) {
      if (value.empty()) return;
      argv.emplace_back(flag);
      argv.emplace_back(value);
    };
    add("--request-id", options.request_id.value_or(""));
    add("--persona", options.persona);
    add("--conversation", options.conversation);
    platform::env::Overrides overrides{{"TARNIX_NODE", options.node_id}};
    if (options.home) overrides.emplace_back("TARNIX_HOME", *options.home);
    platform::process::RunOptions run_options{
        .argv = std::move(argv),
        .env = platform::env::child_environment(platform::env::snapshot(), overrides),
        .input = std::string(text),
        .timeout = std::chrono::seconds(TIMEOUT_S)};
    auto result = options.run ? options.run(run_options) : platform::process::run(run_options);
    if (result.timed_out) log_failure();
  } catch (const std::exception&) {
    log_failure();
  }
}

}  // namespace vardeko::filing
