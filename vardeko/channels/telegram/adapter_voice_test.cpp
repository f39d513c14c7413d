#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "testing/telegram_server.hpp"
#include "testing/voice_notes.hpp"
#include "vardeko/channels/telegram/adapter.hpp"
#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/errors.hpp"
#include "vardeko/voice/test_support.hpp"

namespace vardeko::channels::telegram {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using external_delivery::Destination;
using testing_support::TelegramReply;
using testing_support::TelegramServer;
using vardeko::telegram::TelegramClient;
using vardeko::telegram::VoiceDeliveryUnknown;
using vardeko::telegram::VoiceNotSubmitted;
using vardeko::telegram::VoiceRejected;

base::ChannelAddress private_chat(std::string chat = "42", std::string actor = "42") {
  return base::ChannelAddress{"telegram", "default", chat, actor, "private"};
}

// The message and type of what `f` throws.
template <class E, class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("(other ") + typeid(e).name() + ") " + e.what();
  }
  return "(no error)";
}

struct LedgerRow {
  std::string state;
  Json metadata;
};

// The ledger's row of an operation at chat 42 of `bot`, read as another
// process would.
std::optional<LedgerRow> ledger_row(long long bot, const std::string& id, std::optional<long long> topic = {}) {
  if (!fs::exists(voice_delivery::ledger_path())) return std::nullopt;
  auto db = platform::sqlite::Database::open(voice_delivery::ledger_path(), {.read_only = true});
  auto select = db.prepare("SELECT state, metadata FROM voice_operations WHERE key = ?");
  select.bind(1, voice_delivery::operation_key(Destination("default", bot, 42, topic), id));
  if (!select.step()) return std::nullopt;
  return LedgerRow{select.column_text(0), Json::parse(select.column_text(1))};
}

// Telegram's record of a sent voice note.
Json voice_message(long long id) {
  return Json{{"message_id", id},
              {"date", 1700000000},
              {"chat", {{"id", 42}, {"type", "private"}}},
              {"voice", {{"file_id", "v"}, {"file_unique_id", "uv"}, {"duration", 1}}}};
}

long long voice_contexts() {
  auto db = platform::sqlite::Database::open(voice_delivery::ledger_path(), {.read_only = true});
  auto count = db.prepare("SELECT COUNT(*) FROM voice_contexts");
  count.step();
  return count.column_int(0);
}

class TelegramVoice : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"voice-send"};
  TelegramServer server;
  std::shared_ptr<TelegramClient> client = std::make_shared<TelegramClient>(
      server.token(), vardeko::telegram::TelegramClientOptions{.api_base = server.base_url()});
  TelegramChannelAdapter adapter{client};
  const std::string note = testing_support::make_voice_note(folder.tmp / "made");
  const fs::path path = folder.tmp / "reply.ogg";

  std::optional<LedgerRow> row(const std::string& id, std::optional<long long> topic = {}) {
    return ledger_row(server.bot_id(), id, topic);
  }
  VoiceDelivery send(const std::string& id, VoiceSendOptions options = {}) {
    if (!options.data) options.data = note;
    options.operation_id = id;
    return adapter.send_voice(private_chat(), path, options);
  }
};

TEST_F(TelegramVoice, ANoteIsConfirmedOnceAndASecondCallReplaysItsReceipt) {
  VoiceDelivery first = send("voice:1", {.reply_to = "17",
                                         .topic_id = "5",
                                         .spoken = voice_media::VoiceText{"hello there", "synthesis"},
                                         ._context_scope = voice_delivery::CaptureOptions{.node = "home"}});
  EXPECT_FALSE(first.replayed);
  const Json message = std::any_cast<Json>(first.message);
  ASSERT_TRUE(message.contains("voice"));
  ASSERT_TRUE(first.recognition);
  EXPECT_EQ(first.recognition->status, "missing-dependency");
  EXPECT_EQ(first.recognition->supplied, (voice_media::VoiceText{"hello there", "synthesis"}));
  ASSERT_TRUE(first.scope);
  EXPECT_EQ(first.scope->principal.user_id, state::UserId(42LL));
  EXPECT_EQ(first.scope->node, "home");
  EXPECT_EQ(first.context_note, std::nullopt);

  auto calls = server.calls("sendVoice");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].file("voice")->data, note);
  EXPECT_EQ(calls[0].file("voice")->filename, "reply.ogg");
  EXPECT_EQ(calls[0].field("message_thread_id"), "5");
  EXPECT_EQ(Json::parse(*calls[0].field("reply_parameters")), (Json{{"message_id", 17}}));

  auto stored = row("voice:1", 5);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, "confirmed");
  for (const char* key : {"duration", "codec", "container", "size", "audio_sha256", "recognition_status",
                          "mime_type"}) {
    EXPECT_TRUE(stored->metadata.contains(key)) << key;
  }
  EXPECT_EQ(stored->metadata["codec"], "opus");
  EXPECT_EQ(stored->metadata["size"], note.size());
  EXPECT_EQ(stored->metadata["mime_type"], "audio/ogg");
  EXPECT_EQ(voice_contexts(), 1) << "the delivery's voice context is recorded";

  VoiceDelivery again = send("voice:1", {.topic_id = "5"});
  EXPECT_TRUE(again.replayed);
  const Json receipt = std::any_cast<Json>(again.message);
  EXPECT_EQ(receipt["state"], "confirmed");
  EXPECT_EQ(receipt["message_id"], message["message_id"]);
  EXPECT_EQ(receipt["metadata"]["codec"], "opus");
  EXPECT_TRUE(receipt.contains("updated_at"));
  EXPECT_EQ(again.recognition, std::nullopt);
  EXPECT_EQ(server.count("sendVoice"), 1u) << "nothing is uploaded twice";
}

TEST_F(TelegramVoice, RefusalsBeforeTheLedgerTouchNothing) {
  TelegramChannelAdapter anonymous(std::make_shared<TelegramClient>(
      "000:AAHtestTOKENforTHEloopbackSTAND-in_0",
      vardeko::telegram::TelegramClientOptions{.api_base = server.base_url()}));
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases{
      {[&] { adapter.send_voice({"telegram", "default", "-100", "42", "supergroup"}, path, {.operation_id = "v"}); },
       "Native voice replies are available only in private human chats"},
      {[&] { adapter.send_voice(private_chat(), path, {.operation_id = "v"}); }, "Pinned voice bytes are required"},
      {[&] {
         adapter.send_voice(private_chat(), path,
                            {.data = std::string(voice_media::MAX_OUTPUT_BYTES + 1, 'x'), .operation_id = "v"});
       },
       "voice note exceeds the 10 MB final audio limit"},
      {[&] { adapter.send_voice(private_chat("42", "43"), path, {.data = note, .operation_id = "v"}); },
       "Invalid Telegram private-chat address"},
      {[&] { anonymous.send_voice(private_chat(), path, {.data = note, .operation_id = "v"}); },
       "Cannot track native voice delivery without a verified bot identity"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of<base::ChannelPolicyError>(c.call), c.message);
  EXPECT_FALSE(fs::exists(voice_delivery::ledger_path()));
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(TelegramVoice, LedgerRefusalsNameTheOperation) {
  EXPECT_EQ(error_of<base::ChannelPolicyError>([&] { send("_vardeko/outbox/1"); }),
            "operation ID uses a reserved runtime namespace. Operation: _vardeko/outbox/1");
  EXPECT_EQ(error_of<base::ChannelPolicyError>([&] { send("two words"); }),
            "operation ID must be 1\xE2\x80\x93" "240 letters, digits or _ . : / -. Operation: two words");
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(TelegramVoice, ExactlyTheLimitPassesTheSizeCheckAndAudioIsThenChecked) {
  const std::string wav = testing_support::make_audio(folder.tmp / "tone.wav", 0.3, {"-c:a", "pcm_s16le"});
  for (const auto& [id, data] : std::vector<std::pair<std::string, std::string>>{
           {"voice:max", std::string(voice_media::MAX_OUTPUT_BYTES, 'x')}, {"voice:wav", wav}}) {
    try {
      send(id, {.data = data});
      ADD_FAILURE() << id;
    } catch (const base::ChannelPolicyError& error) {
      EXPECT_EQ(std::string(error.what()), "sendVoice requires normalized Ogg/Opus audio. Operation: " + id);
      try {
        std::rethrow_if_nested(error);
        ADD_FAILURE() << "the media error is kept as the cause";
      } catch (const voice_media::VoiceMediaError& cause) {
        EXPECT_STREQ(cause.what(), "sendVoice requires normalized Ogg/Opus audio");
      }
    }
    EXPECT_EQ(row(id)->state, "failed");
    EXPECT_EQ(row(id)->metadata["failed_stage"], "conversion");
  }
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(TelegramVoice, ARejectedNoteFailsAtUploadAndMayBeSentAgain) {
  server.script("sendVoice", TelegramReply::error(403, "Forbidden: user restricted receiving of voice messages"));
  EXPECT_EQ(error_of<VoiceRejected>([&] { send("voice:rejected"); }),
            "sendVoice failed: Forbidden: user restricted receiving of voice messages");
  EXPECT_EQ(row("voice:rejected")->state, "failed");
  EXPECT_EQ(row("voice:rejected")->metadata["failed_stage"], "upload");
  EXPECT_FALSE(send("voice:rejected").replayed);
  EXPECT_EQ(row("voice:rejected")->state, "confirmed");
  EXPECT_EQ(server.count("sendVoice"), 2u);
}

TEST_F(TelegramVoice, ANoteCancelledAfterItsSubmissionStartedIsNotSubmittedAndMayBeSentAgain) {
  // Cancelled exactly once the ledger says the upload may reach Telegram:
  // the client's last check before the request sees it.
  voice_media::CancelSignal cancel{.predicate = [&] {
    auto stored = row("voice:late");
    return stored && stored->state == "submitting";
  }};
  EXPECT_EQ(error_of<VoiceNotSubmitted>([&] { send("voice:late", {.cancel = &cancel}); }),
            "voice delivery cancelled before upload");
  EXPECT_EQ(row("voice:late")->state, "failed");
  EXPECT_EQ(row("voice:late")->metadata["failed_stage"], "upload");
  EXPECT_EQ(server.count("sendVoice"), 0u);
  EXPECT_FALSE(send("voice:late").replayed);
}

TEST_F(TelegramVoice, AnUncertainUploadIsUnknownUntilReconciled) {
  server.script("sendVoice", TelegramReply::http(502, "<html>bad gateway</html>"));
  try {
    send("voice:uncertain");
    ADD_FAILURE();
  } catch (const VoiceDeliveryUnknown& error) {
    EXPECT_STREQ(error.what(), "voice delivery is uncertain; reconcile before retrying. Operation: voice:uncertain");
    EXPECT_THROW(std::rethrow_if_nested(error), VoiceDeliveryUnknown) << "the client's failure is the cause";
  }
  EXPECT_EQ(row("voice:uncertain")->state, "unknown");
  EXPECT_EQ(error_of<base::ChannelPolicyError>([&] { send("voice:uncertain"); }),
            "voice delivery is unknown; inspect Telegram and use `vardeko speech reconcile` before retrying. "
            "Operation: voice:uncertain");

  Json document = {{"message_id", 9},
                   {"date", 1700000000},
                   {"chat", {{"id", 42}, {"type", "private"}}},
                   {"document", {{"file_id", "d"}, {"file_unique_id", "ud"}}}};
  server.script("sendVoice", TelegramReply::ok(document));
  EXPECT_EQ(error_of<VoiceDeliveryUnknown>([&] { send("voice:no-receipt"); }),
            "voice delivery is uncertain; reconcile before retrying. Operation: voice:no-receipt")
      << "the client already refuses an answer that is no voice message";
  EXPECT_EQ(row("voice:no-receipt")->state, "unknown");
  EXPECT_EQ(server.count("sendVoice"), 2u) << "neither is uploaded again";
  EXPECT_EQ(voice_contexts(), 0);
}

TEST_F(TelegramVoice, AGuardRefusalOrCancellationBeforeSubmissionIsAnAuthorizationFailure) {
  platform::Event stop;
  voice_media::CancelSignal cancel{.event = &stop};
  struct Marker : base::ScopedGuard {};
  std::atomic<int> entered{0};
  EXPECT_EQ(error_of<base::ChannelPolicyError>([&] {
              send("voice:cancelled", {.cancel = &cancel, ._upload_guard = [&]() -> std::unique_ptr<base::ScopedGuard> {
                                         ++entered;
                                         stop.set();  // the turn stopped while the guard was entered
                                         return std::make_unique<Marker>();
                                       }});
            }),
            "voice delivery cancelled before upload");
  EXPECT_EQ(entered.load(), 1);
  EXPECT_EQ(row("voice:cancelled")->metadata["failed_stage"], "authorization");

  EXPECT_EQ(error_of<base::ChannelPolicyError>([&] {
              send("voice:stale-turn", {._upload_guard = []() -> std::unique_ptr<base::ScopedGuard> {
                                          throw base::ChannelPolicyError("this turn is no longer live");
                                        }});
            }),
            "this turn is no longer live");
  EXPECT_EQ(row("voice:stale-turn")->state, "failed");
  EXPECT_EQ(row("voice:stale-turn")->metadata["failed_stage"], "authorization");

  // A recognition that saw the cancellation stops the send the same way.
  voice_media::CancelSignal during_recognition{.predicate = [&] {
    auto stored = row("voice:heard-cancel");
    return stored && stored->state == "normalized";
  }};
  EXPECT_EQ(error_of<base::ChannelPolicyError>([&] { send("voice:heard-cancel", {.cancel = &during_recognition}); }),
            "voice delivery cancelled before upload");
  EXPECT_EQ(row("voice:heard-cancel")->metadata["recognition_status"], "cancelled");
  EXPECT_EQ(row("voice:heard-cancel")->metadata["failed_stage"], "authorization");
  EXPECT_EQ(server.count("sendVoice"), 0u);
}

TEST_F(TelegramVoice, ContextIsRecordedOnlyWhenAskedAndFollowsTheVoiceSettings) {
  VoiceDelivery quiet = send("voice:quiet", {.reply_to = "abc", .topic_id = "x5", .remember_context = false});
  EXPECT_TRUE(quiet.recognition);
  EXPECT_TRUE(quiet.scope);
  EXPECT_EQ(quiet.context_note, std::nullopt);
  EXPECT_EQ(voice_contexts(), 0);
  auto call = server.calls("sendVoice").at(0);
  EXPECT_EQ(call.field("reply_parameters"), std::nullopt) << "an undecodable reply target is dropped";
  EXPECT_EQ(call.field("message_thread_id"), std::nullopt);

  voice::ScopedOutgoingCheck off([](const std::optional<std::string>&) { return false; });
  VoiceDelivery disabled = send("voice:off");
  EXPECT_EQ(disabled.recognition->status, "disabled");
  EXPECT_EQ(row("voice:off")->metadata["recognition_status"], "disabled");
}

TEST_F(TelegramVoice, AResetDuringPreparationComesBackAsTheContextNote) {
  // Another chat reset moves the context generation on while the note is
  // prepared: the note is delivered, its context is not recorded.
  VoiceDelivery delivered = send("voice:reset", {._upload_guard = [&]() -> std::unique_ptr<base::ScopedGuard> {
    auto db = platform::sqlite::Database::open(voice_delivery::ledger_path());
    db.prepare("INSERT OR REPLACE INTO context_generations (chat, generation) VALUES (?, 1)")
        .bind(1, "default|" + std::to_string(server.bot_id()) + "|42")
        .run();
    return nullptr;
  }});
  EXPECT_EQ(delivered.context_note,
            "delivered; context recording failed: conversation was reset during voice preparation");
  EXPECT_EQ(row("voice:reset")->state, "confirmed");
  EXPECT_EQ(voice_contexts(), 0);
}

TEST_F(TelegramVoice, ThreadsRacingOnOneIdUploadOnce) {
  // The first upload is slow, so the other callers find the operation held.
  server.set_default("sendVoice", TelegramReply::ok(voice_message(71)).after(400ms));
  std::atomic<int> sent{0}, busy{0}, replayed{0};
  auto racer = [&] {
    try {
      VoiceDelivery result = send("voice:race");
      (result.replayed ? replayed : sent)++;
    } catch (const base::ChannelPolicyError& error) {
      if (std::string(error.what()) ==
          "this voice operation is busy; check its status before retrying. Operation: voice:race") {
        busy++;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(racer);
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(sent + busy + replayed, 4);
  EXPECT_EQ(server.count("sendVoice"), 1u);
}

TEST_F(TelegramVoice, ProcessesRacingOnOneIdUploadOnce) {
  server.set_default("sendVoice", TelegramReply::ok(voice_message(72)).after(300ms));
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A client of its own: nothing of the parent's connections is shared.
      TelegramChannelAdapter own(std::make_shared<TelegramClient>(
          server.token(), vardeko::telegram::TelegramClientOptions{.api_base = server.base_url()}));
      int code = 3;
      try {
        code = own.send_voice(private_chat(), path, {.data = note, .operation_id = "voice:fork"}).replayed ? 2 : 0;
      } catch (const base::ChannelPolicyError&) {
        code = 1;
      } catch (...) {
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  int mine = 3;
  try {
    mine = send("voice:fork").replayed ? 2 : 0;
  } catch (const base::ChannelPolicyError&) {
    mine = 1;
  }
  std::vector<int> outcomes{mine};
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    outcomes.push_back(WEXITSTATUS(status));
  }
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), 3), 0);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), 0), 1);
  EXPECT_EQ(server.count("sendVoice"), 1u);
  EXPECT_EQ(row("voice:fork")->state, "confirmed");
}

}  // namespace
}  // namespace vardeko::channels::telegram
