#include "vardeko/access/writers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vardeko/access/store.hpp"
#include "vardeko/access/test_support.hpp"
#include "vardeko/access/transaction.hpp"

namespace vardeko::access {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A small access-changing operation of the kind the access rules define:
// load, change, write, report.
struct LabelOptions {
  std::string label{};
  std::string channel{"telegram"};
};

std::atomic<int> g_calls{0};
std::string g_seen_channel;
int g_seen_depth = 0;

Result _set_label(const std::string& user_id, const LabelOptions& options) {
  ++g_calls;
  g_seen_depth = 0;
  for (const auto& [key, count] : _lock_depth()->depths) {
    if (key == _lock_key(_lock_file(options.channel))) g_seen_depth = count;
  }
  g_seen_channel = options.channel;
  Json doc = _load({.channel = options.channel});
  doc["users"][user_id]["label"] = options.label;
  _write(doc, {.channel = options.channel});
  return {true, "Label set."};
}
const auto set_label = _serialized_writer(&_set_label);

// An operation without a channel argument runs on "telegram".
Result _count() {
  ++g_calls;
  g_seen_depth = _lock_depth()->depths.at(_lock_key(_lock_file("telegram")));
  return {true, "counted"};
}
const auto count = _serialized_writer(&_count);

Result _fail(int) { throw std::runtime_error("operation failed"); }

class AccessWriters : public ::testing::Test, protected testing_access::AccessFixture {
 protected:
  void SetUp() override {
    g_calls = 0;
    g_seen_channel.clear();
    g_seen_depth = 0;
  }
  const Result refused{false, "Access data cannot be read safely. Repair it before changing access."};
};

TEST_F(AccessWriters, AnUnreadableAccessFileRefusesTheChangeAndKeepsTheFile) {
  const std::string damaged[] = {
      "{\"users\": ",
      "{\"users\": {\"5\": {\"label\": \"a\", \"label\": \"b\"}}}",
      "{\"users\": {\"5\": {\"profiles\": {\"default\": {\"role\": \"boss\"}}}}}",
      "{\"users\": {}, \"groups\": {\"-5\": {\"profile\": \"default\"}}}",
      "\xEF\xBB\xBF{\"users\": {}}",
  };
  for (const std::string& text : damaged) {
    put(text);
    EXPECT_EQ(set_label("5", {.label = "x"}), refused) << text;
    EXPECT_EQ(count(), refused);
    EXPECT_EQ(bytes(), text);
  }
  fs::remove(telegram_file());
  fs::create_symlink(tmp / "gone.json", telegram_file());
  EXPECT_EQ(set_label("5", {.label = "x"}), refused);
  EXPECT_TRUE(fs::is_symlink(telegram_file()));
  fs::remove(telegram_file());
  fs::create_directory(telegram_file());
  EXPECT_EQ(set_label("5", {.label = "x"}), refused);
  EXPECT_TRUE(fs::is_directory(telegram_file()));
  EXPECT_EQ(g_calls.load(), 0) << "the operation never ran";
  EXPECT_FALSE(_lock_depth() && _lock_depth()->depths.count(_lock_key(_lock_file("telegram"))))
      << "the transaction ended normally";
}

TEST_F(AccessWriters, AMissingFileStartsFromTheDefaultDocument) {
  EXPECT_EQ(set_label("5", {.label = "Ann"}), (Result{true, "Label set."}));
  EXPECT_EQ(_load()["users"]["5"]["label"], "Ann");
  EXPECT_EQ(g_seen_channel, "telegram");
  EXPECT_EQ(g_seen_depth, 1) << "the operation runs inside the wrapper's transaction";
  EXPECT_EQ(count(), (Result{true, "counted"}));
  EXPECT_EQ(g_seen_depth, 1);
}

TEST_F(AccessWriters, TheChannelComesFromTheOperationsOptions) {
  put("not json");  // the Telegram file is damaged; another channel is not affected
  EXPECT_EQ(set_label("alice", {.label = "A", .channel = "imessage"}), (Result{true, "Label set."}));
  EXPECT_EQ(g_seen_channel, "imessage");
  EXPECT_EQ(g_seen_depth, 1);
  EXPECT_EQ(_load({.channel = "imessage"})["users"]["alice"]["label"], "A");
  EXPECT_EQ(bytes(), "not json");
  EXPECT_THROW(set_label("alice", {.channel = "Bad"}), ValueError) << "a refused channel name is an error";
}

TEST_F(AccessWriters, InsideAHeldTransactionTheOperationRunsNested) {
  Transaction outer({.timeout = 0.0});
  EXPECT_EQ(set_label("5", {.label = "x"}).ok, true);
  EXPECT_EQ(g_seen_depth, 2);
}

TEST_F(AccessWriters, ErrorsOfTheOperationAndOfTheLockReachTheCaller) {
  const auto failing = _serialized_writer(&_fail);
  EXPECT_THROW(failing(1), std::runtime_error);
  EXPECT_FALSE(_lock_depth()->depths.count(_lock_key(_lock_file("telegram"))));
  SubmissionDeadline cancelled(std::nullopt, {.cancelled = [] { return true; }});
  EXPECT_THROW(count(), AccessLockTimeout);
  EXPECT_EQ(g_calls.load(), 0);
}

TEST_F(AccessWriters, ConcurrentChangesAreSerialised) {
  // Each call reads, changes and writes the whole file: without the frame,
  // threads would overwrite each other's users.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i) {
        std::string id = std::to_string(100 + t * 10 + i);
        EXPECT_TRUE(set_label(id, {.label = id}).ok);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(_load()["users"].size(), 40u);
}

}  // namespace
}  // namespace vardeko::access
