#include "vardeko/turngate/gate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>
#include <variant>

#include "testing/state_folder.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/state/core.hpp"
#include "vardeko/turngate/file.hpp"
#include "vardeko/turngate/test_support.hpp"

namespace vardeko::turngate {

namespace {

namespace fs = std::filesystem;
using testing_support::wait_until;

// A clock that tests move by hand.
struct WallClock {
  std::atomic<double> now{1000.0};
  std::function<double()> fn() {
    return [this] { return now.load(); };
  }
};

std::shared_ptr<TurnGate> make_gate(long long cap, bool folder_lock = false, WallClock* clock = nullptr) {
  TurnGateOptions options{.folder_lock = folder_lock};
  if (clock != nullptr) options.wall_clock = clock->fn();
  return std::make_shared<TurnGate>(cap, std::move(options));
}

// One acquire on a thread of its own: its id once admitted, or the error.
class Waiter {
 public:
  Waiter(std::shared_ptr<TurnGate> gate, std::string cwd, Meta meta = {})
      : future_(std::async(std::launch::async, [gate, cwd, meta]() -> Outcome {
          try {
            return Admitted{gate->acquire(cwd, meta)};
          } catch (const TurnCancelled& e) {
            return Cancelled{e.hid, e.what()};
          } catch (const std::exception& e) {
            return Failed{e.what()};
          }
        })) {}

  struct Admitted {
    std::string hid;
  };
  struct Cancelled {
    std::string hid, message;
  };
  struct Failed {
    std::string message;
  };
  using Outcome = std::variant<Admitted, Cancelled, Failed>;

  bool done(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    return future_.wait_for(wait) == std::future_status::ready;
  }
  Outcome get() { return future_.get(); }

 private:
  std::future<Outcome> future_;
};

bool queued_is(const TurnGate& g, long long n) {
  return wait_until([&] { return g.snapshot().queued == n; });
}

std::optional<Holder> holder(const TurnGate& g, const std::string& hid) {
  for (const Holder& h : g.snapshot().holders) {
    if (h.id == hid) return h;
  }
  return std::nullopt;
}

class TurnGateTest : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"turngate"};
  fs::path file() const { return config::state_paths().TURNGATE_FILE; }
};

TEST_F(TurnGateTest, CapIsAtLeastOne) {
  for (long long cap : {0LL, -3LL, 1LL, 5LL}) {
    EXPECT_EQ(make_gate(cap)->cap, std::max(1LL, cap)) << cap;
  }
}

TEST_F(TurnGateTest, SecondTurnWaitsForTheFirstAndKeepsItsOwnStartTime) {
  WallClock clock;
  auto g = make_gate(1, false, &clock);
  std::string first = g->acquire("/a");
  clock.now = 2000.0;
  Waiter second(g, "/b", {{"profile", "bot"}, {"harness", "claude"}});
  ASSERT_TRUE(queued_is(*g, 1));
  EXPECT_FALSE(second.done(std::chrono::milliseconds(50)));
  auto snap = g->snapshot();
  ASSERT_EQ(snap.holders.size(), 2u);
  EXPECT_EQ(snap.holders[1].status, "waiting");
  clock.now = 3000.0;
  g->release("/a", first);
  auto outcome = second.get();
  ASSERT_TRUE(std::holds_alternative<Waiter::Admitted>(outcome));
  auto h = holder(*g, std::get<Waiter::Admitted>(outcome).hid);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, "running");
  EXPECT_EQ(h->started, 2000.0);
  EXPECT_EQ(h->profile, "bot");
  EXPECT_EQ(h->harness, "claude");
  EXPECT_EQ(h->id.size(), 8u);
  EXPECT_EQ(h->id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(TurnGateTest, FolderLockRunsOneTurnPerFolder) {
  auto g = make_gate(8, true);
  std::string first = g->acquire("/work/a");
  Waiter same(g, "/work/a");
  ASSERT_TRUE(queued_is(*g, 1));
  // Another folder and no folder are admitted meanwhile.
  std::string other = g->acquire("/work/b");
  std::string none = g->acquire("");
  EXPECT_FALSE(same.done(std::chrono::milliseconds(50)));
  g->release("", none);
  g->release("/work/b", other);
  EXPECT_FALSE(same.done(std::chrono::milliseconds(20)));
  g->release("/work/a", first);
  EXPECT_TRUE(std::holds_alternative<Waiter::Admitted>(same.get()));
}

TEST_F(TurnGateTest, WithoutFolderLockTheFolderIsTrackedUntilItsLastTurnEnds) {
  auto g = make_gate(8, false);
  std::string a = g->acquire("/w");
  std::string b = g->acquire("/w");
  EXPECT_EQ(g->snapshot().running, 2);
  EXPECT_EQ(GateTestAccess::cwds(*g).count("/w"), 1u);
  g->release("/w", a);
  EXPECT_EQ(GateTestAccess::cwds(*g).count("/w"), 1u);
  g->release("/w", b);
  EXPECT_TRUE(GateTestAccess::cwds(*g).empty());
}

TEST_F(TurnGateTest, KilledWaiterLeavesWithItsIdEvenWhenASlotIsFree) {
  auto g = make_gate(1);
  std::string first = g->acquire("/x");
  Waiter second(g, "/y");
  ASSERT_TRUE(queued_is(*g, 1));
  std::string waiting_id = g->snapshot().holders[1].id;
  // Mark it and free the slot under one hold of the lock's order: the mark
  // must win over the free slot.
  auto killed = g->kill(waiting_id);
  g->release("/x", first);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status, "waiting");
  auto outcome = second.get();
  ASSERT_TRUE(std::holds_alternative<Waiter::Cancelled>(outcome));
  EXPECT_EQ(std::get<Waiter::Cancelled>(outcome).hid, waiting_id);
  EXPECT_EQ(std::get<Waiter::Cancelled>(outcome).message, waiting_id);
  auto snap = g->snapshot();
  EXPECT_TRUE(snap.holders.empty());
  EXPECT_EQ(snap.queued, 0);
  EXPECT_EQ(snap.running, 0);
  EXPECT_TRUE(GateTestAccess::cancelled(*g).empty());
}

TEST_F(TurnGateTest, ReleaseForms) {
  auto g = make_gate(8);
  // Neither key nor id: only the count drops, never below zero.
  g->release("", "");
  EXPECT_EQ(g->snapshot().running, 0);
  std::string a = g->acquire("/k");
  std::string b = g->acquire("/k");
  g->release("", "");
  EXPECT_EQ(g->snapshot().running, 1);
  EXPECT_EQ(g->snapshot().holders.size(), 2u);
  // An unknown id falls back to the first running holder of the key.
  g->release("/k", "nothere");
  auto snap = g->snapshot();
  ASSERT_EQ(snap.holders.size(), 1u);
  EXPECT_EQ(snap.holders[0].id, b);
  EXPECT_EQ(snap.running, 0);
  (void)a;
}

TEST_F(TurnGateTest, HoldGivesTheSlotBackOnAnErrorAndPassesTheErrorOn) {
  auto g = make_gate(1);
  std::string seen;
  try {
    auto h = g->hold("/p", {{"node", "n"}});
    seen = h.hid();
    g->bind_cancel(h.hid(), [] {});
    EXPECT_EQ(g->snapshot().running, 1);
    throw std::logic_error("turn failed");
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "turn failed");
  }
  auto snap = g->snapshot();
  EXPECT_EQ(snap.running, 0);
  EXPECT_TRUE(snap.holders.empty());
  EXPECT_EQ(GateTestAccess::callbacks(*g), 0u);
  EXPECT_FALSE(g->kill(seen));  // gone after the scope ended
  // The slot is free again.
  auto again = g->hold("/p");
  EXPECT_EQ(g->snapshot().running, 1);
}

TEST_F(TurnGateTest, CancelledHoldRunsNoBlockAndReleasesNothing) {
  auto g = make_gate(1);
  std::string first = g->acquire("");
  auto fut = std::async(std::launch::async, [g] {
    try {
      auto h = g->hold("/q");
      return std::string("ran");
    } catch (const TurnCancelled&) {
      return std::string("stopped:session-kill");
    }
  });
  ASSERT_TRUE(queued_is(*g, 1));
  auto pruned = g->prune("/q");
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(fut.get(), "stopped:session-kill");
  EXPECT_EQ(g->snapshot().running, 1);  // the first turn's slot is untouched
  g->release("", first);
}

TEST_F(TurnGateTest, CallbackBindingRules) {
  auto g = make_gate(8);
  int first = 0, second = 0;
  g->bind_cancel("nothing1", [&] { ++first; });
  EXPECT_EQ(GateTestAccess::callbacks(*g), 0u);
  std::string hid = g->acquire("/c");
  g->bind_cancel(hid, [&] { ++first; });
  g->bind_cancel(hid, [&] { ++second; });
  g->unbind_cancel("nothing2");
  g->kill(hid);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  g->kill(hid);  // a second kill calls it again
  EXPECT_EQ(second, 2);
  g->unbind_cancel(hid);
  g->kill(hid);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(holder(*g, hid)->status, "running");
}

// A turn killed between its admission and its binding must not run on while
// the chat was told it stops: binding the callback stops it at once.
TEST_F(TurnGateTest, KillBeforeBindStopsTheTurnWhenTheCallbackIsBound) {
  auto g = make_gate(8);
  auto h = std::make_unique<Hold>(g, "/r");
  auto killed = g->kill(h->hid());
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status, "running");
  int stops = 0;
  g->bind_cancel(h->hid(), [&] { ++stops; });
  EXPECT_EQ(stops, 1);
  h.reset();
  EXPECT_TRUE(GateTestAccess::cancelled(*g).empty());
  // A holder that was never killed is not stopped by its binding.
  auto other = g->hold("/r");
  g->bind_cancel(other.hid(), [&] { ++stops; });
  EXPECT_EQ(stops, 1);
}

TEST_F(TurnGateTest, CallbackErrorReachesKillAndTheHolderStaysRunning) {
  auto g = make_gate(8);
  std::string hid = g->acquire("/e");
  g->bind_cancel(hid, [] { throw std::runtime_error("cannot stop"); });
  EXPECT_THROW(g->kill(hid), std::runtime_error);
  EXPECT_EQ(holder(*g, hid)->status, "running");
  EXPECT_EQ(GateTestAccess::cancelled(*g).count(hid), 1u);
}

// An interrupt that ends a wait must not leave a holder that nothing gives back.
TEST_F(TurnGateTest, WaitEndedByAnErrorLeavesNoHolderBehind) {
  std::atomic<int> waits{0};
  auto g = std::make_shared<TurnGate>(1, TurnGateOptions{.before_wait = [&] {
                                        if (++waits >= 2) throw std::runtime_error("interrupted");
                                      }});
  std::string first = g->acquire("/i");
  Waiter second(g, "/i");
  ASSERT_TRUE(queued_is(*g, 1));
  std::string waiting_id = g->snapshot().holders[1].id;
  g->kill(first);  // wakes every waiter without freeing the slot
  auto outcome = second.get();
  ASSERT_TRUE(std::holds_alternative<Waiter::Failed>(outcome));
  EXPECT_EQ(std::get<Waiter::Failed>(outcome).message, "interrupted");
  auto snap = g->snapshot();
  EXPECT_EQ(snap.queued, 0);
  EXPECT_EQ(snap.running, 1);
  EXPECT_FALSE(holder(*g, waiting_id));
  auto on_disk = read_snapshot();
  EXPECT_EQ(on_disk.queued, 0);
  ASSERT_EQ(on_disk.holders.size(), 1u);
  EXPECT_EQ(on_disk.holders[0].id, first);
}

TEST_F(TurnGateTest, ProcessWideGateAndReset) {
  auto a = gate();
  EXPECT_EQ(gate(), a);
  state::_atomic_write(file(), "stale");
  auto b = reset(3, true);
  EXPECT_NE(b, a);
  EXPECT_EQ(gate(), b);
  EXPECT_EQ(b->cap, 3);
  EXPECT_TRUE(b->folder_lock);
  EXPECT_EQ(folder.read(file()), R"({"running": 0, "queued": 0, "cap": 3, "holders": []})");
  {
    state::ScopedAtomicWriteFault fault(file());
    auto c = reset(2, false);
    EXPECT_EQ(c->cap, 2);
    EXPECT_EQ(gate(), c);
  }
  EXPECT_EQ(folder.read(file()), R"({"running": 0, "queued": 0, "cap": 3, "holders": []})");
  // A turn keeps the gate it got its holder from.
  auto held = gate()->hold("/keep");
  auto d = reset(4, false);
  EXPECT_TRUE(d->snapshot().holders.empty());
  EXPECT_EQ(held.gate().snapshot().holders.size(), 1u);
  reset();
}

TEST_F(TurnGateTest, CwdKey) {
  EXPECT_FALSE(cwd_key(std::nullopt));
  EXPECT_FALSE(cwd_key(""));
  fs::path base = fs::canonical(folder.tmp.path());
  fs::create_directories(base / "real/sub");
  fs::create_directory_symlink(base / "real", base / "link");
  EXPECT_EQ(cwd_key((base / "link/sub").string()), (base / "real/sub").string());
  EXPECT_EQ(cwd_key((base / "link/./sub/../sub/").string()), (base / "real/sub").string());
  EXPECT_EQ(cwd_key((base / "link/missing/deeper").string()), (base / "real/missing/deeper").string());
  auto relative = cwd_key("some/relative");
  ASSERT_TRUE(relative);
  EXPECT_TRUE(fs::path(*relative).is_absolute());
  EXPECT_EQ(*cwd_key("~"), (fs::current_path() / "~").string());
}

// --- Queries and the wait notice --------------------------------------------------------

TEST_F(TurnGateTest, WouldWaitReasons) {
  auto locked = make_gate(2, true);
  auto open = make_gate(2, false);
  EXPECT_FALSE(locked->would_wait("/f"));
  locked->acquire("/f");
  open->acquire("/f");
  EXPECT_EQ(locked->would_wait("/f"), "cwd");
  EXPECT_FALSE(open->would_wait("/f"));  // never "cwd" without the lock
  EXPECT_FALSE(locked->would_wait("/F"));
  EXPECT_FALSE(locked->would_wait(""));
  locked->acquire("/g");
  open->acquire("/g");
  EXPECT_EQ(locked->would_wait("/f"), "cwd");  // the folder comes first
  EXPECT_EQ(locked->would_wait("/h"), "cap");
  EXPECT_EQ(locked->would_wait(""), "cap");
  EXPECT_EQ(open->would_wait("/f"), "cap");
}

TEST_F(TurnGateTest, CountsMatchFolderKeysExactly) {
  auto g = make_gate(1);
  g->acquire("/d");
  Waiter w1(g, "/d"), w2(g, "/d/"), w3(g, "");
  ASSERT_TRUE(queued_is(*g, 3));
  EXPECT_EQ(g->counts_for("/d"), std::make_pair(1LL, 1LL));
  EXPECT_EQ(g->counts_for("/D"), std::make_pair(0LL, 0LL));
  EXPECT_EQ(g->counts_for(""), std::make_pair(0LL, 0LL));
  for (const Holder& h : g->prune("")) EXPECT_EQ(h.status, "waiting");
  for (Waiter* w : {&w1, &w2, &w3}) EXPECT_TRUE(std::holds_alternative<Waiter::Cancelled>(w->get()));
}

TEST_F(TurnGateTest, WaitNoticeTexts) {
  {
    auto g = make_gate(8, true);
    EXPECT_EQ(g->wait_notice("cwd", ""), "⏳ Waiting — 0 sessions in this folder, 1 waiting.");
    g->acquire("/n");
    EXPECT_EQ(g->wait_notice("cwd", "/n"), "⏳ Waiting — 1 session in this folder, 1 waiting.");
  }
  {
    auto g = make_gate(3, false);
    g->acquire("/m");
    g->acquire("/m");
    g->acquire("/z");
    Waiter a(g, "/m"), b(g, "/m"), c(g, "/m");
    ASSERT_TRUE(queued_is(*g, 3));
    EXPECT_EQ(g->wait_notice("cwd", "/m"), "⏳ Waiting — 2 sessions in this folder, 4 waiting.");
    EXPECT_EQ(g->wait_notice("cap", "/m"),
              "⏳ Queued. 3 turns running (cap 3). 2 sessions in this folder. I'll start when a slot opens.");
    g->prune("");
    for (Waiter* w : {&a, &b, &c}) w->get();
  }
  {
    auto g = make_gate(8);
    for (int i = 0; i < 8; ++i) g->acquire("/busy");
    EXPECT_EQ(g->wait_notice("cap", ""), "⏳ Queued. 8 turns running (cap 8). I'll start when a slot opens.");
    EXPECT_EQ(g->wait_notice("cap", "/quiet"),
              "⏳ Queued. 8 turns running (cap 8). 0 sessions in this folder. I'll start when a slot opens.");
  }
  {
    auto g = make_gate(1);
    g->acquire("");
    EXPECT_EQ(g->wait_notice("anything", ""), "⏳ Queued. 1 turns running (cap 1). I'll start when a slot opens.");
  }
  EXPECT_EQ(_plural(0, "session"), "0 sessions");
  EXPECT_EQ(_plural(1, "session"), "1 session");
  EXPECT_EQ(_plural(2, "session"), "2 sessions");
}

TEST_F(TurnGateTest, SnapshotKeepsRegistrationOrder) {
  auto g = make_gate(2);
  std::string a = g->acquire("/o");
  std::string b = g->acquire("/o");
  Waiter w(g, "/o");
  Waiter v(g, "/p");
  ASSERT_TRUE(queued_is(*g, 2));
  auto before = g->snapshot();
  ASSERT_EQ(before.holders.size(), 4u);
  EXPECT_EQ(before.holders[2].status, "waiting");
  EXPECT_EQ(before.queued, 2);
  std::string w_id = before.holders[2].id, v_id = before.holders[3].id;
  g->release("/o", a);
  ASSERT_TRUE(queued_is(*g, 1));
  auto after = g->snapshot();
  ASSERT_EQ(after.holders.size(), 3u);
  EXPECT_EQ(after.holders[0].id, b);
  EXPECT_EQ(after.holders[1].id, w_id);
  EXPECT_EQ(after.holders[2].id, v_id);
  int admitted = (after.holders[1].status == "running") + (after.holders[2].status == "running");
  EXPECT_EQ(admitted, 1);
  g->prune("");
  w.get();
  v.get();
}

}  // namespace
}  // namespace vardeko::turngate
