#include "vardeko/turngate/card.hpp"

#include <gtest/gtest.h>

#include "testing/state_folder.hpp"
#include "vardeko/turngate/gate.hpp"

namespace vardeko::turngate {
namespace {

class SessionCardTest : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"turngate-card"};
  std::string home() const { return folder.home.string(); }
};

TEST_F(SessionCardTest, EmptyFolderCard) {
  Snapshot snap{.running = 2, .queued = 1, .cap = 8,
                .holders = {Holder{.id = "11111111", .cwd = "/elsewhere", .status = "running", .started = 1.0}}};
  EXPECT_EQ(format_session_card(home() + "/proj", "'proj'", {.snap = snap, .now = 10.0}),
            "**Sessions — 'proj'**\n"
            "\n"
            "| Field | Value |\n"
            "| --- | --- |\n"
            "| Folder | `~/proj` |\n"
            "| This folder | 0 running, 0 waiting |\n"
            "| All folders | 2 running, 1 waiting (cap 8) |\n"
            "\n"
            "No harness turn is using this folder right now.\n"
            "\n"
            "`/session kill <id>` stops one row. `/session prune` drops waiters on this folder. `/new` forgets this "
            "lane's transcript; it does not stop another bot.");
  // No folder at all: "—" between backticks and the empty card.
  std::string absent = format_session_card(std::nullopt, "the active node", {.snap = snap, .now = 10.0});
  EXPECT_NE(absent.find("| Folder | `—` |\n| This folder | 0 running, 0 waiting |"), std::string::npos) << absent;
  EXPECT_NE(absent.find("No harness turn is using this folder right now."), std::string::npos);
}

TEST_F(SessionCardTest, FolderCardOrdersRunningNewestFirst) {
  const std::string cwd = home() + "/w";
  Snapshot snap{.running = 2, .queued = 1, .cap = 4,
                .holders = {Holder{.id = "aaaaaaaa", .cwd = cwd, .status = "running", .started = 100.0,
                                   .profile = "main", .harness = "claude"},
                            Holder{.id = "bbbbbbbb", .cwd = cwd, .status = "waiting", .started = 300.0},
                            Holder{.id = "cccccccc", .cwd = cwd, .status = "running", .started = 200.0,
                                   .profile = "a|b", .thread = "bugs  fix", .harness = "codex"}}};
  EXPECT_EQ(format_session_card(cwd, "'w'", {.snap = snap, .now = 3900.0}),
            "**Sessions — 'w'**\n"
            "\n"
            "| Field | Value |\n"
            "| --- | --- |\n"
            "| Folder | `~/w` |\n"
            "| This folder | 2 running, 1 waiting |\n"
            "| All folders | 2 running, 1 waiting (cap 4) |\n"
            "\n"
            "| Id | Bot | Harness | Thread | Status | Age |\n"
            "| --- | --- | --- | --- | --- | --- |\n"
            "| `cccccccc` | a\\|b | codex | bugs fix | running | 1h 1m |\n"
            "| `aaaaaaaa` | main | claude | default | running | 1h 3m |\n"
            "| `bbbbbbbb` | — | — | default | waiting | 1h 0m |\n"
            "\n"
            "`/session kill <id>` stops one row. `/session prune` drops waiters on this folder. `/new` forgets this "
            "lane's transcript; it does not stop another bot.");
}

TEST_F(SessionCardTest, NodeCard) {
  Snapshot snap{.running = 1, .queued = 0, .cap = 8,
                .holders = {Holder{.id = "dddddddd", .cwd = "/srv/app", .status = "running", .started = 50.0,
                                   .profile = "ops", .node = "App", .harness = "orv"}}};
  EXPECT_EQ(format_session_card(std::nullopt, "'app'",
                                {.snap = snap, .now = 65.0, .folders = std::vector<std::string>{home() + "/x", "", "/srv/app"},
                                 .node_id = "app"}),
            "**Sessions — 'app'**\n"
            "\n"
            "| Field | Value |\n"
            "| --- | --- |\n"
            "| Node | 'app' |\n"
            "| Folders | `~/x`, `/srv/app` |\n"
            "| This node | 1 running, 0 waiting |\n"
            "| All folders | 1 running, 0 waiting (cap 8) |\n"
            "\n"
            "| Id | Folder | Bot | Harness | Thread | Status | Age |\n"
            "| --- | --- | --- | --- | --- | --- | --- |\n"
            "| `dddddddd` | `/srv/app` | ops | orv | default | running | 15s |\n"
            "\n"
            "`/session kill <id>` stops one row. `/session prune` drops waiters on the folder you are in now, not this "
            "whole node. `/new` forgets this lane's transcript; it does not stop another bot.");
  std::string empty = format_session_card(std::nullopt, "n", {.snap = Snapshot{}, .now = 0.0,
                                                              .folders = std::vector<std::string>{""}});
  EXPECT_NE(empty.find("| Folders | — |"), std::string::npos) << empty;
  EXPECT_NE(empty.find("No harness turn is using this node right now."), std::string::npos) << empty;
}

TEST_F(SessionCardTest, LiveGateIsReadWhenNoSnapshotIsGiven) {
  auto g = reset(3, false);
  auto h = g->hold("/live", {{"profile", "bot"}});
  std::string card = format_session_card("/live", "'live'");
  EXPECT_NE(card.find("| `" + h.hid() + "` | bot | — | default | running | 0s |"), std::string::npos) << card;
  EXPECT_NE(card.find("| All folders | 1 running, 0 waiting (cap 3) |"), std::string::npos) << card;
  reset();
}

TEST_F(SessionCardTest, HoldersForNode) {
  std::filesystem::path real = folder.tmp / "real";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, folder.tmp / "alias");
  const std::string key = *cwd_key(real.string());
  Snapshot snap{.holders = {Holder{.id = "1", .cwd = key, .status = "running", .node = "Straße"},
                            Holder{.id = "2", .cwd = "/other", .status = "running", .node = ""},
                            Holder{.id = "1", .cwd = key, .status = "running", .node = "x"},
                            Holder{.id = "3", .cwd = "/unresolved/raw", .status = "waiting", .node = "y"},
                            Holder{.id = "4", .cwd = "", .status = "waiting", .node = "z"}}};
  auto ids = [](const std::vector<Holder>& hs) {
    std::string out;
    for (const Holder& h : hs) out += h.id;
    return out;
  };
  EXPECT_EQ(ids(holders_for_node(snap, "STRASSE")), "1");
  EXPECT_EQ(ids(holders_for_node(snap, "")), "2");
  EXPECT_EQ(ids(holders_for_node(snap, "none", {(folder.tmp / "alias").string()})), "1");
  EXPECT_EQ(ids(holders_for_node(snap, "none", {"/unresolved/raw", ""})), "3");
  EXPECT_EQ(ids(holders_for_node(snap, "straße", {key})), "1");  // matched twice, listed once
}

TEST_F(SessionCardTest, ShortPathAndAgeLabel) {
  EXPECT_EQ(_short_path(""), "—");
  EXPECT_EQ(_short_path(home()), "~");
  EXPECT_EQ(_short_path(home() + "/a/b"), "~/a/b");
  EXPECT_EQ(_short_path(home() + "er/a"), home() + "er/a");
  EXPECT_EQ(_short_path("/var/x"), "/var/x");
  struct Case {
    double diff;
    const char* want;
  };
  for (const Case& c : {Case{-5, "0s"}, Case{0, "0s"}, Case{59.9, "59s"}, Case{60, "1m"}, Case{3599, "59m"},
                        Case{3600, "1h 0m"}, Case{25 * 3600 + 61, "25h 1m"}}) {
    EXPECT_EQ(_age_label(1000.0, 1000.0 + c.diff), c.want) << c.diff;
  }
}

}  // namespace
}  // namespace vardeko::turngate
