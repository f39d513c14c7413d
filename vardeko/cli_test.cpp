#include "vardeko/cli.hpp"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "vardeko/cli_test_support.hpp"

namespace vardeko::cli {
namespace {
using platform::process::RunResult;

// --- The built program, run as a real child ----------------------------------

RunResult run_vardeko(std::vector<std::string> args, std::optional<platform::env::Environment> env = {}) {
  args.insert(args.begin(), VARDEKO_BINARY);
  return platform::process::run({.argv = args, .env = env, .timeout = std::chrono::seconds(30)});
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Program, VersionFlagPrintsNameAndVersion) {
  auto r = run_vardeko({"--version"});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.out, "vardeko, version 0.64.38\n");
  EXPECT_EQ(r.err, "");
}

TEST(Program, HelpGoesToStandardOutput) {
  auto r = run_vardeko({"--help"});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_NE(r.out.find("vardeko"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Show the version and exit."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Show this message and exit."), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(Program, NoCommandPrintsHelpOnStandardErrorWithStatus2) {
  auto r = run_vardeko({});
  EXPECT_EQ(r.status.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Show the version and exit."), std::string::npos) << r.err;
}

TEST(Program, CommandLinesTheParserRefusesEndWithStatus2) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> table = {
      {{"frobnicate"}, "Error: No such command 'frobnicate'.\n"},
      {{"frobnicate", "--version"}, "Error: No such command 'frobnicate'.\n"},
      {{"frobnicate", "--help"}, "Error: No such command 'frobnicate'.\n"},
      {{"-h"}, "Error: No such option: -h\n"},
      {{"--frob"}, "Error: No such option: --frob\n"},
  };
  for (const auto& [args, tail] : table) {
    auto r = run_vardeko(args);
    EXPECT_EQ(r.status.code, 2) << args.front();
    EXPECT_EQ(r.out, "") << args.front();
    EXPECT_TRUE(r.err.rfind("Usage: vardeko [OPTIONS] COMMAND [ARGS]...\nTry 'vardeko --help' for help.\n\n", 0) ==
                0)
        << r.err;
    EXPECT_TRUE(ends_with(r.err, tail)) << r.err;
  }
}

TEST(Program, RunsWithStandardInputClosed) {
  auto r = platform::process::run(
      {.argv = {"/bin/sh", "-c", "exec \"$0\" --version <&-", VARDEKO_BINARY}, .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "vardeko, version 0.64.38\n");
}

TEST(Program, NonAsciiTextPassesUnchangedUnderAnAsciiLocale) {
  auto env = platform::env::snapshot();
  env["LANG"] = "C";
  env["LC_ALL"] = "C";
  const std::string word = "h\xc3\xa9llo-\xf0\x9f\x99\x82";  // accented letter and emoji
  auto r = run_vardeko({word}, env);
  EXPECT_EQ(r.status.code, 2);
  EXPECT_TRUE(ends_with(r.err, "Error: No such command '" + word + "'.\n")) << r.err;
}

// --- The root in this process, with commands declared on it --------------------

using testing_cli::Captured;

struct Outcome {
  int status;
  std::string out, err;
};

// What the test commands saw; reset by each call of `run`.
std::vector<std::string>& trace() {
  static std::vector<std::string> t;
  return t;
}

// The registry is process-wide and only grows, so the test commands are
// declared once, under names no real command has.
void declare_test_commands() {
  static std::once_flag once;
  std::call_once(once, [] {
    add_commands([](CLI::App& root) {
      root.add_subcommand("zz-ok")->callback([] {
        std::cout << "ok \xe2\x9c\x85\n";
        trace().push_back("ok");
      });
      root.add_subcommand("zz-exit")->callback([] {
        try {
          throw ExitRequest(7);
        } catch (const std::exception&) {
          trace().push_back("swallowed as an error");
        }
      });
      root.add_subcommand("zz-fail")->callback([] { throw std::runtime_error("it broke\nsecond line"); });
      root.add_subcommand("zz-odd")->callback([] { throw 42; });
      auto* take = root.add_subcommand("zz-take");
      static std::string path;
      take->add_option("path", path)->required();
      take->callback([] { trace().push_back("took " + path); });
    });
    add_commands([](CLI::App& root) {
      auto* group = root.add_subcommand("zz-group");
      group->callback([] { trace().push_back("group"); });
      group->add_subcommand("inner")->callback([] { trace().push_back("inner"); });
    });
  });
}

Outcome run(const std::vector<std::string>& args, std::string_view prog = "vardeko") {
  declare_test_commands();
  trace().clear();
  Captured io;
  int status = main(args, prog);
  return {status, io.out(), io.err()};
}

TEST(Root, CommandRunsAndEndsWithStatus0) {
  auto r = run({"zz-ok"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ok \xe2\x9c\x85\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(trace(), std::vector<std::string>{"ok"});
}

TEST(Root, ExitRequestGivesItsStatusAndIsNotCaughtAsAnError) {
  auto r = run({"zz-exit"});
  EXPECT_EQ(r.status, 7);
  EXPECT_TRUE(trace().empty()) << trace().front();
  EXPECT_EQ(r.err, "");
}

TEST(Root, FailedCommandEndsWithErrorLineAndStatus1) {
  auto r = run({"zz-fail"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: it broke\nsecond line\n");
  EXPECT_EQ(r.out, "");
  auto odd = run({"zz-odd"});
  EXPECT_EQ(odd.status, 1);
  EXPECT_EQ(odd.err.rfind("error: ", 0), 0u) << odd.err;
}

TEST(Root, VersionUsesTheProgramNameItIsGiven) {
  auto r = run({"--version"}, "other");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "other, version 0.64.38\n");
}

TEST(Root, ChildrenAreListedSortedByNameWhateverTheirDeclarationOrder) {
  auto r = run({"--help"});
  ASSERT_EQ(r.status, 0);
  auto ok = r.out.find("zz-ok"), take = r.out.find("zz-take"), group = r.out.find("zz-group");
  ASSERT_NE(ok, std::string::npos) << r.out;
  ASSERT_NE(group, std::string::npos) << r.out;
  EXPECT_LT(group, ok);
  EXPECT_LT(ok, take);
}

TEST(Root, GroupWithoutCommandShowsItsHelpBeforeItsHandlerRuns) {
  auto r = run({"zz-group"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("inner"), std::string::npos) << r.err;
  EXPECT_TRUE(trace().empty()) << trace().front();

  auto inner = run({"zz-group", "inner"});
  EXPECT_EQ(inner.status, 0);
  EXPECT_EQ(trace(), (std::vector<std::string>{"inner", "group"}));
}

TEST(Root, RefusalsNameTheCommandTheyConcern) {
  struct Row {
    std::vector<std::string> args;
    std::string usage, reason;
  };
  const std::vector<Row> rows = {
      {{"zz-group", "nope"}, "Usage: vardeko zz-group [OPTIONS] COMMAND [ARGS]...\nTry 'vardeko zz-group --help'",
       "Error: No such command 'nope'.\n"},
      {{"zz-ok", "extra"}, "Usage: vardeko zz-ok [OPTIONS]\nTry 'vardeko zz-ok --help'",
       "Error: Got unexpected extra argument (extra)\n"},
      {{"zz-take"}, "Usage: vardeko zz-take [OPTIONS] PATH\nTry 'vardeko zz-take --help'", "Error: "},
      {{"zz-ok", "-h"}, "Usage: vardeko zz-ok [OPTIONS]\n", "Error: No such option: -h\n"},
      {{"zz-group", "--version"}, "Usage: vardeko zz-group [OPTIONS] COMMAND [ARGS]...\n",
       "Error: No such option: --version\n"},
      {{"zz-group", "nope", "--help"}, "Usage: vardeko zz-group [OPTIONS] COMMAND [ARGS]...\n",
       "Error: No such command 'nope'.\n"},
      {{"zz-ok", "zz-fail"}, "Usage: vardeko zz-ok [OPTIONS]\n", "Error: Got unexpected extra argument (zz-fail)\n"},
      {{"zz-group", "inner", "inner"}, "Usage: vardeko zz-group inner [OPTIONS]\n",
       "Error: Got unexpected extra argument (inner)\n"},
  };
  for (const auto& row : rows) {
    auto r = run(row.args);
    EXPECT_EQ(r.status, 2) << row.args.front();
    EXPECT_EQ(r.err.rfind(row.usage, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(row.reason), std::string::npos) << r.err;
    EXPECT_TRUE(trace().empty()) << "no handler runs on a refused command line";
  }
}

TEST(Root, HelpOfASubcommandGoesToStandardOutput) {
  auto r = run({"zz-group", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("vardeko zz-group"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("inner"), std::string::npos) << r.out;
  EXPECT_TRUE(trace().empty());
}

TEST(Root, PositionalReachesItsCommand) {
  auto r = run({"zz-take", "/some/where"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(trace(), std::vector<std::string>{"took /some/where"});
}

}  // namespace
}  // namespace vardeko::cli
