// How commands end: _fail and _clean_exit through the root in this process,
// the warning after a stored secret, and the turn's profile.
#include "vardeko/cli_exits.hpp"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/cli.hpp"
#include "vardeko/cli_test_support.hpp"

namespace vardeko::cli {
namespace {

using testing_cli::Captured;

std::vector<std::string>& trace() {
  static std::vector<std::string> t;
  return t;
}

struct Recorder {
  ~Recorder() { trace().push_back("cleaned up"); }
};

void declare() {
  static std::once_flag once;
  std::call_once(once, [] {
    add_commands([](CLI::App& root) {
      static std::string how, message;
      auto* command = root.add_subcommand("zz-exits");
      command->add_option("how", how)->required();
      command->add_option("message", message);
      command->callback([] {
        Recorder recorder;
        if (how == "fail") _fail(message);
        if (how == "clean") _clean_exit(message);
        if (how == "held") {
          access::Transaction held;
          _fail(message);
        }
        if (how == "caught") {
          try {
            _fail(message);
          } catch (const std::exception&) {
            trace().push_back("caught as an error");
          }
        }
      });
    });
  });
}

struct Outcome {
  int status;
  std::string out, err;
};

Outcome run(const std::vector<std::string>& args) {
  declare();
  trace().clear();
  Captured io;
  int status = main(args, "vardeko");
  return {status, io.out(), io.err()};
}

TEST(CommandExits, FailAndCleanExitLines) {
  struct Case {
    const char* how;
    std::string message;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"fail", "token 123456:AAbc_d-E is wrong", 1, "error: token <redacted-token> is wrong\n"},
      {"fail", "GET https://api.telegram.org/bot99:abc/getMe failed", 1,
       "error: GET https://api.telegram.org/bot<redacted-token>/getMe failed\n"},
      {"fail", "fetch /file/botSECRET?x=1", 1, "error: fetch /file/bot<redacted-token>?x=1\n"},
      {"fail", "", 1, "error: \n"},
      {"fail", "first\nsecond", 1, "error: first\nsecond\n"},
      {"clean", "no owner set \xe2\x80\x94 run: vardeko auth claim", 0,
       "vardeko: no owner set \xe2\x80\x94 run: vardeko auth claim\n"},
      {"clean", "", 0, "vardeko: \n"},
      // A start refusal can quote an error text; a token never gets through.
      {"clean", "won't start: 42:secret-part", 0, "vardeko: won't start: <redacted-token>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = run({"zz-exits", c.how, c.message});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(trace(), std::vector<std::string>{"cleaned up"});
  }
}

TEST(CommandExits, TheExitIsNotCaughtAsAnError) {
  auto r = run({"zz-exits", "caught", "boom"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: boom\n");
  EXPECT_EQ(trace(), std::vector<std::string>{"cleaned up"});
}

TEST(CommandExits, AHeldTransactionIsLeftBeforeTheProcessEnds) {
  testing_support::StateFolder state{"cliexit"};
  auto r = run({"zz-exits", "held", "no"});
  EXPECT_EQ(r.status, 1);
  // Another thread gets the access transaction at once.
  auto other = std::async(std::launch::async, [] {
    access::Transaction t({.timeout = 1.0});
    return true;
  });
  EXPECT_TRUE(other.get());
}

TEST(CommandExits, KeychainWarningNamesTheBackendInForce) {
  struct Case {
    const char* backend;
    std::string_view line;
  };
  for (const Case& c : {Case{"file", FILE_SECRETS_WARNING}, Case{"keychain", KEYCHAIN_ACCESS_WARNING},
                        Case{" File ", FILE_SECRETS_WARNING}}) {
    SCOPED_TRACE(c.backend);
    testing_support::ScopedEnv env;
    env.set("VARDEKO_SECRETS_BACKEND", c.backend).set("VARDEKO_SECRETS_DIR", "/elsewhere");
    Captured io;
    _warn_keychain_access();
    EXPECT_EQ(io.out(), std::string(c.line) + "\n");
    EXPECT_EQ(io.err(), "");
  }
  EXPECT_EQ(FILE_SECRETS_WARNING,
            "warning: secrets are files under ~/.vardeko/secrets (mode 0600); any process running as this user can "
            "read them.");
  EXPECT_EQ(KEYCHAIN_ACCESS_WARNING,
            "warning: Keychain items are stored for unattended daemon access; any process running as this macOS "
            "user can read them.");
}

TEST(CommandExits, TurnProfileIsTheTrimmedVariable) {
  testing_support::ScopedEnv env;
  env.set("VARDEKO_TURN_PROFILE", " work ");
  EXPECT_EQ(_turn_profile(), "work");
  env.set("VARDEKO_TURN_PROFILE", " \t ");
  EXPECT_EQ(_turn_profile(), std::nullopt);
  env.set("VARDEKO_TURN_PROFILE", "Not-A-Slug");
  EXPECT_EQ(_turn_profile(), "Not-A-Slug") << "not checked here";
  env.unset("VARDEKO_TURN_PROFILE");
  EXPECT_EQ(_turn_profile(), std::nullopt);
}

}  // namespace
}  // namespace vardeko::cli
