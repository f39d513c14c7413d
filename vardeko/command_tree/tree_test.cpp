// The whole command tree, run in this process through the command-line root
// with recording handlers, and once through the built program.
#include "vardeko/command_tree/tree.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "testing/support.hpp"
#include "vardeko/addons.hpp"
#include "vardeko/cli.hpp"
#include "vardeko/command_tree/declare.hpp"
#include "vardeko/commands.hpp"

namespace vardeko::command_tree {
namespace {

class Captured {
 public:
  Captured() : out_old_(std::cout.rdbuf(out_.rdbuf())), err_old_(std::cerr.rdbuf(err_.rdbuf())) {}
  ~Captured() {
    std::cout.rdbuf(out_old_);
    std::cerr.rdbuf(err_old_);
  }
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  std::ostringstream out_, err_;
  std::streambuf* out_old_;
  std::streambuf* err_old_;
};

struct Outcome {
  int status;
  std::string out, err;
};

Outcome run(const std::vector<std::string>& args) {
  commands::declare_commands();
  Captured io;
  int status = cli::main(args, "vardeko");
  return {status, io.out(), io.err()};
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// "name=value" for each value the handler got, in order.
std::string shown(const Args& args) {
  std::string out;
  for (const auto& [name, value] : args.values()) out += (out.empty() ? "" : " ") + name + "=" + show(value);
  return out;
}

bool starts_with(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// --- values the parser hands to handlers --------------------------------------

struct Call {
  std::vector<std::string> args;
  std::string handler;
  std::string values;
};

TEST(CommandTree, HandlersReceiveTheDeclaredValues) {
  testing_support::TempDir tmp;
  const std::string missing = (tmp / "nowhere.ogg").string();
  const std::vector<Call> calls = {
      {{"inspect-video", missing}, "inspect_video_command", "path='" + missing + "'"},
      {{"voice", "setup"}, "voice_setup_command", "model=none command_json=none yes=false"},
      {{"voice", "setup", "--model", "turbo", "--command", "[\"w\",\"{wav}\"]", "--yes"}, "voice_setup_command",
       "model='turbo' command_json='[\"w\",\"{wav}\"]' yes=true"},
      {{"voice", "status", "--json"}, "voice_status_command", "as_json=true"},
      {{"voice", "echo", "on"}, "voice_echo_command", "mode='on'"},
      {{"voice", "keep", "off"}, "voice_keep_command", "mode='off'"},
      {{"voice", "off"}, "voice_off_command", ""},
      {{"voice", "test", missing}, "voice_test_command", "path='" + missing + "'"},
      {{"profile", "list"}, "profile_list", ""},
      {{"profile", "add", "alpha"}, "profile_add", "slug='alpha' label='' grant_owner=true"},
      {{"profile", "add", "alpha", "--no-grant-owner", "--label", "Work"}, "profile_add",
       "slug='alpha' label='Work' grant_owner=false"},
      {{"profile", "set-token", "alpha"}, "profile_set_token", "slug='alpha' label=none"},
      {{"profile", "enable", "alpha"}, "profile_enable", "slug='alpha'"},
      {{"profile", "disable", "alpha"}, "profile_disable", "slug='alpha'"},
      {{"profile", "rm", "alpha", "--yes"}, "profile_rm", "slug='alpha' delete_token=false yes=true"},
      {{"profile", "status"}, "profile_status", "slug=none"},
      {{"profile", "status", "alpha"}, "profile_status", "slug='alpha'"},
      {{"persona", "list"}, "persona_list", "as_json=false"},
      {{"persona", "list", "--json"}, "persona_list", "as_json=true"},
      {{"persona", "show", "coach"}, "persona_show", "token='coach' as_json=false"},
      {{"persona", "add", "--title", "Coach"}, "persona_add",
       "persona_id=none title='Coach' display_name=none body=none file_path=none from_dir=none force=false "
       "as_json=false"},
      {{"persona", "set", "coach", "--display-name", "C"}, "persona_set",
       "token='coach' title=none display_name='C' file_path=none as_json=false"},
      {{"persona", "apply", "coach", "a", "b"}, "persona_apply", "persona_id='coach' slugs=['a', 'b']"},
      {{"persona", "unapply", "a"}, "persona_unapply", "slugs=['a']"},
      {{"persona", "rm", "demo"}, "persona_rm", "token='demo' yes=false"},
      {{"persona", "reset-builtin"}, "persona_reset_builtin", "item_id=none as_json=false"},
      {{"persona", "new-file", "demo", "notes.md"}, "persona_new_file", "token='demo' rel='notes.md' body=''"},
      {{"persona", "rm-file", "demo", "notes.md", "--yes"}, "persona_rm_file", "token='demo' rel='notes.md' yes=true"},
      {{"skill", "add"}, "skill_add", "file_path=none name=none body=none as_json=false"},
      {{"skill", "set", "s", "--description", "d"}, "skill_set",
       "token='s' file_path=none name=none description='d' as_json=false"},
      {{"skill", "import", missing}, "skill_import", "path='" + missing + "' force=false as_json=false"},
      {{"skill", "reset-builtin"}, "skill_reset_builtin", "item_id=none as_json=false"},
      {{"skill", "new-file", "demo", "notes.md"}, "skill_new_file", "token='demo' rel='notes.md' body=''"},
      {{"lane", "status"}, "lane_status", ""},
      {{"lane", "use", "openrouter"}, "lane_use", "mode='openrouter'"},
      {{"ack", "set-model", "m1"}, "ack_set_model", "model='m1'"},
      {{"ack", "set-judge", "m2"}, "ack_set_judge", "model='m2'"},
      {{"qim", "clear"}, "qim_clear", ""},
      {{"passcode", "relock-on-new"}, "passcode_relock_on_new", "mode=none"},
      {{"passcode", "relock-on-restart", "on"}, "passcode_relock_on_restart", "mode='on'"},
      {{"passcode", "relock-on-node-switch", "off"}, "passcode_relock_on_node_switch", "mode='off'"},
      {{"passcode", "relock-on-thread-switch"}, "passcode_relock_on_thread_switch", "mode=none"},
      {{"passcode", "clear"}, "passcode_clear", "yes=false"},
      {{"config", "set-name", "Ada"}, "config_set_name", "name='Ada'"},
      {{"config", "handoff", "ai"}, "config_handoff", "mode='ai'"},
      {{"config", "handoff"}, "config_handoff", "mode=none"},
      {{"config", "timeout"}, "config_timeout", "idle=none max_timeout=none"},
      {{"config", "timeout", "--max", "3h"}, "config_timeout", "idle=none max_timeout='3h'"},
      {{"decisions"}, "decisions_cmd", "args=[]"},
      {{"decisions", "-x", "--y=1", "z", "--help-me"}, "decisions_cmd", "args=['-x', '--y=1', 'z', '--help-me']"},
      {{"decisions", "--", "--help", "-v"}, "decisions_cmd", "args=['--help', '-v']"},
      {{"decisions", "list", "--", "--", "b"}, "decisions_cmd", "args=['list', '--', 'b']"},
      {{"auth", "claim"}, "auth_claim", "wait=60"},
      {{"auth", "claim", "--wait", "5"}, "auth_claim", "wait=5"},
      {{"auth", "status"}, "auth_status", ""},
      {{"send"}, "send",
       "text=none file_paths=[] as_document=false voice_file=none voice_text_file=none voice_transcript_file=none "
       "voice_provider=none caption=none operation_id=none profile_slug=none user_id=none to_owner=false yes=false"},
      {{"send", "hi", "--file", "c", "--file", "a", "--file", "b", "--user", "42", "--owner", "--yes"}, "send",
       "text='hi' file_paths=['c', 'a', 'b'] as_document=false voice_file=none voice_text_file=none "
       "voice_transcript_file=none voice_provider=none caption=none operation_id=none profile_slug=none user_id=42 "
       "to_owner=true yes=true"},
      {{"send", "--voice-file", missing}, "send",
       "text=none file_paths=[] as_document=false voice_file='" + missing +
           "' voice_text_file=none voice_transcript_file=none voice_provider=none caption=none operation_id=none "
           "profile_slug=none user_id=none to_owner=false yes=false"},
      {{"delivery", "clear", "--all"}, "delivery_clear", "clear_all=true profile_slug=none user_id=none"},
      {{"delivery", "clear", "--profile", "work", "--user", "7"}, "delivery_clear",
       "clear_all=false profile_slug='work' user_id=7"},
      {{"access", "list"}, "access_list", "profile_slug='default'"},
      {{"access", "add-user", "5"}, "access_add_user",
       "user_id=5 label='' role='member' nodes=[] threads=[] profile_slug='default'"},
      {{"access", "add-user", "5", "--role", "owner", "--node", "n1", "--node", "n2", "--thread", "t", "--profile",
        "work"},
       "access_add_user", "user_id=5 label='' role='owner' nodes=['n1', 'n2'] threads=['t'] profile_slug='work'"},
      {{"access", "multi-user", "off"}, "access_multi_user", "mode='off'"},
      {{"access", "multi-user"}, "access_multi_user", "mode=none"},
      {{"access", "grant", "5", "mac"}, "access_grant", "user_id=5 node='mac' threads=[] profile_slug='default'"},
      {{"access", "revoke", "5", "mac"}, "access_revoke", "user_id=5 node='mac' profile_slug='default'"},
      {{"access", "allow-rename", "5"}, "access_allow_rename", "user_id=5 profile_slug='default'"},
      {{"access", "deny-rename", "5"}, "access_deny_rename", "user_id=5 profile_slug='default'"},
      {{"group", "add", "--id=-100123", "--member", "1", "--member", "2", "--node", "mac"}, "group_add",
       "chat_id='-100123' members=[1, 2] node='mac' label='' profile_slug='default'"},
      {{"group", "list"}, "group_list", "profile_slug='default'"},
      {{"group", "rm", "--id=-100123"}, "group_rm", "chat_id='-100123' profile_slug='default'"},
      {{"group", "add-member", "9", "--id=-1"}, "group_add_member", "user_id=9 chat_id='-1' profile_slug='default'"},
      {{"group", "rm-member", "9", "--id=-1"}, "group_rm_member", "user_id=9 chat_id='-1' profile_slug='default'"},
      {{"group", "ignore-bot", "9", "--id=-1"}, "group_ignore_bot", "bot_id=9 chat_id='-1' profile_slug='default'"},
      {{"inbox"}, "inbox", "as_json=false"},
      {{"inbox", "--json"}, "inbox", "as_json=true"},
  };
  // The program's own handlers go in first, so each recording below stands in for one of them.
  commands::declare_commands();
  for (const auto& call : calls) {
    std::vector<std::string> seen;
    ScopedHandler record(call.handler, [&](const Args& args) { seen.push_back(shown(args)); });
    auto r = run(call.args);
    EXPECT_EQ(r.status, 0) << join(call.args) << "\n" << r.err;
    EXPECT_EQ(seen, std::vector<std::string>{call.values}) << join(call.args);
  }
}

// --- refusals of the parser ---------------------------------------------------------

TEST(CommandTree, RefusedCommandLinesEndWithUsageAndStatus2) {
  testing_support::TempDir tmp;
  std::filesystem::create_directories(tmp / "folder");
  const std::string folder = (tmp / "folder").string();
  struct Row {
    std::vector<std::string> args;
    std::string usage;
  };
  const std::vector<Row> rows = {
      {{"-h"}, "Usage: vardeko [OPTIONS]"},
      {{"nope"}, "Usage: vardeko [OPTIONS]"},
      {{"voice", "-h"}, "Usage: vardeko voice [OPTIONS]"},
      {{"voice", "echo", "ON"}, "Usage: vardeko voice echo [OPTIONS] MODE"},
      {{"voice", "keep", "yes"}, "Usage: vardeko voice keep [OPTIONS] MODE"},
      {{"voice", "test"}, "Usage: vardeko voice test [OPTIONS] PATH"},
      {{"steer", "drain-hook"}, "Usage: vardeko steer drain-hook [OPTIONS]"},
      {{"profile", "add"}, "Usage: vardeko profile add [OPTIONS] SLUG"},
      {{"profile", "list", "extra"}, "Usage: vardeko profile list [OPTIONS]"},
      {{"persona", "add"}, "Usage: vardeko persona add [OPTIONS]"},
      {{"persona", "apply", "coach"}, "Usage: vardeko persona apply [OPTIONS] PERSONA_ID SLUGS..."},
      {{"persona", "unapply"}, "Usage: vardeko persona unapply [OPTIONS] SLUGS..."},
      {{"skill", "add", "--id", "x"}, "Usage: vardeko skill add [OPTIONS]"},
      {{"lane", "use"}, "Usage: vardeko lane use [OPTIONS] MODE"},
      {{"passcode", "relock-on-new", "ON"}, "Usage: vardeko passcode relock-on-new [OPTIONS] MODE"},
      {{"config", "handoff", "AI"}, "Usage: vardeko config handoff [OPTIONS] MODE"},
      {{"config", "timeout", "--max"}, "Usage: vardeko config timeout [OPTIONS]"},
      {{"auth", "set-owner"}, "Usage: vardeko auth set-owner [OPTIONS] CHAT_ID"},
      {{"auth", "set-owner", "12x"}, "Usage: vardeko auth set-owner [OPTIONS] CHAT_ID"},
      {{"auth", "claim", "--wait", "soon"}, "Usage: vardeko auth claim [OPTIONS]"},
      {{"send", "--voice-file", folder}, "Usage: vardeko send [OPTIONS] TEXT"},
      {{"send", "--user", "me"}, "Usage: vardeko send [OPTIONS] TEXT"},
      {{"access", "add-user", "5", "--role", "admin"}, "Usage: vardeko access add-user [OPTIONS] USER_ID"},
      {{"access", "add-user", "5", "--role", "Owner"}, "Usage: vardeko access add-user [OPTIONS] USER_ID"},
      {{"access", "multi-user", "maybe"}, "Usage: vardeko access multi-user [OPTIONS] MODE"},
      {{"access", "grant", "5"}, "Usage: vardeko access grant [OPTIONS] USER_ID NODE"},
      {{"group", "add", "--id=-1", "--node", "mac"}, "Usage: vardeko group add [OPTIONS]"},
      {{"group", "add", "--id=-1", "--member", "x", "--node", "mac"}, "Usage: vardeko group add [OPTIONS]"},
      {{"group", "add", "--member", "1", "--node", "mac"}, "Usage: vardeko group add [OPTIONS]"},
      {{"group", "add", "--id=-1", "--member", "1"}, "Usage: vardeko group add [OPTIONS]"},
      {{"group", "rm"}, "Usage: vardeko group rm [OPTIONS]"},
      {{"inbox", "extra"}, "Usage: vardeko inbox [OPTIONS]"},
      {{"inbox", "--raw"}, "Usage: vardeko inbox [OPTIONS]"},
  };
  int calls = 0;
  std::vector<std::unique_ptr<ScopedHandler>> everything;
  for (const char* name : {"voice_echo_command", "voice_keep_command", "voice_test_command", "profile_add",
                           "profile_list", "persona_add", "persona_apply", "persona_unapply", "skill_add", "lane_use",
                           "passcode_relock_on_new", "config_handoff", "config_timeout", "auth_set_owner",
                           "auth_claim", "send", "access_add_user", "access_multi_user", "access_grant", "group_add",
                           "group_rm", "inbox"}) {
    everything.push_back(std::make_unique<ScopedHandler>(name, [&](const Args&) { ++calls; }));
  }
  for (const auto& row : rows) {
    auto r = run(row.args);
    EXPECT_EQ(r.status, 2) << join(row.args) << "\n" << r.err;
    EXPECT_EQ(r.out, "") << join(row.args);
    EXPECT_TRUE(starts_with(r.err, row.usage)) << join(row.args) << "\n" << r.err;
    EXPECT_NE(r.err.find("\nError: "), std::string::npos) << r.err;
  }
  EXPECT_EQ(calls, 0) << "no handler runs on a refused command line";
}

TEST(CommandTree, GroupsGivenNoCommandShowTheirHelpOnStandardErrorWithStatus2) {
  for (const char* name : {"voice", "steer", "profile", "persona", "skill", "lane", "ack", "qim", "passcode",
                           "config", "auth", "delivery", "access", "group"}) {
    auto r = run({name});
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_NE(r.err.find("vardeko " + std::string(name)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Commands:"), std::string::npos) << r.err;
  }
}

// --- help -----------------------------------------------------------------------------

// The names listed under "Commands:", in the order shown.
std::vector<std::string> listed(const std::string& help) {
  std::vector<std::string> names;
  auto at = help.find("\nCommands:\n");
  if (at == std::string::npos) return names;
  std::istringstream lines(help.substr(at + 11));
  for (std::string line; std::getline(lines, line) && line.size() > 2 && line.rfind("  ", 0) == 0;) {
    std::string name = line.substr(2, line.find(' ', 2) - 2);
    // Other tests of this binary declare commands of their own, all "zz-".
    if (name.rfind("zz-", 0) != 0) names.push_back(name);
  }
  return names;
}

TEST(CommandTree, HelpListsEachGroupsCommandsSortedAndLeavesHiddenOnesOut) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> names;
  };
  const std::vector<Row> rows = {
      {{"--help"},
       {"access",   "ack",   "agent-run", "auth",    "bot-api", "bot-settings", "bot-users", "config",
        "credentials", "daemon", "decisions", "delivery", "group", "inbox",   "init-skill", "install",
        "lane",     "passcode", "persona", "profile", "qim",  "restart", "self-update", "send",
        "skill",    "speech", "steer",     "uninstall", "voice"}},
      {{"voice", "--help"}, {"echo", "keep", "off", "setup", "status", "test"}},
      {{"profile", "--help"}, {"add", "disable", "enable", "list", "rm", "set-token", "status"}},
      {{"persona", "--help"},
       {"add", "apply", "list", "new-file", "reset-builtin", "rm", "rm-file", "set", "show", "unapply"}},
      {{"skill", "--help"}, {"add", "import", "list", "new-file", "reset-builtin", "rm", "rm-file", "set", "show"}},
      {{"lane", "--help"}, {"set-key", "status", "use"}},
      {{"ack", "--help"}, {"set-judge", "set-key", "set-model", "status"}},
      {{"qim", "--help"}, {"clear", "set-key", "status"}},
      {{"passcode", "--help"},
       {"clear", "relock-on-new", "relock-on-node-switch", "relock-on-restart", "relock-on-thread-switch", "set",
        "status"}},
      {{"config", "--help"}, {"handoff", "set-name", "show", "timeout"}},
      {{"auth", "--help"}, {"claim", "set-owner", "set-token", "status"}},
      {{"delivery", "--help"}, {"clear"}},
      {{"access", "--help"}, {"add-user", "allow-rename", "deny-rename", "grant", "list", "multi-user", "revoke"}},
      {{"group", "--help"}, {"add", "add-member", "ignore-bot", "list", "rm", "rm-member"}},
  };
  for (const auto& row : rows) {
    auto r = run(row.args);
    EXPECT_EQ(r.status, 0) << join(row.args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(listed(r.out), row.names) << r.out;
    EXPECT_NE(r.out.find("Show this message and exit."), std::string::npos);
  }
}

TEST(CommandTree, CommandHelpListsOptionsInOrderWithHelpLastAndDefaultsWhereAsked) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> in_order;
    std::vector<std::string> absent;
  };
  const std::vector<Row> rows = {
      {{"profile", "add", "--help"},
       {"--label", "Human label for this bot profile.", "--grant-owner",
        "Grant the current Keychain owner wildcard access on this profile.  [default: grant-owner]", "--help"},
       {}},
      {{"steer", "drain-hook", "--help"}, {"--queue", "Steer queue file to drain.", "--help"}, {"--channel"}},
      {{"auth", "claim", "--help"}, {"--wait", "seconds to wait for your /claim message.  [default: 60]", "--help"}, {}},
      {{"access", "list", "--help"},
       {"--profile", "Profile whose grants should be shown.  [default: default]", "--help"},
       {}},
      {{"access", "add-user", "--help"},
       {"--label", "--role", "[default: member]", "--node", "--thread", "--profile", "Profile to grant.", "--help"},
       {}},
      {{"send", "--help"},
       {"--file", "--as-document", "--voice-file", "--voice-text-file", "--voice-transcript-file", "--voice-provider",
        "--caption", "--operation-id", "--profile", "--user", "--owner", "--yes",
        "Required to actually send. Without it, this is a dry run.", "--help"},
       {}},
      {{"passcode", "clear", "--help"}, {"--yes", "Required to disable the passcode gate.", "--help"}, {}},
      {{"decisions", "--help"}, {"--help", "Show this message and exit."}, {}},
      {{"inbox", "--help"},
       {"--json", "Emit raw update JSON (includes ids + message text \xe2\x80\x94 use to find your chat id).", "--help"},
       {}},
  };
  for (const auto& row : rows) {
    auto r = run(row.args);
    EXPECT_EQ(r.status, 0) << join(row.args) << r.err;
    std::size_t at = 0;
    for (const auto& piece : row.in_order) {
      std::size_t found = r.out.find(piece, at);
      ASSERT_NE(found, std::string::npos) << join(row.args) << ": " << piece << "\n" << r.out;
      at = found + piece.size();
    }
    for (const auto& piece : row.absent) EXPECT_EQ(r.out.find(piece), std::string::npos) << r.out;
  }
}

// --- hidden and attached entries, unknown commands -------------------------------------

TEST(CommandTree, HiddenEntriesRunWhenNamed) {
  auto root = run({"--help"});
  EXPECT_EQ(root.out.find("imessage"), std::string::npos);
  EXPECT_EQ(root.out.find("inspect-video"), std::string::npos);

  std::vector<std::string> seen;
  ScopedHandler record("inspect_video_command", [&](const Args& args) { seen.push_back(args.text("path")); });
  EXPECT_EQ(run({"inspect-video", "/no/such/clip.mp4"}).status, 0);
  EXPECT_EQ(seen, std::vector<std::string>{"/no/such/clip.mp4"});

  auto help = run({"imessage", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("vardeko imessage"), std::string::npos) << help.out;
  auto named = run({"imessage", "allow", "+1555"});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.err, "error: vardeko imessage is not available in this build.\n");
}

TEST(CommandTree, CommandsOfPartsNotInThisBuildSayItWithStatus1) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
      {{"profile", "list"}, "error: vardeko profile list is not available in this build.\n"},
      {{"persona", "list"}, "error: vardeko persona list is not available in this build.\n"},
      {{"decisions", "list"}, "error: vardeko decisions is not available in this build.\n"},
      {{"auth", "claim"}, "error: vardeko auth claim is not available in this build.\n"},
      {{"bot-users"}, "error: vardeko bot-users is not available in this build.\n"},
      {{"bot-settings", "show", "--json"}, "error: vardeko bot-settings is not available in this build.\n"},
      {{"bot-api", "status"}, "error: vardeko bot-api is not available in this build.\n"},
      {{"agent-run", "list"}, "error: vardeko agent-run is not available in this build.\n"},
      {{"credentials", "inbox"}, "error: vardeko credentials is not available in this build.\n"},
      {{"speech", "providers"}, "error: vardeko speech is not available in this build.\n"},
  };
  for (const auto& [args, err] : rows) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << join(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
}

TEST(CommandTree, VersionWinsOverAnyCommandAfterIt) {
  int calls = 0;
  ScopedHandler record("profile_list", [&](const Args&) { ++calls; });
  auto r = run({"--version", "profile", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "vardeko, version 0.64.38\n");
  EXPECT_EQ(calls, 0);
}

// --- group handlers -----------------------------------------------------------------------

TEST(CommandTree, PersonaAndSkillHandlersRunAsSoonAsACommandIsNamed) {
  for (const std::string group : {"persona", "skill"}) {
    std::vector<std::string> trace;
    ScopedHandler seed(group + "_cmd", [&](const Args&) { trace.push_back("seed"); });
    ScopedHandler list(group + "_list", [&](const Args&) { trace.push_back("list"); });
    ScopedHandler show(group + "_show", [&](const Args&) { trace.push_back("show"); });

    EXPECT_EQ(run({group}).status, 2);
    EXPECT_EQ(run({group, "--help"}).status, 0);
    EXPECT_TRUE(trace.empty()) << "help alone seeds nothing";

    EXPECT_EQ(run({group, "list"}).status, 0);
    EXPECT_EQ(trace, (std::vector<std::string>{"seed", "list"}));

    trace.clear();
    EXPECT_EQ(run({group, "show"}).status, 2) << "missing token";
    EXPECT_EQ(trace, std::vector<std::string>{"seed"}) << "seeded before the command's words are read";
  }
}

TEST(CommandTree, FailedSeedingEndsTheCommandBeforeItsHandler) {
  int listed_calls = 0;
  ScopedHandler seed("persona_cmd", [](const Args&) { throw addons::AddonsError("addons.json is not valid JSON"); });
  ScopedHandler list("persona_list", [&](const Args&) { ++listed_calls; });
  auto r = run({"persona", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: addons.json is not valid JSON\n");
  EXPECT_EQ(listed_calls, 0);
}

TEST(CommandTree, OtherGroupHandlersDoNothing) {
  std::vector<std::string> seen;
  ScopedHandler record("lane_status", [&](const Args&) { seen.push_back("status"); });
  auto r = run({"lane", "status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(seen, std::vector<std::string>{"status"});
}

// --- the built program -----------------------------------------------------------------------

TEST(CommandTreeProgram, BuiltProgramCarriesTheTree) {
  auto run_program = [](std::vector<std::string> args) {
    args.insert(args.begin(), VARDEKO_BINARY);
    return platform::process::run({.argv = args, .timeout = std::chrono::seconds(30)});
  };
  auto help = run_program({"--help"});
  EXPECT_EQ(help.status.code, 0);
  EXPECT_EQ(listed(help.out).size(), 29u) << help.out;
  auto refused = run_program({"access", "add-user", "5", "--role", "admin"});
  EXPECT_EQ(refused.status.code, 2);
  EXPECT_TRUE(starts_with(refused.err, "Usage: vardeko access add-user [OPTIONS] USER_ID")) << refused.err;
  auto unknown = run_program({"persona", "frobnicate"});
  EXPECT_EQ(unknown.status.code, 2);
  EXPECT_NE(unknown.err.find("Error: No such command 'frobnicate'."), std::string::npos) << unknown.err;
  auto missing = run_program({"send", "--yes"});
  EXPECT_EQ(missing.status.code, 1);
  EXPECT_EQ(missing.err, "error: vardeko send is not available in this build.\n");
}

}  // namespace
}  // namespace vardeko::command_tree
