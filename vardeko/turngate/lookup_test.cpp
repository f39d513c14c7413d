// Finding, killing and pruning holders, and recording their session ids.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "testing/state_folder.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/turngate/file.hpp"
#include "vardeko/turngate/gate.hpp"
#include "vardeko/turngate/test_support.hpp"

namespace vardeko::turngate {
namespace {

using testing_support::wait_until;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class LookupTest : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"turngate-lookup"};
  std::shared_ptr<TurnGate> g = std::make_shared<TurnGate>(8);

  // Holder ids are random; collisions the tests need are made through the
  // session ids, which find matches the same way.
  std::string add(const std::string& cwd, const std::string& session = "") {
    std::string hid = g->acquire(cwd, {{"session", session}});
    return hid;
  }
};

TEST_F(LookupTest, FindByIdAndSession) {
  std::string a = add("/f", "Sess-ABC-123456789");
  std::string b = add("/f", "zzz");
  std::string c = add("/other", "");
  struct Case {
    std::string token, cwd;
    std::optional<std::string> want;
    std::string reason;
  };
  std::vector<Case> cases{
      {"  " + upper(a.substr(0, 7)) + "\t", "/f", a, ""},
      {a, "", a, ""},
      {"sess-abc-123456789", "/f", a, ""},
      {"SESS-ABC", "/f", a, ""},
      {"sess-abc", "/f", a, ""},
      {"sessabc", "/f", std::nullopt, "missing"},  // dashes are not normalised
      {"sess-abc", "/other", std::nullopt, "missing"},
      {c, "/f", std::nullopt, "missing"},  // another folder is invisible
      {c, "", c, ""},
      {"", "", std::nullopt, "missing"},
      {"   ", "", std::nullopt, "missing"},
      {"-", "", std::nullopt, "missing"},
      {"—", "", std::nullopt, "missing"},
      {"z", "/f", b, ""},
  };
  for (const Case& k : cases) {
    auto [found, reason] = g->find(k.token, k.cwd);
    EXPECT_EQ(reason, k.reason) << "[" << k.token << "]";
    EXPECT_EQ(found ? std::optional<std::string>(found->id) : std::nullopt, k.want) << "[" << k.token << "]";
  }
}

TEST_F(LookupTest, OneCharacterFindsTheOnlyHolderItBegins) {
  std::string a = add("/one");
  auto [found, reason] = g->find(a.substr(0, 1), "/one");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, a);
}

TEST_F(LookupTest, AmbiguityAndTheExactMatchTieBreak) {
  // Ids are random, so build collisions through session ids, which find
  // treats the same way.
  std::string a = add("/t", "abc12345xyz");
  std::string b = add("/t", "abc99999");
  auto [none, why] = g->find("abc", "/t");
  EXPECT_FALSE(none);
  EXPECT_EQ(why, "ambiguous");
  // An exact match wins over further prefix matches.
  auto [exact, reason] = g->find("abc99999", "/t");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->id, b);
  EXPECT_EQ(reason, "");
  // The short form of a longer session id matches exactly that form.
  auto [short_form, r2] = g->find("abc12345", "/t");
  ASSERT_TRUE(short_form);
  EXPECT_EQ(short_form->id, a);
  // A needle equal to one holder's id and another's session is ambiguous.
  std::string c = add("/t", a);
  auto [both, r3] = g->find(a, "/t");
  EXPECT_FALSE(both);
  EXPECT_EQ(r3, "ambiguous");
  (void)c;
}

TEST_F(LookupTest, SessionWithBlanksMatchesItsTrimmedShortForm) {
  std::string a = add("/s", " 0123456789abcdef");
  auto [found, reason] = g->find("01234567", "");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, a);
}

TEST_F(LookupTest, ShortId) {
  EXPECT_EQ(_short_id(std::nullopt), "—");
  EXPECT_EQ(_short_id("   "), "—");
  EXPECT_EQ(_short_id("  0123456789  "), "0123456789");
  EXPECT_EQ(_short_id("0123456789a"), "01234567");
  EXPECT_EQ(_short_id("ééééééééééé"), "éééééééé");  // counted in characters
}

TEST_F(LookupTest, KillOfUnknownIdChangesNothing) {
  std::string a = add("/k");
  EXPECT_FALSE(g->kill("nope"));
  g->release("/k", a);
  EXPECT_TRUE(g->snapshot().holders.empty());
}

TEST_F(LookupTest, KillRunningHolderWithoutCallbackLetsItRunOn) {
  std::string a = add("/k");
  auto record = g->kill(a);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, "running");
  auto snap = g->snapshot();
  ASSERT_EQ(snap.holders.size(), 1u);
  EXPECT_EQ(snap.running, 1);
}

TEST_F(LookupTest, PruneCancelsOnlyWaitersInRegistrationOrder) {
  auto one = std::make_shared<TurnGate>(1);
  std::string running = one->acquire("/a");
  std::vector<std::future<std::string>> waiters;
  for (const char* cwd : {"/a", "/b", "/a"}) {
    waiters.push_back(std::async(std::launch::async, [one, cwd] {
      try {
        return one->acquire(cwd);
      } catch (const TurnCancelled& e) {
        return "cancelled:" + e.hid;
      }
    }));
    ASSERT_TRUE(wait_until([&] { return one->snapshot().holders.size() == waiters.size() + 1; }));
  }
  auto ids = one->snapshot().holders;
  EXPECT_TRUE(one->prune("/nowhere").empty());
  auto first = one->prune("/a");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].id, ids[1].id);
  EXPECT_EQ(first[1].id, ids[3].id);
  EXPECT_EQ(waiters[0].get(), "cancelled:" + ids[1].id);
  EXPECT_EQ(waiters[2].get(), "cancelled:" + ids[3].id);
  auto all = one->prune("");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, ids[2].id);
  EXPECT_EQ(waiters[1].get(), "cancelled:" + ids[2].id);
  auto snap = one->snapshot();
  ASSERT_EQ(snap.holders.size(), 1u);
  EXPECT_EQ(snap.holders[0].id, running);
  EXPECT_EQ(snap.queued, 0);
}

TEST_F(LookupTest, TwoPrunesBeforeTheWaitersWakeListTheSameHolders) {
  GateTestAccess::add_waiting(*g, Holder{.id = "00000001", .cwd = "/p"});
  GateTestAccess::add_waiting(*g, Holder{.id = "00000002", .cwd = "/q"});
  auto first = g->prune("");
  auto second = g->prune("");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first, second);
  EXPECT_EQ(GateTestAccess::cancelled(*g), (std::set<std::string, std::less<>>{"00000001", "00000002"}));
}

TEST_F(LookupTest, NoteSessionWritesTheFileOnlyOnAChange) {
  const auto file = config::state_paths().TURNGATE_FILE;
  std::string a = add("/n", "first");
  ino_t before = inode_of(file);
  g->note_session(a, "first");  // same id
  g->note_session("nobody", "x");
  g->note_session(a, "");
  EXPECT_EQ(inode_of(file), before);
  g->note_session(a, "second");
  EXPECT_NE(inode_of(file), before);
  EXPECT_EQ(read_snapshot().holders.at(0).session, "second");
  EXPECT_EQ(g->snapshot().holders.at(0).session, "second");
}

// Kills, prunes and releases from several threads while waiters come and go:
// every waiter ends admitted or cancelled, and the gate ends empty.
TEST_F(LookupTest, RacingCancelsLeaveAConsistentGate) {
  auto racing = std::make_shared<TurnGate>(2, TurnGateOptions{.folder_lock = true});
  std::atomic<bool> stop{false};
  std::atomic<int> admitted{0}, cancelled{0};
  std::vector<std::thread> turns;
  for (int i = 0; i < 12; ++i) {
    turns.emplace_back([&, i] {
      for (int round = 0; round < 15; ++round) {
        std::string cwd = "/race/" + std::to_string((i + round) % 3);
        try {
          Hold h(racing, cwd);
          ++admitted;
          racing->bind_cancel(h.hid(), [] {});
          std::this_thread::yield();
        } catch (const TurnCancelled&) {
          ++cancelled;
        }
      }
    });
  }
  std::thread killer([&] {
    while (!stop) {
      for (const Holder& h : racing->snapshot().holders) racing->kill(h.id);
      std::this_thread::yield();
    }
  });
  std::thread pruner([&] {
    while (!stop) {
      racing->prune("/race/1");
      std::this_thread::yield();
    }
  });
  for (auto& t : turns) t.join();
  stop = true;
  killer.join();
  pruner.join();
  EXPECT_EQ(admitted + cancelled, 12 * 15);
  auto snap = racing->snapshot();
  EXPECT_EQ(snap.running, 0);
  EXPECT_EQ(snap.queued, 0);
  EXPECT_TRUE(snap.holders.empty());
  EXPECT_EQ(read_snapshot(), snap);
}

}  // namespace
}  // namespace vardeko::turngate
