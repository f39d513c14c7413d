#include "vardeko/state/core.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <unordered_set>

#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::state {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::error_of;
using testing_support::TempDir;
using testing_support::write_file;

class StateCore : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"state-core"};
  const TempDir& tmp = folder.tmp;
  fs::path state = folder.state;
};

TEST_F(StateCore, PrincipalDefaultsIdentityAndHashing) {
  Principal p{42LL};
  EXPECT_EQ(p.profile, "default");
  EXPECT_EQ(p.channel, "telegram");
  EXPECT_FALSE(p.root_files);
  EXPECT_EQ(p.actor_id(), "42");
  EXPECT_NE(Principal{5LL}, Principal{std::string("5")}) << "a number and its text are different ids";
  std::unordered_set<Principal> set{Principal{5LL}, Principal{std::string("5")}, Principal{5LL}};
  EXPECT_EQ(set.size(), 2u);
}

TEST_F(StateCore, PrincipalFolders) {
  EXPECT_EQ(_principal_dir(nullptr), state);
  Principal telegram{42LL};
  EXPECT_EQ(_principal_dir(&telegram), state / "profiles/default/users/42");
  Principal text_id{std::string("42"), "work"};
  EXPECT_EQ(_principal_dir(&text_id), state / "profiles/work/users/42");
  Principal imessage{std::string("abc"), "default", "imessage"};
  EXPECT_EQ(_principal_dir(&imessage), state / "channels/imessage/profiles/default/users/mfrgg");
  Principal rooted{42LL, "default", "telegram", true};
  EXPECT_EQ(_principal_dir(&rooted), state / "profiles/default/users/42") << "the folder itself ignores root_files";
  EXPECT_EQ(_principal_file(&rooted, "session.json"), state / "session.json");
  EXPECT_FALSE(_root_principal(&rooted).has_value());
  EXPECT_EQ(_root_principal(&telegram), telegram);
  EXPECT_EQ(profile_dir("default"), state / "profiles/default");
  EXPECT_EQ(profile_dir("default", "imessage"), state / "channels/imessage/profiles/default");
}

TEST_F(StateCore, InvalidPrincipalsAreValueErrors) {
  Principal number_on_imessage{42LL, "default", "imessage"};
  EXPECT_EQ(error_of([&] { _principal_dir(&number_on_imessage); }), "Channel actor id must be a non-empty string");
  Principal empty_actor{std::string(""), "default", "imessage"};
  EXPECT_THROW(_principal_dir(&empty_actor), ValueError);
  Principal capital_channel{std::string("abc"), "default", "iMessage"};
  EXPECT_EQ(error_of([&] { _principal_dir(&capital_channel); }), "Invalid channel or profile namespace");
  Principal bad_profile{std::string("abc"), "Work!", "imessage"};
  EXPECT_EQ(error_of([&] { _principal_dir(&bad_profile); }), "Invalid channel or profile namespace");
  EXPECT_THROW(profile_dir("../x", "imessage"), ValueError);
}

TEST_F(StateCore, EncodeComponentIsSafeAndSwitchesToAHashForLongIds) {
  EXPECT_EQ(encode_component("abc"), "mfrgg");
  EXPECT_EQ(encode_component("../../etc"), "fyxc6lrof5sxiyy") << "one lower-case folder name, never a path";
  EXPECT_EQ(encode_component(std::string(159, 'x')).size(), 255u);
  std::string long_form = encode_component(std::string(160, 'x'));
  EXPECT_EQ(long_form.size(), 69u);
  EXPECT_EQ(long_form.substr(0, 5), "long-");
  EXPECT_NE(encode_component(std::string(160, 'x')), encode_component(std::string(161, 'x')));
  EXPECT_EQ(error_of([] { encode_component(""); }), "Channel actor id must be a non-empty string");
}

TEST_F(StateCore, NormalizeHarness) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "claude"}, {"", "claude"}, {"gpt", "claude"}, {"CODEX", "codex"}, {" orv", "claude"},
      {"Grok", "grok"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(_normalize_harness(in), out) << in.value_or("<none>");
}

TEST_F(StateCore, OffsetsPerProfileWithTheDefaultProfilesFallback) {
  EXPECT_EQ(read_offset("work"), std::nullopt);
  EXPECT_EQ(read_offset(), std::nullopt);
  write_file(state / "offset", "17");
  EXPECT_EQ(read_offset(), 17);
  EXPECT_EQ(read_offset("default"), 17) << "the default profile falls back on the older file";
  EXPECT_EQ(read_offset("work"), std::nullopt);
  write_file(state / "profiles/default/offset", "abc");
  EXPECT_EQ(read_offset("default"), 17) << "a malformed own file falls back too";
  write_file(state / "profiles/default/offset", "  42 \n");
  EXPECT_EQ(read_offset("default"), 42);
  write_file(state / "profiles/default/offset", "");
  EXPECT_EQ(read_offset("default"), 17);

  write_offset(123, "work");
  EXPECT_EQ(platform::files::read_file(state / "profiles/work/offset"), "123");
  EXPECT_FALSE(fs::exists(state / "profiles/work/offset.tmp"));
  EXPECT_EQ(read_offset("work"), 123);
  write_offset(-5);
  EXPECT_EQ(read_offset(), -5);
}

TEST_F(StateCore, AtomicWriteKeepsLineFeedsAndRefusesInvalidText) {
  _atomic_write(state / "x" / "f", "a\nb");
  EXPECT_EQ(platform::files::read_file(state / "x" / "f"), "a\nb");
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the state folder is made private";
  write_file(state / "x" / "f.tmp", "stale leftover");
  _atomic_write(state / "x" / "f", "new");
  EXPECT_EQ(platform::files::read_file(state / "x" / "f"), "new");
  EXPECT_THROW(_atomic_write(state / "x" / "f", "bad \xFF"), OSError);
  EXPECT_EQ(platform::files::read_file(state / "x" / "f"), "new");
}

// --- Session transaction -----------------------------------------------------------

TEST_F(StateCore, TransactionCreatesAPrivateLockFileBesideTheSessionFile) {
  Principal p{7LL};
  { session_transaction txn(&p); }
  fs::path lock = state / "profiles/default/users/7/session.lock";
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  { session_transaction txn; }
  EXPECT_TRUE(fs::exists(state / "session.lock"));
}

TEST_F(StateCore, NestingTheSamePrincipalPassesThroughAndKeepsTheOuterLock) {
  Principal a{1LL};
  fs::path lock = _session_lock_file(&a);
  {
    session_transaction outer(&a);
    {
      session_transaction inner(&a, 0ms);
    }
    EXPECT_FALSE(platform::FileLock::try_acquire(lock).has_value()) << "the outer transaction still holds it";
  }
  EXPECT_TRUE(platform::FileLock::try_acquire(lock).has_value());
}

TEST_F(StateCore, NestedOtherPrincipalLocksItsOwnFileAndReleasesItFirst) {
  Principal a{1LL}, b{2LL};
  session_transaction outer(&a);
  {
    session_transaction inner(&b);
    EXPECT_FALSE(platform::FileLock::try_acquire(_session_lock_file(&b)).has_value());
  }
  EXPECT_TRUE(platform::FileLock::try_acquire(_session_lock_file(&b)).has_value());
  EXPECT_FALSE(platform::FileLock::try_acquire(_session_lock_file(&a)).has_value());
}

TEST_F(StateCore, AnotherProcessHoldingThePrincipalMakesItBusyButNotOthers) {
  Principal a{1LL}, b{2LL};
  testing_support::LockHolder holder(_session_lock_file(&a));
  ASSERT_TRUE(holder.locked());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { session_transaction txn(&a, 200ms); }), "Session state is busy");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_THROW(session_transaction(&a, 0ms), TimeoutError);
  EXPECT_NO_THROW(session_transaction(&b, 0ms));
  holder.release();
  EXPECT_NO_THROW(session_transaction(&a, 0ms));
}

TEST_F(StateCore, AnotherThreadInAnyTransactionMakesAZeroTimeoutFailAtOnce) {
  Principal a{1LL}, b{2LL};
  std::promise<void> inside, done;
  std::thread other([&] {
    session_transaction txn(&a);
    inside.set_value();
    done.get_future().wait();
  });
  inside.get_future().wait();
  EXPECT_THROW(session_transaction(&b, 0ms), TimeoutError) << "one thread at a time, whatever the principal";
  done.set_value();
  other.join();
  EXPECT_NO_THROW(session_transaction(&b, 0ms));
}

TEST_F(StateCore, UnsafeLockFilesAreRefused) {
  Principal p{3LL};
  fs::path lock = _session_lock_file(&p);
  fs::create_directories(lock.parent_path());
  write_file(tmp / "elsewhere", "");
  fs::create_symlink(tmp / "elsewhere", lock);
  EXPECT_THROW(session_transaction(&p, 0ms), OSError);
  EXPECT_TRUE(platform::FileLock::try_acquire(tmp / "elsewhere").has_value()) << "the link's target is not locked";
  fs::remove(lock);
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { session_transaction txn(&p, 0ms); }), "Unsafe session lock");
  fs::remove(lock);
  EXPECT_NO_THROW(session_transaction(&p, 0ms)) << "a failed start leaves nothing held";
}

TEST_F(StateCore, AnErrorInTheBodyReleasesEverything) {
  Principal p{4LL};
  try {
    session_transaction txn(&p);
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  std::thread other([&] { EXPECT_NO_THROW(session_transaction(&p, 0ms)); });
  other.join();
}

TEST_F(StateCore, ChildrenDoNotInheritTheSessionLock) {
  Principal p{5LL};
  std::optional<platform::process::Child> child;
  {
    session_transaction txn(&p);
    child = platform::process::spawn({.argv = {"sleep", "5"}});
  }
  EXPECT_TRUE(platform::FileLock::try_acquire(_session_lock_file(&p)).has_value());
  child->stop(1s);
}

}  // namespace
}  // namespace vardeko::state
