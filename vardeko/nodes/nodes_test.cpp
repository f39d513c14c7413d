// Node records, the desktop home folder and the runs of the `tarnix` tool.
#include "vardeko/nodes/nodes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "testing/support.hpp"
#include "testing/tarnix_stand_in.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/nodes/test_support.hpp"

namespace vardeko::nodes {
namespace {
namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TarnixReply;
using testing_support::TarnixStandIn;
using testing_support::TempDir;
using testing_support::write_file;

// --- Records ---------------------------------------------------------------------

TEST(NodeRecord, DerivedValues) {
  struct Case {
    const char* label;
    Node node;
    bool hosted, unmounted, remote;
    std::optional<std::string> seat;
    bool routable;
  };
  const Case cases[] = {
      {"grant without mode", Node{.id = "s", .row_uuid = "r1"}, true, false, false, "r1", true},
      {"local grant, no folder", Node{.id = "s", .row_uuid = "r1", .grant_mode = "local"}, false, true, false,
       std::nullopt, false},
      {"local grant with remote ref",
       Node{.id = "s", .row_uuid = "r1", .grant_mode = "local", .remote_ref = "me@x/s"}, false, true, true,
       "me@x/s", true},
      {"local grant with folder", Node{.id = "s", .directory = "/w", .row_uuid = "r1", .grant_mode = "local"},
       false, false, false, std::nullopt, true},
      {"mode differing in case", Node{.id = "s", .row_uuid = "r1", .grant_mode = "Local"}, true, false, false,
       "r1", true},
      {"hosted mode", Node{.id = "s", .row_uuid = "r1", .grant_mode = "hosted"}, true, false, false, "r1", true},
      {"remote", Node{.id = "n", .remote_ref = "me@x/n"}, false, false, true, "me@x/n", true},
      {"hosted and remote", Node{.id = "n", .row_uuid = "r1", .remote_ref = "me@x/n"}, true, false, true, "r1",
       true},
      {"plain without folder", Node{.id = "n"}, false, false, false, std::nullopt, false},
      {"plain with folder", Node{.id = "n", .directory = "/w"}, false, false, false, std::nullopt, true},
      {"empty row uuid counts as present", Node{.id = "n", .row_uuid = ""}, true, false, false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.node.hosted_share(), c.hosted);
    EXPECT_EQ(c.node.unmounted_share(), c.unmounted);
    EXPECT_EQ(c.node.remote(), c.remote);
    EXPECT_EQ(c.node.seat_ref(), c.seat);
    EXPECT_EQ(c.node.routable(), c.routable);
  }
}

TEST(NodeRecord, FolderPathsResolveDeduplicateAndKeepOrder) {
  TempDir tmp{"nodes-folders"};
  fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "a");
  fs::create_directories(base / "b");
  fs::create_symlink(base / "b", base / "link");
  std::string a = (base / "a").string();
  std::string b = (base / "b").string();

  Node node{.id = "n", .directory = a, .domains = {a + "/", "relative/b", "", a + "/./"}};
  EXPECT_EQ(node.folder_paths(), std::vector<std::string>{a});

  // Domains first, then the directory; a link resolves to its target, and
  // a folder that does not exist still counts, as far as it resolves.
  Node linked{.id = "n", .directory = a, .domains = {(base / "link").string(), (base / "gone/x/..").string()}};
  EXPECT_EQ(linked.folder_paths(), (std::vector<std::string>{b, (base / "gone").string(), a}));

  EXPECT_TRUE(Node{.id = "n"}.folder_paths().empty());
  EXPECT_EQ((Node{.id = "n", .domains = {"/"}}.folder_paths()), std::vector<std::string>{"/"});
  // A NUL byte would cut the path short at the system call; it is skipped.
  EXPECT_TRUE((Node{.id = "n", .domains = {a + std::string(1, '\0') + "x"}}.folder_paths().empty()));
}

TEST(NodeRecord, EqualityHashAndMatchDefaults) {
  Node one{.id = "n", .domains = {"/a", "/b"}};
  Node two{.id = "n", .domains = {"/b", "/a"}};
  EXPECT_NE(one, two);
  EXPECT_EQ(one, (Node{.id = "n", .domains = {"/a", "/b"}}));
  EXPECT_EQ(std::hash<Node>{}(one), std::hash<Node>{}(Node{.id = "n", .domains = {"/a", "/b"}}));
  std::unordered_set<Node> set{one, two, one};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_NE(one, (Node{.id = "n", .domains = {"/a", "/b"}, .role = "owner"}));

  Match match{.node = one, .message = ""};
  EXPECT_EQ(match.note, "");
}

TEST(NodeRecord, ScopedCopiesTheVisibleNodes) {
  Registry full{.nodes = {{"a", Node{.id = "a"}}, {"b", Node{.id = "b"}}}, .configured = true, .home = "/h"};
  Registry empty = full.scoped({});
  EXPECT_TRUE(empty.nodes.empty());
  EXPECT_TRUE(empty.configured);
  EXPECT_EQ(empty.home, "/h");

  NodeMap visible{{"b", Node{.id = "b"}}};
  Registry narrowed = full.scoped(visible);
  visible.emplace_back("c", Node{.id = "c"});
  EXPECT_EQ(narrowed.nodes.size(), 1u);
  EXPECT_EQ(full.nodes.size(), 2u);
  EXPECT_EQ(node_entry(narrowed.nodes, "b"), &narrowed.nodes[0].second);
  EXPECT_EQ(node_entry(narrowed.nodes, "a"), nullptr);
}

TEST(NodeRecord, Constants) {
  EXPECT_EQ(SHARED_MARK, "\xF0\x9F\xA4\x9D");
  EXPECT_EQ(REMOTE_MARK, "\xF0\x9F\x9B\xB0\xEF\xB8\x8F");
  EXPECT_EQ(SHARED_NOTE, "shared \xE2\x80\x94 another account's node");
  EXPECT_EQ(NO_NODE_AVAILABLE, "\xE2\x9A\xA0\xEF\xB8\x8F No node is available.");
  EXPECT_EQ(LIST_TIMEOUT, std::chrono::seconds(10));
  EXPECT_EQ(DESCRIPTION_MAX, 150);
}

// --- Desktop home --------------------------------------------------------------------

using nodes_testing::NodesTool;
using DesktopHome = NodesTool;

TEST_F(DesktopHome, OverrideIsTrimmedAndFinal) {
  fs::create_directories(base / "other");
  write_file(state / "tarnix.json", nlohmann::json{{"home", (base / "other").string()}}.dump());
  env.set("VARDEKO_TARNIX_HOME", "  " + home.string() + "/ \t");
  EXPECT_EQ(tarnix_home(), home.string());

  env.set("VARDEKO_TARNIX_HOME", (base / "missing").string());
  EXPECT_EQ(tarnix_home(), std::nullopt);  // the pointer file is not consulted

  env.set("VARDEKO_TARNIX_HOME", "").set("VARDEKO_WRENGAL_HOME", home.string());
  EXPECT_EQ(tarnix_home(), home.string());

  // Blanks count as set: they hide the sibling's override, and after
  // trimming the pointer file decides.
  env.set("VARDEKO_TARNIX_HOME", "   ");
  EXPECT_EQ(tarnix_home(), (base / "other").string());
}

TEST_F(DesktopHome, PathsAreExpandedMadeAbsoluteAndNormalised) {
  fs::create_directories(base / "user/desk");
  fs::create_directory_symlink(home, base / "via");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"~/desk", (base / "user/desk").string()},
      {"~", (base / "user").string()},
      {home.string() + "//", home.string()},
      {(base / "x/../desk/.").string(), home.string()},
      {(base / "via").string(), (base / "via").string()},  // links are kept
      {"~no-such-account-here/desk", std::nullopt},
      {(base / "state").string(), std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    env.set("VARDEKO_TARNIX_HOME", value);
    EXPECT_EQ(tarnix_home(), expected) << value;
  }

  fs::path previous = fs::current_path();
  fs::current_path(base);
  env.set("VARDEKO_TARNIX_HOME", "desk");
  auto relative = tarnix_home();
  fs::current_path(previous);
  EXPECT_EQ(relative, home.string());
}

TEST_F(DesktopHome, PointerFile) {
  write_file(base / "afile", "x");
  auto pointer = [&](const std::string& text) { write_file(state / "tarnix.json", text); };
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {nlohmann::json{{"home", home.string()}, {"other", 1}}.dump(), home.string()},
      {nlohmann::json{{"home", " " + home.string() + "/"}}.dump(), home.string()},
      {nlohmann::json::array({home.string()}).dump(), std::nullopt},
      {R"({"home": 5})", std::nullopt},
      {R"({"home": null})", std::nullopt},
      {R"({"other": "x"})", std::nullopt},
      {R"({"home": "   "})", std::nullopt},
      {nlohmann::json{{"home", (base / "afile").string()}}.dump(), std::nullopt},
      {nlohmann::json{{"home", (base / "missing").string()}}.dump(), std::nullopt},
      {"{not json", std::nullopt},
      {"", std::nullopt},
      {"{\"home\": \"" + home.string() + "\", \"x\": \"\xFF\"}", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    pointer(text);
    EXPECT_EQ(tarnix_home(), expected) << text;
  }
}

TEST_F(DesktopHome, PointerFileChoiceAndUnreadableFiles) {
  EXPECT_EQ(tarnix_home(), std::nullopt);  // no override, no pointer file

  write_file(state / "wrengal.json", nlohmann::json{{"home", home.string()}}.dump());
  EXPECT_EQ(tarnix_home(), home.string());

  // When both exist the newer name wins, even with a home that is no folder.
  write_file(state / "tarnix.json", R"({"home": "/no/such/folder"})");
  EXPECT_EQ(tarnix_home(), std::nullopt);

  fs::remove(state / "tarnix.json");
  fs::create_directories(state / "tarnix.json");
  EXPECT_EQ(tarnix_home(), std::nullopt);  // a folder in its place is unreadable
}

TEST_F(DesktopHome, ValidHomeTakesOnlyText) {
  EXPECT_EQ(_valid_home(nlohmann::json(home.string())), home.string());
  EXPECT_EQ(_valid_home(nlohmann::json(7)), std::nullopt);
  EXPECT_EQ(_valid_home(nlohmann::json(true)), std::nullopt);
  EXPECT_EQ(_valid_home(nlohmann::json::object()), std::nullopt);
  EXPECT_EQ(_valid_home(nlohmann::json("")), std::nullopt);
  EXPECT_EQ(_valid_home(nlohmann::json(home.string() + std::string(1, '\0'))), std::nullopt);
}

// --- Runs of the tool ---------------------------------------------------------------

using ToolRuns = NodesTool;

TEST_F(ToolRuns, ListArgumentsAndHome) {
  env.set("TARNIX_HOME", "/somewhere/else");
  tool.reply("list-account", {.out = "account list\n"});
  tool.reply("list", {.out = "home list\n"});
  EXPECT_EQ(_tarnix_list(home.string(), {.include_account = true}), "account list\n");
  EXPECT_EQ(_tarnix_list(home.string()), "home list\n");
  auto calls = tool.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"list", "--include-account", "--json"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"list", "--json"}));
  for (const auto& call : calls) EXPECT_EQ(call.home, home.string());
}

TEST_F(ToolRuns, ExitStatusAndOutputDecoding) {
  struct Case {
    TarnixReply reply;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{.out = "{\"nodes\": []}", .status = 0}, "{\"nodes\": []}"},
      {{.out = "{\"nodes\": []}", .status = 1}, std::nullopt},
      {{.out = "", .status = 0}, ""},
      {{.out = "partial", .status = 2, .err = "broken"}, std::nullopt},
      {{.out = "out\n", .status = 0, .err = "noise on stderr\n"}, "out\n"},
      {{.out = "a\r\nb\rc\n", .status = 0}, "a\nb\nc\n"},
      {{.out = "caf\xC3\xA9 \xFF!", .status = 0}, "caf\xC3\xA9 \xEF\xBF\xBD!"},
      {{.out = "  spaced  \n", .status = 0}, "  spaced  \n"},
  };
  for (const auto& c : cases) {
    tool.reply("list", c.reply);
    EXPECT_EQ(_tarnix_list(home.string()), c.expected) << c.reply.out;
  }
}

TEST_F(ToolRuns, ProgramThatCannotStart) {
  tool.reply("list", {.out = "x"});
  {
    config::ScopedLoadContext missing{[this] {
      config::LoadContext c;
      c.env = {{"VARDEKO_STATE_DIR", state.string()}, {"VARDEKO_TARNIX_BIN", (base / "no-such-tool").string()}};
      return c;
    }()};
    EXPECT_EQ(_tarnix_list(home.string()), std::nullopt);
  }
  write_file(base / "not-executable", "#!/bin/sh\necho x\n");
  {
    config::ScopedLoadContext plain{[this] {
      config::LoadContext c;
      c.env = {{"VARDEKO_STATE_DIR", state.string()}, {"VARDEKO_TARNIX_BIN", (base / "not-executable").string()}};
      return c;
    }()};
    EXPECT_EQ(_account_email(home.string()), std::nullopt);
  }
  // A bare program name is looked up on the search path at the call.
  fs::create_directories(base / "bin");
  fs::create_symlink(tool.program(), base / "bin/tarnix");
  env.prepend_path(base / "bin");
  config::ScopedLoadContext bare{[this] {
    config::LoadContext c;
    c.env = {{"VARDEKO_STATE_DIR", state.string()}};
    return c;
  }()};
  EXPECT_EQ(_tarnix_list(home.string()), "x");
}

TEST_F(ToolRuns, ChildNeverReadsTheCallersInput) {
  tool.reply("list", {.out = "{}"});
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "{\"command\": \"from stdin\"}\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  int saved = ::dup(0);
  ::dup2(fds[0], 0);
  ::close(fds[0]);

  auto out = _tarnix_list(home.string());
  std::string rest;
  char buffer[256];
  for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) > 0;) rest.append(buffer, static_cast<std::size_t>(n));
  ::dup2(saved, 0);
  ::close(saved);

  EXPECT_EQ(out, "{}");
  EXPECT_EQ(rest, input);
  ASSERT_EQ(tool.calls().size(), 1u);
  EXPECT_EQ(tool.calls()[0].input, "");
}

bool running(pid_t pid) {
  auto stat = platform::files::read_file_if_exists("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

TEST_F(ToolRuns, SlowToolIsKilledAtTheLimit) {
  tool.reply("list", {.out = "late", .sleep_seconds = 30});
  auto start = std::chrono::steady_clock::now();
  auto out = _run_tarnix(home.string(), {"list", "--json"}, std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out, std::nullopt);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(3));
  ASSERT_EQ(tool.calls().size(), 1u);
  auto call = tool.calls()[0];
  ASSERT_TRUE(call.sleep_pid.has_value());
  // Neither the tool nor what it started stays running.
  EXPECT_TRUE(testing_support::wait_until([&] { return !running(call.pid) && !running(*call.sleep_pid); },
                                          std::chrono::seconds(5)));
}

TEST_F(ToolRuns, AccountEmail) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Logged in as me@example.com\n", "me@example.com"},
      {"Logged in as me@example.com.\n", "me@example.com."},
      {"Status: Logged in as me@x.io (pro plan)", "me@x.io"},
      {"Logged in as a@b\nLogged in as c@d\n", "a@b"},
      {"Logged in as nobody\nLogged in as c@d\n", "c@d"},
      {"Logged in as Logged in as c@d", "c@d"},
      {"Logged in as a@b@c", "a@b@c"},
      {"Logged in as a@\xC3\xA9x\xC2\xA0tail", "a@\xC3\xA9x"},  // a no-break space ends it
      {"logged in as a@b", std::nullopt},
      {"Logged in as  a@b", std::nullopt},
      {"Logged in as @b", std::nullopt},
      {"Logged in as a@", std::nullopt},
      {"Logged in as a@@", "a@@"},
      {"Logged in as\ta@b", std::nullopt},
      {"Not logged in", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    tool.reply("login", {.out = text});
    EXPECT_EQ(_account_email(home.string()), expected) << text;
  }
  tool.reply("login", {.out = "Logged in as me@example.com", .status = 1});
  EXPECT_EQ(_account_email(home.string()), std::nullopt);
  for (const auto& call : tool.calls()) {
    EXPECT_EQ(call.args, (std::vector<std::string>{"login", "--status"}));
    EXPECT_EQ(call.home, home.string());
  }
}

}  // namespace
}  // namespace vardeko::nodes
