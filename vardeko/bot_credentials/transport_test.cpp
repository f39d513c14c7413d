// The vault tool's vetting and one exchange with it, against the native
// stand-in installed in a private home folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/bot_credentials/test_support.hpp"

namespace vardeko::bot_credentials {
namespace {

using testing_vault::json;
using testing_vault::process_gone;
using testing_vault::set_mode;
using testing_vault::VaultHome;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The code of the CredentialError `f` throws, or "<none>".
using bot_credentials::testing_vault::code_of;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// --- the time budget ---------------------------------------------------------------

TEST(TimeoutSeconds, BoundsTheBudget) {
  EXPECT_EQ(_timeout_seconds(1), 1.0);
  EXPECT_EQ(_timeout_seconds(0.25), 0.25);
  EXPECT_EQ(_timeout_seconds(15), 15.0);
  EXPECT_EQ(_timeout_seconds(30), 15.0);
  EXPECT_EQ(_timeout_seconds(json(30)), 15.0);
  EXPECT_EQ(_timeout_seconds(json(0.5)), 0.5);
  for (double bad : {0.0, -1.0, -0.0, std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(code_of([&] { _timeout_seconds(bad); }), "invalid_request") << bad;
  }
  for (const json& bad : {json(true), json(false), json("1"), json(nullptr), json::array({1}), json(0), json(-2)}) {
    EXPECT_EQ(code_of([&] { _timeout_seconds(bad); }), "invalid_request") << bad.dump();
  }
}

// --- vetting the tool ------------------------------------------------------------------

TEST(InstalledTarnix, AcceptsTheLauncherLinkIntoTheRuntimeFolder) {
  VaultHome vault;
  EXPECT_EQ(installed_tarnix(), fs::canonical(vault.tool));
}

TEST(InstalledTarnix, VaultFolderVariableRefusesEvenWhenEmpty) {
  VaultHome vault;
  for (const char* value : {"", "/somewhere"}) {
    vault.env.set("TARNIX_SECRETS_DIR", value);
    EXPECT_EQ(code_of([] { installed_tarnix(); }), "permission_denied") << "[" << value << "]";
  }
}

TEST(InstalledTarnix, AcceptsEveryNativeSignature) {
  const std::vector<std::string> signatures{"\xCA\xFE\xBA\xBE", "\xBE\xBA\xFE\xCA", "\xCA\xFE\xBA\xBF",
                                            "\xBF\xBA\xFE\xCA", "\xFE\xED\xFA\xCE", "\xCE\xFA\xED\xFE",
                                            "\xFE\xED\xFA\xCF", "\xCF\xFA\xED\xFE", "\x7F" "ELF"};
  for (const auto& magic : signatures) {
    VaultHome vault;
    fs::remove(vault.tool);
    testing_support::write_file(vault.tool, magic + std::string(60, '\0'));
    set_mode(vault.tool, 0755);
    EXPECT_EQ(installed_tarnix(), fs::canonical(vault.tool)) << "signature " << json(magic).dump();
  }
}

TEST(InstalledTarnix, OverrideNamesTheToolInsteadOfTheLauncher) {
  VaultHome vault;
  fs::remove(vault.launcher);  // only the override can find it now
  vault.env.set("VARDEKO_TARNIX_BIN", vault.tool.string());
  EXPECT_EQ(installed_tarnix(), fs::canonical(vault.tool));

  // A relative override counts from the working folder.
  fs::path before = fs::current_path();
  fs::current_path(vault.home);
  vault.env.set("VARDEKO_TARNIX_BIN", ".tarnix-runtime/bin/tarnix");
  fs::path found;
  std::string code = code_of([&] { found = installed_tarnix(); });
  fs::current_path(before);
  EXPECT_EQ(code, "<none>");
  EXPECT_EQ(found, fs::canonical(vault.tool));
}

TEST(InstalledTarnix, HomeReachedThroughALinkIsCheckedOnlyUpToTheRuntimeFolder) {
  VaultHome vault;
  // The same home, reached through a link: the real home is then not among
  // the tool's ancestors, and the walk ends at the runtime folder.
  fs::path linked = vault.home.parent_path() / "home-link";
  fs::create_directory_symlink(vault.home, linked);
  config::LoadContext c;
  c.home = linked;
  c.env.emplace("VARDEKO_STATE_DIR", (linked / ".vardeko").string());
  config::ScopedLoadContext load(c);
  set_mode(vault.home, 0770);
  EXPECT_EQ(installed_tarnix(), fs::canonical(vault.tool));
  set_mode(vault.runtime, 0775);
  EXPECT_EQ(code_of([] { installed_tarnix(); }), "unavailable") << "the runtime folder is still checked";
}

struct Refusal {
  std::string label;
  std::function<void(VaultHome&)> arrange;
};

TEST(InstalledTarnix, RefusesAnythingButTheUsersOwnNativeTool) {
  auto outside_copy = [](VaultHome& v) {
    fs::path other = v.home / "elsewhere" / "tarnix";
    fs::create_directories(other.parent_path());
    set_mode(other.parent_path(), 0755);
    fs::copy_file(testing_vault::stand_in_program(), other);
    set_mode(other, 0755);
    return other;
  };
  auto replace_tool = [](VaultHome& v, std::string_view content) {
    fs::remove(v.tool);
    testing_support::write_file(v.tool, content);
    set_mode(v.tool, 0755);
  };
  const std::vector<Refusal> refusals{
      {"no runtime folder", [](VaultHome& v) { fs::remove_all(v.runtime); }},
      {"runtime folder is a link",
       [](VaultHome& v) {
         fs::path real = v.home / "real-runtime";
         fs::rename(v.runtime, real);
         fs::create_directory_symlink(real, v.runtime);
         fs::remove(v.launcher);
         fs::create_symlink(real / "bin" / "tarnix", v.launcher);
       }},
      {"runtime folder mode 775", [](VaultHome& v) { set_mode(v.runtime, 0775); }},
      {"runtime folder writable by others", [](VaultHome& v) { set_mode(v.runtime, 0757); }},
      {"runtime folder is a file",
       [](VaultHome& v) {
         fs::remove_all(v.runtime);
         testing_support::write_file(v.runtime, "x");
       }},
      {"no launcher", [](VaultHome& v) { fs::remove(v.launcher); }},
      {"launcher links outside the runtime folder",
       [&](VaultHome& v) {
         fs::path other = outside_copy(v);
         fs::remove(v.launcher);
         fs::create_symlink(other, v.launcher);
       }},
      {"override names a file outside the runtime folder",
       [&](VaultHome& v) { v.env.set("VARDEKO_TARNIX_BIN", outside_copy(v).string()); }},
      {"override set but empty", [](VaultHome& v) { v.env.set("VARDEKO_TARNIX_BIN", ""); }},
      {"override names a missing file",
       [](VaultHome& v) { v.env.set("VARDEKO_TARNIX_BIN", (v.runtime / "bin" / "nope").string()); }},
      {"a script with an interpreter line",
       [&](VaultHome& v) { replace_tool(v, "#!/bin/sh\necho '{\"protocol_version\":1}'\n"); }},
      {"shorter than four bytes", [&](VaultHome& v) { replace_tool(v, "\x7F" "EL"); }},
      {"an empty file", [&](VaultHome& v) { replace_tool(v, ""); }},
      {"another signature", [&](VaultHome& v) { replace_tool(v, "MZ\x90\x00" + std::string(60, '\0')); }},
      {"not executable", [](VaultHome& v) { set_mode(v.tool, 0644); }},
      {"tool is a folder",
       [](VaultHome& v) {
         fs::remove(v.tool);
         fs::create_directory(v.tool);
         set_mode(v.tool, 0755);
       }},
      {"tool writable by its group", [](VaultHome& v) { set_mode(v.tool, 0775); }},
      {"tool writable by others", [](VaultHome& v) { set_mode(v.tool, 0757); }},
      {"folder between tool and runtime folder group-writable",
       [](VaultHome& v) { set_mode(v.tool.parent_path(), 0775); }},
      {"home folder group-writable", [](VaultHome& v) { set_mode(v.home, 0770); }},
      {"home folder writable by others", [](VaultHome& v) { set_mode(v.home, 0703); }},
  };
  for (const auto& r : refusals) {
    VaultHome vault;
    r.arrange(vault);
    EXPECT_EQ(code_of([] { installed_tarnix(); }), "unavailable") << r.label;
  }
}

TEST(InstalledTarnix, RefusesItemsOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  const uid_t stranger = 54321;
  for (const std::string which : {"runtime", "tool", "bin", "home"}) {
    VaultHome vault;
    fs::path target = which == "runtime" ? vault.runtime
                      : which == "tool"  ? vault.tool
                      : which == "bin"   ? vault.tool.parent_path()
                                         : vault.home;
    ASSERT_EQ(::chown(target.c_str(), stranger, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(code_of([] { installed_tarnix(); }), "unavailable") << which;
  }
}

// --- one exchange ----------------------------------------------------------------------

json ok_reply(const json& result) { return json{{"protocol_version", 1}, {"ok", true}, {"result", result}}; }

json status_request() { return json{{"protocol_version", 1}, {"op", "status"}, {"timeout_ms", 1000}}; }

TEST(VaultTransport, SendsCompactAsciiJsonAndReturnsTheResult) {
  VaultHome vault;
  vault.env.set("VARDEKO_BOT_TOKEN", "1:secret").set("telegram_bot_token_2", "2:secret").set("P2_KEEP", "kept");
  // A descriptor this process leaves open across exec must still not reach the tool.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  vault.answer("probe", ok_reply(json{{"value", "x"}, {"n", 2}}));
  json payload{{"protocol_version", 1}, {"op", "probe"}, {"text", "caf\u00e9 \U0001F600"}, {"list", {1, 2}}};
  json result = _transport(payload, 5);
  ::close(leaked);

  EXPECT_EQ(result, (json{{"value", "x"}, {"n", 2}}));
  auto calls = vault.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.input,
            R"({"protocol_version":1,"op":"probe","text":"caf\u00e9 \ud83d\ude00","list":[1,2]})");
  EXPECT_EQ(call.argv, (std::vector<std::string>{fs::canonical(vault.tool).string(), "secrets", "_rpc"}));
  EXPECT_FALSE(call.has_env("VARDEKO_BOT_TOKEN"));
  EXPECT_FALSE(call.has_env("telegram_bot_token_2"));
  EXPECT_TRUE(call.has_env("P2_KEEP"));
  EXPECT_EQ(call.pgid, call.pid) << "leads a process group of its own";
  EXPECT_EQ(call.sid, call.pid) << "and a session of its own";
  EXPECT_EQ(call.fds, (std::vector<int>{0, 1, 2}));
}

struct EnvelopeCase {
  std::string label;
  std::string reply;  // standard output as it is
  std::string exit = "0";
  std::string expected;  // a code, or "<none>" for success
};

TEST(VaultTransport, JudgesTheReplyEnvelope) {
  const std::vector<EnvelopeCase> cases{
      {"success with an empty result", R"({"protocol_version":1,"ok":true,"result":{}})", "0", "<none>"},
      {"white space around the reply", " \n\t{\"protocol_version\":1,\"ok\":true,\"result\":{}}\n\n", "0", "<none>"},
      {"success but exit status 3", R"({"protocol_version":1,"ok":true,"result":{}})", "3", "unavailable"},
      {"success but ended by a signal", R"({"protocol_version":1,"ok":true,"result":{}})", "term", "unavailable"},
      {"result missing", R"({"protocol_version":1,"ok":true})", "0", "unavailable"},
      {"result a list", R"({"protocol_version":1,"ok":true,"result":[]})", "0", "unavailable"},
      {"result null", R"({"protocol_version":1,"ok":true,"result":null})", "0", "unavailable"},
      {"version true", R"({"protocol_version":true,"ok":true,"result":{}})", "0", "incompatible_runtime"},
      {"version 1.0", R"({"protocol_version":1.0,"ok":true,"result":{}})", "0", "incompatible_runtime"},
      {"version 1e0", R"({"protocol_version":1e0,"ok":true,"result":{}})", "0", "incompatible_runtime"},
      {"version as text", R"({"protocol_version":"1","ok":true,"result":{}})", "0", "incompatible_runtime"},
      {"version 2", R"({"protocol_version":2,"ok":true,"result":{}})", "0", "incompatible_runtime"},
      {"version missing", R"({"ok":true,"result":{}})", "0", "incompatible_runtime"},
      {"version wrong on an error reply", R"({"protocol_version":2,"ok":false,"error":{"code":"locked"}})", "0",
       "incompatible_runtime"},
      {"ok as the number 1", R"({"protocol_version":1,"ok":1,"result":{}})", "0", "unavailable"},
      {"ok as text", R"({"protocol_version":1,"ok":"true","result":{}})", "0", "unavailable"},
      {"ok missing", R"({"protocol_version":1,"result":{}})", "0", "unavailable"},
      {"error locked", R"({"protocol_version":1,"ok":false,"error":{"code":"locked"}})", "0", "locked"},
      {"error locked, exit 7", R"({"protocol_version":1,"ok":false,"error":{"code":"locked"}})", "7", "locked"},
      {"error missing", R"({"protocol_version":1,"ok":false,"error":{"code":"missing","message":"x"}})", "0",
       "missing"},
      {"error code outside the table", R"({"protocol_version":1,"ok":false,"error":{"code":"exploded"}})", "0",
       "unavailable"},
      {"error code not text", R"({"protocol_version":1,"ok":false,"error":{"code":3}})", "0", "unavailable"},
      {"empty error object", R"({"protocol_version":1,"ok":false,"error":{}})", "0", "unavailable"},
      {"error as bare text", R"({"protocol_version":1,"ok":false,"error":"locked"})", "0", "unavailable"},
      {"no error at all", R"({"protocol_version":1,"ok":false})", "0", "unavailable"},
      {"ok 1 with an error object", R"({"protocol_version":1,"ok":1,"error":{"code":"conflict"}})", "0", "conflict"},
      {"empty output", "", "0", "incompatible_runtime"},
      {"output cut short", R"({"protocol_version":1,"ok":tr)", "0", "incompatible_runtime"},
      {"not an object", R"([{"protocol_version":1,"ok":true,"result":{}}])", "0", "incompatible_runtime"},
      {"two values", R"({"protocol_version":1,"ok":true,"result":{}} {})", "0", "incompatible_runtime"},
      {"bytes that are not UTF-8", "{\"protocol_version\":1,\"ok\":true,\"result\":{\"a\":\"\xff\"}}", "0",
       "incompatible_runtime"},
      {"a repeated key: the last counts", R"({"protocol_version":1,"ok":false,"ok":true,"result":{}})", "0",
       "<none>"},
  };
  for (const auto& c : cases) {
    VaultHome vault;
    vault.script("reply", c.reply);
    vault.script("exit", c.exit);
    json result;
    EXPECT_EQ(code_of([&] { result = _transport(status_request(), 5); }), c.expected) << c.label;
    if (c.expected == "<none>") {
      EXPECT_EQ(result, json::object()) << c.label;
    }
    EXPECT_EQ(vault.calls().size(), 1u) << c.label;
  }
}

TEST(VaultTransport, RequestOfExactlyTheCapIsSentAndOneByteMoreIsNot) {
  VaultHome vault;
  vault.answer("", ok_reply(json::object()));
  json payload{{"protocol_version", 1}, {"op", "status"}, {"pad", ""}};
  const std::size_t bare = json(payload).dump().size();  // ASCII, compact: the encoded size
  payload["pad"] = std::string(MAX_OUTPUT - bare, 'p');
  EXPECT_EQ(_transport(payload, 5), json::object());
  auto calls = vault.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].input.size(), MAX_OUTPUT);

  payload["pad"] = std::string(MAX_OUTPUT - bare + 1, 'p');
  EXPECT_EQ(code_of([&] { _transport(payload, 5); }), "invalid_request");
  EXPECT_EQ(vault.calls().size(), 1u) << "no process is started";

  // The cap is on the encoded bytes: a control character is written as six.
  payload["pad"] = std::string((MAX_OUTPUT - bare) / 6 + 1, '\x01');
  EXPECT_EQ(code_of([&] { _transport(payload, 5); }), "invalid_request");
  EXPECT_EQ(vault.calls().size(), 1u);
}

TEST(VaultTransport, OutputOfExactlyTheCapIsAcceptedOnEachStream) {
  const std::string reply = R"({"protocol_version":1,"ok":true,"result":{}})";
  struct Case {
    std::string label;
    std::string out, err;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"stdout at the cap", reply + std::string(MAX_OUTPUT - reply.size(), ' '), "", "<none>"},
      {"stdout one byte over", reply + std::string(MAX_OUTPUT - reply.size() + 1, ' '), "", "unavailable"},
      {"stdout far over", reply + std::string(4 * MAX_OUTPUT, ' '), "", "unavailable"},
      {"stderr at the cap", reply, std::string(MAX_OUTPUT, 'e'), "<none>"},
      {"stderr one byte over", reply, std::string(MAX_OUTPUT + 1, 'e'), "unavailable"},
  };
  for (const auto& c : cases) {
    VaultHome vault;
    vault.script("reply", c.out);
    if (!c.err.empty()) vault.script("stderr", c.err);
    json result;
    EXPECT_EQ(code_of([&] { result = _transport(status_request(), 5); }), c.expected) << c.label;
    if (c.expected == "<none>") {
      EXPECT_EQ(result, json::object()) << "standard error never reaches the result";
    }
  }
}

TEST(VaultTransport, AToolThatAnswersBeforeReadingDoesNotDeadlock) {
  VaultHome vault;
  // Both sides write far more than a pipe holds before anyone reads.
  vault.script("early", "");
  vault.script("stderr", std::string(MAX_OUTPUT, 'e'));
  vault.script("reply", R"({"protocol_version":1,"ok":true,"result":{"early":true}})");
  json payload{{"protocol_version", 1}, {"op", "status"}, {"pad", std::string(60000, 'p')}};
  EXPECT_EQ(_transport(payload, 5), (json{{"early", true}}));
  auto calls = vault.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].input, json(payload).dump()) << "the whole request arrived";
}

TEST(VaultTransport, AToolThatStopsReadingIsNotAFailureByItself) {
  VaultHome vault;
  vault.script("no-read", "");
  vault.answer("", ok_reply(json{{"read", false}}));
  json payload{{"protocol_version", 1}, {"op", "status"}, {"pad", std::string(MAX_OUTPUT - 100, 'p')}};
  EXPECT_EQ(_transport(payload, 5), (json{{"read", false}})) << "the broken pipe did not end this process either";
}

TEST(VaultTransport, ToolPastTheDeadlineIsStoppedWithItsGroup) {
  VaultHome vault;
  vault.answer("", ok_reply(json::object()));
  vault.script("delay", "20");
  auto start = Clock::now();
  EXPECT_EQ(code_of([] { _transport(status_request(), 0.5); }), "unavailable");
  double spent = seconds_since(start);
  EXPECT_GE(spent, 0.45);
  EXPECT_LT(spent, 5.0);
  auto calls = vault.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(process_gone(calls[0].pid)) << "the tool was killed and reaped";
}

TEST(VaultTransport, LeftoverHoldingTheOutputEndsTheExchangeAtTheDeadline) {
  VaultHome vault;
  vault.answer("", ok_reply(json::object()));
  vault.script("grandchild", "hold");
  auto start = Clock::now();
  EXPECT_EQ(code_of([] { _transport(status_request(), 0.5); }), "unavailable");
  EXPECT_LT(seconds_since(start), 5.0);
  auto calls = vault.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].grandchild);
  EXPECT_TRUE(testing_support::wait_until([&] { return process_gone(*calls[0].grandchild); }))
      << "the whole group is killed";
}

TEST(VaultTransport, LeftoverOfASuccessfulExchangeIsKilledToo) {
  VaultHome vault;
  vault.answer("", ok_reply(json{{"done", true}}));
  vault.script("grandchild", "detach");
  EXPECT_EQ(_transport(status_request(), 5), (json{{"done", true}}));
  auto calls = vault.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].grandchild);
  EXPECT_TRUE(testing_support::wait_until([&] { return process_gone(*calls[0].grandchild); }));
  EXPECT_TRUE(process_gone(calls[0].pid));
}

TEST(VaultTransport, RefusalsBeforeTheToolRunsStartNothing) {
  VaultHome vault;
  vault.answer("", ok_reply(json::object()));
  EXPECT_EQ(code_of([] { _transport(status_request(), 0); }), "invalid_request");
  EXPECT_EQ(code_of([] { _transport(status_request(), std::nan("")); }), "invalid_request");
  vault.env.set("TARNIX_SECRETS_DIR", "");
  EXPECT_EQ(code_of([] { _transport(status_request(), 5); }), "permission_denied");
  vault.env.unset("TARNIX_SECRETS_DIR");
  set_mode(vault.runtime, 0777);
  EXPECT_EQ(code_of([] { _transport(status_request(), 5); }), "unavailable");
  EXPECT_TRUE(vault.calls().empty());
}

TEST(VaultTransport, ExchangesOnSeveralThreadsAreIndependent) {
  VaultHome vault;
  vault.answer("a", ok_reply(json{{"op", "a"}}));
  vault.answer("b", ok_reply(json{{"op", "b"}}));
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      std::string op = i % 2 ? "a" : "b";
      try {
        json r = _transport(json{{"protocol_version", 1}, {"op", op}, {"timeout_ms", 5000}}, 10);
        if (r == json{{"op", op}}) ++right;
      } catch (const CredentialError&) {
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 8);
  EXPECT_EQ(vault.calls().size(), 8u);
}

}  // namespace
}  // namespace vardeko::bot_credentials
