#include "vardeko/turngate/file.hpp"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/state/core.hpp"
#include "vardeko/turngate/gate.hpp"

namespace vardeko::turngate {
namespace {

using testing_support::wait_until;

class SnapshotFileTest : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"turngate-file", {{"VARDEKO_MAX_TURNS", "6"}}};
  std::filesystem::path file() const { return config::state_paths().TURNGATE_FILE; }
  void put(const std::string& text) { testing_support::write_file(file(), text); }
};

TEST_F(SnapshotFileTest, ExactBytes) {
  Snapshot snap{.running = 1,
                .queued = 1,
                .cap = 2,
                .holders = {Holder{.id = "0a1b2c3d",
                                   .cwd = "/home/é/\"q\"\\\n\x01",
                                   .status = "running",
                                   .started = 1700000000.25,
                                   .profile = "default",
                                   .node = "home",
                                   .thread = "",
                                   .harness = "claude",
                                   .session = "s-1"},
                            Holder{.id = "ffffffff", .cwd = "", .status = "waiting", .started = 5.0}}};
  EXPECT_EQ(_snapshot_text(snap),
            R"({"running": 1, "queued": 1, "cap": 2, "holders": [{"id": "0a1b2c3d", "cwd": "/home/\u00e9/\"q\"\\\n\u0001", )"
            R"("status": "running", "started": 1700000000.25, "profile": "default", "node": "home", "thread": "", )"
            R"("harness": "claude", "session": "s-1"}, {"id": "ffffffff", "cwd": "", "status": "waiting", "started": 5.0, )"
            R"("profile": "", "node": "", "thread": "", "harness": "", "session": ""}]})");
  _write_snapshot_file(snap);
  EXPECT_EQ(folder.read(file()), _snapshot_text(snap));
  EXPECT_EQ(read_snapshot(), snap);
}

TEST_F(SnapshotFileTest, NonAsciiFolderKeyRoundTrips) {
  Snapshot snap{.running = 1, .queued = 0, .cap = 3,
                .holders = {Holder{.id = "abcdef01", .cwd = "/tmp/ç😀", .status = "running", .started = 12.5}}};
  _write_snapshot_file(snap);
  std::string text = folder.read(file());
  EXPECT_NE(text.find(R"(/tmp/\u00e7\ud83d\ude00)"), std::string::npos) << text;
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  EXPECT_EQ(read_snapshot(), snap);
}

TEST_F(SnapshotFileTest, DamagedFilesReadAsDefinedSnapshots) {
  const Holder good{.id = "aa", .cwd = "/g", .status = "running", .started = 1.5};
  const std::string good_json = R"({"id": "aa", "cwd": "/g", "status": "running", "started": 1.5})";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    Snapshot want;
  };
  const Snapshot empty{.running = 0, .queued = 0, .cap = 6};
  std::vector<Case> cases{
      {"missing", std::nullopt, empty},
      {"array", "[1, 2]", empty},
      {"bare string", R"("running")", empty},
      {"not json", "{running", empty},
      {"not utf-8", "{\"running\": 1, \"cwd\": \"\xff\"}", empty},
      {"empty object", "{}", empty},
      {"cap 0", R"({"cap": 0})", empty},
      {"cap -3, running -2", R"({"cap": -3, "running": -2})", Snapshot{.running = 0, .queued = 0, .cap = 1}},
      {"fractions and strings", R"({"running": 2.9, "queued": " 3 ", "cap": true})",
       Snapshot{.running = 2, .queued = 3, .cap = 1}},
      {"negative fraction truncates toward zero", R"({"running": -0.5, "cap": "-7"})", Snapshot{.cap = 1}},
      {"running as 2.5 text", "{\"running\": \"2.5\", \"holders\": [" + good_json + "]}", empty},
      {"running as a word", "{\"running\": \"two\", \"holders\": [" + good_json + "]}", empty},
      {"running as a list", R"({"running": [1]})", empty},
      {"holders as object", R"({"running": 1, "cap": 4, "holders": {"id": "aa"}})", Snapshot{.running = 1, .cap = 4}},
      {"holders missing", R"({"running": 1, "queued": 2, "cap": 4})", Snapshot{.running = 1, .queued = 2, .cap = 4}},
      {"bad holders left out",
       "{\"cap\": 2, \"holders\": [5, {\"status\": \"running\"}, {\"id\": \"bb\", \"status\": \"done\"}, " + good_json +
           R"(, {"id": 7, "status": "waiting", "started": "soon", "cwd": ""}]})",
       Snapshot{.cap = 2, .holders = {good, Holder{.id = "7", .cwd = "", .status = "waiting", .started = 0.0}}}},
      {"started as text number", R"({"holders": [{"id": "cc", "status": "waiting", "started": " 42.5 "}]})",
       Snapshot{.cap = 6, .holders = {Holder{.id = "cc", .status = "waiting", .started = 42.5}}}},
      {"huge numbers", R"({"running": 1e300, "queued": 99999999999999999999999, "cap": 2})",
       Snapshot{.running = std::numeric_limits<long long>::max(), .queued = std::numeric_limits<long long>::max(), .cap = 2}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(file());
    if (c.content) put(*c.content);
    EXPECT_EQ(read_snapshot(), c.want) << c.name;
  }
}

TEST_F(SnapshotFileTest, GateWritesEveryChange) {
  auto g = std::make_shared<TurnGate>(1, TurnGateOptions{.wall_clock = [] { return 100.0; }});
  std::string hid = g->acquire("/w", {{"profile", "p"}});
  auto running = read_snapshot();
  ASSERT_EQ(running.holders.size(), 1u);
  EXPECT_EQ(running.holders[0].status, "running");
  EXPECT_EQ(running.running, 1);
  // A killed waiter stays listed until it wakes and removes itself.
  auto waiter = std::async(std::launch::async, [g] {
    try {
      g->acquire("/w");
      return false;
    } catch (const TurnCancelled&) {
      return true;
    }
  });
  ASSERT_TRUE(wait_until([&] { return read_snapshot().queued == 1; }));
  std::string waiting_id = read_snapshot().holders.at(1).id;
  g->kill(waiting_id);
  EXPECT_TRUE(waiter.get());
  auto after_kill = read_snapshot();
  EXPECT_EQ(after_kill.queued, 0);
  EXPECT_EQ(after_kill.holders.size(), 1u);
  g->release("/w", hid);
  EXPECT_EQ(folder.read(file()), R"({"running": 0, "queued": 0, "cap": 1, "holders": []})");
}

TEST_F(SnapshotFileTest, FailedWriteKeepsThePreviousFileAndTheGateWorking) {
  auto g = std::make_shared<TurnGate>(2);
  std::string a = g->acquire("/a");
  std::string before = folder.read(file());
  {
    state::ScopedAtomicWriteFault fault(file());
    std::string b = g->acquire("/b");
    g->release("/b", b);
    EXPECT_EQ(g->snapshot().running, 1);
  }
  EXPECT_EQ(folder.read(file()), before);
  EXPECT_EQ(read_snapshot().holders.at(0).id, a);
}

TEST_F(SnapshotFileTest, ResetFileReadsBackEmpty) {
  reset(5, false);
  EXPECT_EQ(read_snapshot(), (Snapshot{.running = 0, .queued = 0, .cap = 5}));
  reset();
}

}  // namespace
}  // namespace vardeko::turngate
