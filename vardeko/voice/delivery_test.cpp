#include "vardeko/voice/delivery.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"

namespace vardeko::voice_delivery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using external_delivery::Destination;

template <class F>
std::string ledger_refusal(F&& f) {
  try {
    f();
  } catch (const VoiceOperationError& error) {
    return error.what();
  }
  return "<no refusal>";
}

std::string stored_state(const std::string& key) {
  auto db = platform::sqlite::Database::open(ledger_path(), {.read_only = true});
  auto select = db.prepare("SELECT state FROM voice_operations WHERE key = ?");
  select.bind(1, key);
  return select.step() ? select.column_text(0) : "<none>";
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class VoiceLedger : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"voice-ledger"};
  const Destination chat{"default", 123456789, 42};
};

TEST_F(VoiceLedger, ASendRunsFromPreparingToConfirmedAndThenReplaysItsReceipt) {
  {
    auto op = operation(chat, "voice:reply-1");
    EXPECT_EQ(op->state, "preparing");
    EXPECT_FALSE(op->confirmed());
    EXPECT_EQ(op->key, operation_key(chat, "voice:reply-1"));
    op->record("normalized", {{"duration", 1.5}, {"codec", std::string("opus")}, {"size", 2048LL}});
    op->record("normalized", {{"audio_sha256", std::string(64, 'a')}, {"codec", nullptr}, {"", true},
                              {"bad", std::nan("")}});
    EXPECT_EQ(stored_state(op->key), "normalized");
    op->submitting();
    EXPECT_EQ(stored_state(op->key), "submitting");
    EXPECT_EQ(ledger_refusal([&] { op->record("normalized"); }), "invalid voice preparation transition");
    EXPECT_EQ(ledger_refusal([&] { op->confirm(0); }), "invalid native voice confirmation");
    op->confirm(77, {.duration = 1.5});
    EXPECT_TRUE(op->confirmed());
    EXPECT_EQ(ledger_refusal([&] { op->fail("upload"); }), "confirmed or uncertain voice status cannot be reset");
    EXPECT_EQ(ledger_refusal([&] { op->submitting(); }), "voice upload cannot start in this state");
  }
  auto again = operation(chat, "voice:reply-1");
  ASSERT_TRUE(again->receipt);
  EXPECT_TRUE(again->confirmed());
  const nlohmann::ordered_json receipt = receipt_json(*again->receipt);
  EXPECT_EQ(receipt["state"], "confirmed");
  EXPECT_EQ(receipt["message_id"], 77);
  EXPECT_EQ(receipt["metadata"],
            (nlohmann::ordered_json{{"audio_sha256", std::string(64, 'a')}, {"duration", 1.5},
                                    {"mime_type", "audio/ogg"}, {"size", 2048}}));
  EXPECT_GT(receipt["updated_at"].get<double>(), 1.6e9);
  // The same id at another chat or topic is another operation.
  auto other = operation(Destination("default", 123456789, 42, 5), "voice:reply-1");
  EXPECT_EQ(other->state, "preparing");
  EXPECT_NE(other->key, again->key);
}

TEST_F(VoiceLedger, LeavingTheScopeMidUploadLeavesTheOperationUnknownAndBlocked) {
  std::string key;
  try {
    auto op = operation(chat, "voice:crash");
    key = op->key;
    op->submitting();
    throw std::runtime_error("connection dropped");
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "connection dropped") << "the body's failure continues unchanged";
  }
  EXPECT_EQ(stored_state(key), "unknown");
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(ledger_refusal([&] { operation(chat, "voice:crash"); }),
              "voice delivery is unknown; inspect Telegram and use `vardeko speech reconcile` before retrying");
  }
  EXPECT_EQ(stored_state(key), "unknown");
}

TEST_F(VoiceLedger, AFailedAttemptStartsAfreshWithoutItsOldFacts) {
  {
    auto op = operation(chat, "voice:retry");
    op->record("normalized", {{"codec", std::string("opus")}});
    op->submitting();
    op->fail("upload");
    EXPECT_EQ(std::get<std::string>(op->metadata.at("failed_stage")), "upload");
  }
  {
    auto op = operation(chat, "voice:retry");
    EXPECT_EQ(op->state, "preparing");
    EXPECT_TRUE(op->metadata.empty());
    op->fail("mystery");
    EXPECT_EQ(std::get<std::string>(op->metadata.at("failed_stage")), "preparation");
  }
  for (std::string_view stage : FAILED_STAGES) {
    auto op = operation(chat, "voice:stage");
    op->fail(stage);
    EXPECT_EQ(std::get<std::string>(op->metadata.at("failed_stage")), stage);
  }
}

TEST_F(VoiceLedger, OperationIdsKeepTheirFormAndTheRuntimeNamespace) {
  const std::string invalid = "operation ID must be 1\xE2\x80\x93" "240 letters, digits or _ . : / -";
  for (const std::string& id : {std::string(), std::string("has space"), std::string("semi;colon"),
                                std::string("\xC3\xA9t\xC3\xA9"), std::string(241, 'a'), std::string("a\nb")}) {
    EXPECT_EQ(ledger_refusal([&] { operation(chat, id); }), invalid) << id;
  }
  EXPECT_EQ(ledger_refusal([&] { operation(chat, "_vardeko/outbox/1"); }),
            "operation ID uses a reserved runtime namespace");
  EXPECT_EQ(ledger_refusal([&] { operation(chat, std::string(240, 'z')); }), "<no refusal>");
  EXPECT_EQ(ledger_refusal([&] { operation(chat, "A-z_0.9:/x"); }), "<no refusal>");
  EXPECT_EQ(ledger_refusal([&] { operation(chat, "_vardeko-not-reserved"); }), "<no refusal>");
}

TEST_F(VoiceLedger, TheLedgerIsPrivate) {
  operation(chat, "voice:modes");
  EXPECT_EQ(mode_of(ledger_dir()), 0700u);
  EXPECT_EQ(mode_of(ledger_path()), 0600u);
  EXPECT_EQ(mode_of(ledger_dir() / ("voice-op-" + operation_key(chat, "voice:modes"))), 0600u);
}

TEST_F(VoiceLedger, AnOperationHeldElsewhereIsBusyAfterAFifthOfASecond) {
  const std::string key = operation_key(chat, "voice:held");
  {
    testing_support::LockHolder holder(ledger_dir() / ("voice-op-" + key));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ledger_refusal([&] { operation(chat, "voice:held"); }),
              "this voice operation is busy; check its status before retrying");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 190ms);
    EXPECT_LT(waited, 3s);
    // Another operation is not held up.
    EXPECT_EQ(ledger_refusal([&] { operation(chat, "voice:free"); }), "<no refusal>");
  }
  EXPECT_EQ(ledger_refusal([&] { operation(chat, "voice:held"); }), "<no refusal>");
}

TEST_F(VoiceLedger, TwoProcessesRacingOnOneIdSubmitAtMostOnce) {
  // Each process opens the operation, and only one that finds it fresh
  // "uploads" (writes a mark) and confirms it.
  const fs::path marks = folder.tmp / "uploads";
  fs::create_directories(marks);
  auto attempt = [&](const std::string& who) {
    try {
      auto op = operation(chat, "voice:race");
      if (op->confirmed()) return 2;
      op->submitting();
      platform::files::atomic_write(marks / who, "uploaded");
      std::this_thread::sleep_for(100ms);
      op->confirm(9);
      return 0;
    } catch (const VoiceOperationError&) {
      return 1;
    }
  };
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(attempt("child-" + std::to_string(i)));
    children.push_back(pid);
  }
  const int mine = attempt("parent");
  std::vector<int> outcomes{mine};
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    outcomes.push_back(WEXITSTATUS(status));
  }
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), 0), 1) << "exactly one upload";
  EXPECT_EQ(std::distance(fs::directory_iterator(marks), fs::directory_iterator()), 1);
  EXPECT_EQ(stored_state(operation_key(chat, "voice:race")), "confirmed");
  EXPECT_TRUE(operation(chat, "voice:race")->receipt);
}

TEST_F(VoiceLedger, AnUnusableLedgerIsReportedAsBusy) {
  fs::create_directories(ledger_path());  // a folder where the database belongs
  EXPECT_EQ(ledger_refusal([&] { operation(chat, "voice:broken"); }),
            "this voice operation is busy; check its status before retrying");
  EXPECT_EQ(ledger_refusal([&] { capture_scope(chat); }),
            "this voice operation is busy; check its status before retrying");
}

TEST_F(VoiceLedger, ScopesCarryTheChatsGenerationAndABindingFailsOnceItMoved) {
  ContextScope scope = capture_scope(chat, {.node = "home", .thread = "main"});
  EXPECT_EQ(scope.principal, (state::Principal{.user_id = 42LL, .profile = "default"}));
  EXPECT_EQ(scope.node, "home");
  EXPECT_EQ(scope.thread, "main");
  EXPECT_EQ(scope.generation, 0);
  EXPECT_EQ(capture_scope(chat).node, std::nullopt);

  EXPECT_TRUE(bind_context(chat, 77, scope,
                           {.delivered_at = 1700000000,
                            .operation_id = "voice:1",
                            .spoken_text = "hello",
                            .spoken_source = "synthesis",
                            .recognition = {{"audio_sha256", std::string(64, 'b')},
                                            {"recognition_status", std::string("transcribed")}}}));
  {
    auto db = platform::sqlite::Database::open(ledger_path());
    auto select = db.prepare("SELECT message_id, node, operation_id, spoken_text, metadata FROM voice_contexts");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.column_int(0), 77);
    EXPECT_EQ(select.column_text(1), "home");
    EXPECT_EQ(select.column_text(2), "voice:1");
    EXPECT_EQ(select.column_text(3), "hello");
    EXPECT_EQ(nlohmann::json::parse(select.column_text(4))["recognition_status"], "transcribed");
    // A conversation reset moves the chat's generation on.
    db.prepare("INSERT INTO context_generations (chat, generation) VALUES ('default|123456789|42', 1)").run();
  }
  EXPECT_FALSE(bind_context(chat, 78, scope)) << "prepared before the reset";
  EXPECT_EQ(capture_scope(chat).generation, 1);
  EXPECT_TRUE(bind_context(chat, 78, capture_scope(chat)));
}

}  // namespace
}  // namespace vardeko::voice_delivery
