#include "vardeko/bot_context.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/learning.hpp"

namespace vardeko::bot_context {
namespace {
namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::StandInBin;
using testing_support::StandInReply;
using testing_support::StateFolder;

// A state folder whose configured tool is a recording `tarnix` stand-in.
struct Fixture {
  testing_support::TempDir bin_dir{"vadavuru-bin"};
  StandInBin bin{bin_dir / "bin"};
  fs::path tool = bin.folder() / "tarnix";
  StateFolder state{"vadavuru", {{"VARDEKO_TARNIX_BIN", tool.string()}}};
  std::string home = (state.home / "tarnix-home").string();

  void reply(const StandInReply& r) { bin.add("tarnix", r); }
  std::vector<testing_support::Call> calls() const { return bin.calls("tarnix"); }

  struct Outcome {
    std::string text;
    bool record = false;
    std::string log;
  };
  Outcome ask(VadavuruRequest request) const {
    testing::internal::CaptureStderr();
    auto [text, record] = load_vadavuru(request);
    return {std::move(text), record, testing::internal::GetCapturedStderr()};
  }
  VadavuruRequest request() const { return {.profile = "default", .channel = "telegram", .home = home}; }
};

std::string omitted(const std::string& profile, const std::string& reason) {
  return "[vardeko.bot_context] bot vadavuru omitted profile=" + profile + " reason=" + reason + "\n";
}

TEST(BotVadavuru, AsksTheConfiguredToolForTheBotAndSeat) {
  Fixture f;
  f.reply({.out = R"({"text": "You are the team's bot.", "record": true, "extra": [1]})"});
  auto got = f.ask(f.request());
  EXPECT_EQ(got.text, "You are the team's bot.");
  EXPECT_TRUE(got.record);
  EXPECT_EQ(got.log, "[vardeko.bot_context] bot vadavuru profile=default seat=local bytes=23\n");
  auto calls = f.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"bot", "vadavuru", "--bot", "default", "--seat", "local", "--json"}));
  EXPECT_EQ(calls[0].input, "") << "the tool gets no input of the bridge";
}

TEST(BotVadavuru, SeatWordBotKeyAndProgramChoice) {
  struct Case {
    std::string channel, profile;
    std::optional<std::string> seat_ref;
    std::string key, seat;
  };
  const Case cases[] = {
      {"telegram", "default", std::nullopt, "default", "local"},
      {"telegram", "default", "", "default", "local"},
      {"telegram", "work", "seat-ref-77", "work", "remote"},
      {"whatsapp", "work", std::nullopt, "whatsapp:work", "local"},
      {"imessage", "default", "x", "imessage:default", "remote"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.reply({.out = R"({"text": "v", "record": false})"});
    auto request = f.request();
    request.channel = c.channel;
    request.profile = c.profile;
    request.seat_ref = c.seat_ref;
    auto got = f.ask(request);
    EXPECT_EQ(got.text, "v");
    auto calls = f.calls();
    ASSERT_EQ(calls.size(), 1u) << c.key;
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"bot", "vadavuru", "--bot", c.key, "--seat", c.seat, "--json"}));
    if (c.seat_ref) {
      for (const auto& arg : calls[0].args) EXPECT_NE(arg, "seat-ref-77") << "the reference itself is not passed on";
    }
  }

  // `tarnix_bin` takes the place of the configured tool; an empty one does not.
  Fixture f;
  f.reply({.out = R"({"text": "configured", "record": false})"});
  StandInBin other(f.bin_dir / "other");
  other.add("tarnix", {.out = R"({"text": "chosen", "record": false})"});
  auto request = f.request();
  request.tarnix_bin = (other.folder() / "tarnix").string();
  EXPECT_EQ(f.ask(request).text, "chosen");
  request.tarnix_bin = "";
  EXPECT_EQ(f.ask(request).text, "configured");
}

TEST(BotVadavuru, NoHomeAndBadKeyStartNothing) {
  Fixture f;
  f.reply({.out = R"({"text": "v", "record": true})"});
  struct Case {
    std::optional<std::string> home;
    std::string channel, profile, reason;
  };
  const Case cases[] = {
      {std::nullopt, "telegram", "default", "no-home"},
      {"", "telegram", "default", "no-home"},
      {f.home, "WhatsApp", "default", "bad-key"},
      {f.home, "whats app", "default", "bad-key"},
      {f.home, "whatsapp", "Work", "bad-key"},
      {f.home, "whatsapp", "", "bad-key"},
  };
  for (const Case& c : cases) {
    auto got = f.ask({.profile = c.profile, .channel = c.channel, .home = c.home});
    EXPECT_EQ(got.text, "");
    EXPECT_FALSE(got.record);
    EXPECT_EQ(got.log, omitted(c.profile, c.reason)) << c.channel << "/" << c.profile;
  }
  EXPECT_TRUE(f.calls().empty());
}

TEST(BotVadavuru, EveryBadReplyGivesNothingAndItsReason) {
  struct Case {
    StandInReply reply;
    std::string reason;
  };
  const Case cases[] = {
      {{.err = "usage: tarnix bot: error: argument verb: INVALID CHOICE: 'vadavuru'\n", .exit_code = 2}, "missing-verb"},
      {{.out = "Unknown Command bot\n", .exit_code = 1}, "missing-verb"},
      {{.err = "error: unrecognized arguments: --seat", .exit_code = 2}, "missing-verb"},
      {{.out = R"({"text": "v", "record": true})", .err = "boom", .exit_code = 1}, "nonzero"},
      {{.exit_code = 3}, "nonzero"},
      {{.out = " \n\t \n"}, "empty"},
      {{.out = ""}, "empty"},
      {{.out = "[1, 2]"}, "bad-json"},
      {{.out = "not json"}, "bad-json"},
      {{.out = R"({"text": "v"})"}, "bad-json"},
      {{.out = R"({"record": true})"}, "bad-json"},
      {{.out = R"({"text": "v", "record": 1})"}, "bad-json"},
      {{.out = R"({"text": "v", "record": 0})"}, "bad-json"},
      {{.out = R"({"text": 5, "record": true})"}, "bad-json"},
      {{.out = R"({"text": null, "record": false})"}, "bad-json"},
      {{.out = R"({"text": "v", "record": "true"})"}, "bad-json"},
      {{.out = R"({"text": "", "record": true})"}, "empty"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.reply(c.reply);
    auto got = f.ask(f.request());
    EXPECT_EQ(got.text, "") << c.reply.out << c.reply.err;
    EXPECT_FALSE(got.record);
    EXPECT_EQ(got.log, omitted("default", c.reason)) << c.reply.out << c.reply.err;
    EXPECT_EQ(f.calls().size(), 1u);
  }
}

TEST(BotVadavuru, EmptyUnrecordedTextAndByteCounts) {
  Fixture f;
  f.reply({.out = "\n  {\"record\": false, \"text\": \"\"}  \n"});
  auto got = f.ask(f.request());
  EXPECT_EQ(got.text, "");
  EXPECT_FALSE(got.record);
  EXPECT_EQ(got.log, "[vardeko.bot_context] bot vadavuru profile=default seat=local bytes=0\n");

  f.reply({.out = "{\"record\": false, \"text\": \"\xC3\xA9" "abcd\"}"});
  got = f.ask(f.request());
  EXPECT_EQ(got.text, "\xC3\xA9" "abcd");
  EXPECT_EQ(got.log, "[vardeko.bot_context] bot vadavuru profile=default seat=local bytes=6\n");

  // Escapes in the reply count as the bytes they stand for.
  f.reply({.out = R"({"record": true, "text": "\u00e9\ud83d\ude00"})"});
  got = f.ask(f.request());
  EXPECT_EQ(got.text, "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_TRUE(got.record);
  EXPECT_EQ(got.log, "[vardeko.bot_context] bot vadavuru profile=default seat=local bytes=6\n");
}

TEST(BotVadavuru, UndecodableBytesAreReplaced) {
  Fixture f;
  f.reply({.out = "{\"record\": true, \"text\": \"a\xFF" "b\"}"});
  auto got = f.ask(f.request());
  EXPECT_EQ(got.text, "a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(got.record);
}

TEST(BotVadavuru, ASlowToolIsKilledAtTheLimit) {
  Fixture f;
  const fs::path started = f.bin_dir / "started";
  const fs::path survived = f.bin_dir / "survived";
  // The tool starts a helper of its own and then hangs; both must be gone.
  f.bin.add_script("tarnix", "echo $$ > '" + started.string() + "'; (sleep 4; touch '" + survived.string() +
                                 "') & sleep 30");
  auto start = std::chrono::steady_clock::now();
  auto got = f.ask(f.request());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.log, omitted("default", "timeout"));
  EXPECT_EQ(got.text, "");
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(3900));
  ASSERT_TRUE(fs::exists(started));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(fs::exists(survived)) << "what the tool started was killed with it";
}

TEST(BotVadavuru, StartFailures) {
  Fixture f;
  testing_support::write_file(f.bin_dir / "not-executable", "#!/bin/sh\n");
  ::chmod((f.bin_dir / "not-executable").c_str(), 0600);
  const std::pair<std::string, std::string> cases[] = {
      {(f.bin_dir / "no-such-tool").string(), "missing-binary"},
      {"no-such-tarnix-on-path", "missing-binary"},
      {(f.bin_dir / "not-executable").string(), "oserror"},
      {f.bin_dir.path().string(), "oserror"},
  };
  for (const auto& [program, reason] : cases) {
    auto request = f.request();
    request.tarnix_bin = program;
    auto got = f.ask(request);
    EXPECT_EQ(got.log, omitted("default", reason)) << program;
    EXPECT_EQ(got.text, "");
    EXPECT_FALSE(got.record);
  }
}

TEST(BotVadavuru, TheToolsEnvironment) {
  Fixture f;
  const fs::path dump = f.bin_dir / "env";
  f.bin.add_script("tarnix", "env > '" + dump.string() + "'; printf '{\"text\": \"v\", \"record\": false}'");
  ScopedEnv env;
  env.set("TARNIX_SHARED_NODE", "node-1")
      .set("TARNIX_NODE_SESSION", "sess-1")
      .set("TELEGRAM_BOT_TOKEN", "123456:SECRETTOKEN")
      .set("VARDEKO_BOT_TOKEN_WORK", "654321:OTHERSECRET")
      .set("VADAVURU_PROBE", "kept as is")
      .set("TARNIX_HOME", "/somewhere/else");
  EXPECT_EQ(f.ask(f.request()).text, "v");
  std::string seen = platform::files::read_file(dump);
  EXPECT_NE(seen.find("TARNIX_HOME=" + f.home + "\n"), std::string::npos);
  EXPECT_NE(seen.find("VADAVURU_PROBE=kept as is\n"), std::string::npos);
  for (const char* gone : {"TARNIX_SHARED_NODE", "TARNIX_NODE_SESSION", "SECRETTOKEN", "OTHERSECRET"}) {
    EXPECT_EQ(seen.find(gone), std::string::npos) << gone;
  }

  auto without_home = _env(std::nullopt);
  EXPECT_EQ(without_home.at("TARNIX_HOME"), "/somewhere/else") << "only a given home replaces it";
  EXPECT_EQ(_env("").at("TARNIX_HOME"), "/somewhere/else");
  EXPECT_EQ(_env("/h").at("TARNIX_HOME"), "/h");
  EXPECT_FALSE(without_home.contains("TARNIX_SHARED_NODE"));
  EXPECT_FALSE(without_home.contains("TARNIX_NODE_SESSION"));
  EXPECT_FALSE(without_home.contains("TELEGRAM_BOT_TOKEN"));
  EXPECT_EQ(platform::env::get("TARNIX_SHARED_NODE"), "node-1") << "the bridge's own environment is unchanged";
}

TEST(BotVadavuru, LogLinesCarryNoneOfTheReplyOrTheSeat) {
  Fixture f;
  f.reply({.out = R"({"text": "PRIVATE-NOTE-1", "record": true})", .err = "PRIVATE-NOTE-2"});
  auto request = f.request();
  request.seat_ref = "PRIVATE-SEAT";
  auto got = f.ask(request);
  EXPECT_EQ(got.text, "PRIVATE-NOTE-1");
  EXPECT_EQ(got.log.find("PRIVATE"), std::string::npos);
  f.reply({.out = "PRIVATE-NOTE-3", .err = "PRIVATE-NOTE-4", .exit_code = 1});
  got = f.ask(request);
  EXPECT_EQ(got.log, omitted("default", "nonzero"));
}

TEST(BotVadavuru, TurnsOfSeveralBotsAskAtTheSameTime) {
  Fixture f;
  // The reply names the bot the tool was asked about.
  f.bin.add_script("tarnix", "sleep 0.3; printf '{\"text\": \"for %s\", \"record\": true}' \"$4\"");
  const std::vector<std::string> bots{"alpha", "beta", "gamma", "delta"};
  std::vector<std::pair<std::string, bool>> results(bots.size());
  testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> turns;
  for (std::size_t i = 0; i < bots.size(); ++i) {
    turns.emplace_back([&, i] {
      results[i] = load_vadavuru({.profile = bots[i], .channel = "telegram", .home = f.home});
    });
  }
  for (auto& t : turns) t.join();
  auto took = std::chrono::steady_clock::now() - start;
  testing::internal::GetCapturedStderr();
  for (std::size_t i = 0; i < bots.size(); ++i) {
    EXPECT_EQ(results[i].first, "for " + bots[i]);
    EXPECT_TRUE(results[i].second);
  }
  EXPECT_LT(took, std::chrono::milliseconds(1100)) << "the runs overlap";
}

TEST(MissingVerb, RecognisesTheToolsAnswerToAnUnknownCommand) {
  const std::pair<std::string, bool> cases[] = {
      {"error: argument command: invalid choice: 'vadavuru'", true},
      {"INVALID CHOICE", true},
      {"Unknown Command: bot", true},
      {"tarnix: error: unrecognized arguments: --seat local", true},
      {"xxInvalid Commandxx", true},
      {"invalid  choice", false},
      {"unknown", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(learning::MISSING_VERB().search(text), expected) << text;
}

}  // namespace
}  // namespace vardeko::bot_context
