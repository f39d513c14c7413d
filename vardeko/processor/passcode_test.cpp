// The passcode lock as the message processor runs it, against a recording
// channel port, a settable clock and real files in a private state folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "testing/state_folder.hpp"
#include "vardeko/state/test_support.hpp"
#include "vardeko/state/core.hpp"
#include "vardeko/access/access.hpp"
#include "vardeko/channels/imessage_unlock.hpp"
#include "vardeko/passcode.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/processor/test_support.hpp"
#include "vardeko/state/threads.hpp"
#include "vardeko/state/turns_ack.hpp"
#include "vardeko/state/unlocks.hpp"

namespace vardeko::processor {
namespace {

using channels::base::ChannelAddress;
using channels::base::ChannelCapabilities;
using channels::base::ChannelError;
using testing_support::StateFolder;
using testing_support::write_file;
using processor_testing::RecordingPort;

constexpr std::string_view PASSCODE = "open sesame";
const std::string UNLOCK_NOTICE_WEEK = "\xF0\x9F\x94\x93 **Unlocked** for 1 week.\n\n`/lock` will lock it again.";
const std::string STILL_LOCKED = "\xF0\x9F\x94\x92 Still locked.";
const std::string STILL_LOCKED_BARE =
    "\xF0\x9F\x94\x92 Still locked \xE2\x80\x94 that didn't match the passcode, so I deleted it. Send your passcode "
    "to unlock.";
const std::string LOCKED_OUT = "\xF0\x9F\x94\x92 Locked. Try again later.";
const std::string IMESSAGE_PROMPT =
    "\xF0\x9F\x94\x92 Unlock on the Mac with `vardeko imessage unlock PERSON` (use your allowed person name), or "
    "verify your passcode on linked Telegram. Do not send your passcode in Messages.";
const std::string LOCK_NOT_SAVED =
    "\xF0\x9F\x94\x92 Access is blocked in this daemon, but the lock could not be saved. Use the local CLI to retry.";

// A channel with owner menus: records what is published to and deleted from
// which chat.
class MenuPort : public RecordingPort {
 public:
  MenuPort() : RecordingPort("telegram", ChannelCapabilities{.inbound_delete = true, .safe_chat_secret_entry = true}) {}
  bool offers_publish_owner_commands() const override { return true; }
  bool offers_delete_owner_commands() const override { return true; }
  void publish_owner_commands(long long chat_id, const CommandMenu& commands) override {
    if (chat_id == fail_for) throw ChannelError("chat not found");
    published.emplace_back(chat_id, commands);
  }
  void delete_owner_commands(long long chat_id) override { removed.push_back(chat_id); }
  std::vector<std::pair<long long, CommandMenu>> published;
  std::vector<long long> removed;
  long long fail_for = 0;
};

class RecordingStore : public channels::imessage_unlock::UnlockStore {
 public:
  channels::imessage_unlock::UnlockStatus status(std::string_view person, std::string_view profile,
                                                 std::optional<double>) override {
    calls.push_back("status " + std::string(person) + " " + std::string(profile));
    return {.person = std::string(person), .profile = std::string(profile), .unlocked = unlocked};
  }
  void restart(std::string_view profile) override {
    calls.push_back("restart " + std::string(profile));
    maybe_fail();
  }
  void lock(std::string_view person, std::string_view profile) override {
    calls.push_back("lock " + std::string(person) + " " + std::string(profile));
    maybe_fail();
  }
  void telegram_verified(long long user, std::string_view profile, double expires_at,
                         const std::optional<std::string>& revision) override {
    calls.push_back("verified " + std::to_string(user) + " " + std::string(profile) + " " +
                    std::to_string(static_cast<long long>(expires_at)) + " " + revision.value_or("none"));
    maybe_fail();
  }
  void telegram_lock(long long user, std::string_view profile) override {
    calls.push_back("telegram_lock " + std::to_string(user) + " " + std::string(profile));
    maybe_fail();
  }
  void maybe_fail() {
    if (fail) throw channels::imessage_unlock::UnlockError("store not writable");
  }
  std::vector<std::string> calls;
  bool unlocked = false;
  bool fail = false;
};

class ProcessorPasscode : public ::testing::Test {
 protected:
  StateFolder folder{"passcode-gate"};
  // Saved unlocks are judged against the wall clock by the store, so the
  // processor's clock starts there and is moved by hand.
  double clock = std::floor(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::vector<std::string> log;
  std::vector<std::string> dispatched;
  std::map<std::string, std::string> relock_modes;
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();

  ProcessorPasscode() {
    std::filesystem::create_directories(folder.state);
    write_file(folder / "access.json", R"({"users": {"42": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}}},
                                             "43": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}}}}})");
  }

  // A verifier at a small count, so attempts stay quick.
  void configure(std::string_view secret = PASSCODE, std::string_view salt = "salt-0123456789") {
    nlohmann::ordered_json data = {{"hash_b64", passcode::_b64encode(passcode::_derive(secret, salt, 50))},
                                   {"iterations", 50},
                                   {"kdf", "pbkdf2-hmac-sha256"},
                                   {"salt_b64", passcode::_b64encode(salt)},
                                   {"version", 1}};
    write_file(folder / "passcode.json", data.dump(2) + "\n");
  }

  std::shared_ptr<RecordingPort> telegram_port() {
    return std::make_shared<RecordingPort>("telegram", ChannelCapabilities{.inbound_delete = true, .safe_chat_secret_entry = true});
  }

  std::unique_ptr<MessageProcessor> make(std::shared_ptr<RecordingPort> port, std::optional<long long> ttl = 604800) {
    return std::make_unique<MessageProcessor>(MessageProcessorOptions{
        .port = std::move(port),
        .profile = "default",
        .now = [this] { return clock; },
        .log = [this](const std::string& line) { log.push_back(line); },
        .unlock_ttl = ttl,
        .relock =
            [this](std::string_view event, std::string_view) {
              auto mode = relock_modes.find(std::string(event));
              if (mode != relock_modes.end()) return mode->second;
              return std::string(event == "new" ? "off" : "on");
            },
        .imessage_store = store,
        .other_commands =
            [this](std::string_view text, const InboundMessage&, const AuthContext&) {
              dispatched.emplace_back(text);
              return "command:" + MessageProcessor::_command_name(text);
            }});
  }

  // A private-chat context with the message it was granted for, as intake
  // hands it on; off Telegram ids are text and a principal is required.
  static AuthContext ctx(long long user = 42, std::string channel = "telegram") {
    std::string id = std::to_string(user);
    channels::base::ChannelAddress address{.channel = channel, .profile = "default", .conversation_id = id,
                                           .actor_id = id, .conversation_kind = "private"};
    AuthContext context{.user_id = user, .channel = channel, .inbound = InboundMessage{.address = address}};
    if (channel != "telegram") {
      context.user_id = id;
      context.principal = state::Principal{.user_id = id, .profile = "default", .channel = channel};
    }
    return context;
  }
  static InboundMessage text(std::string body, std::string id = "m1") {
    return InboundMessage{.message_id = id, .text = std::move(body)};
  }
  static InboundMessage photo(std::string caption) {
    return InboundMessage{.message_id = "p1",
                          .caption = std::move(caption),
                          .attachment = channels::base::AttachmentRef{.kind = "photo", .remote_id = "f"}};
  }
};

// --- fixed values -----------------------------------------------------------------

TEST(ProcessorTexts, HumanizeTtl) {
  const std::vector<std::pair<long long, std::string>> cases = {
      {604800, "1 week"}, {86400, "1 day"},  {172800, "2 days"}, {3600, "1 hour"},  {7200, "2 hours"},
      {1799, "0 hours"},  {1800, "0 hours"}, {5400, "2 hours"},  {9000, "2 hours"}, {90000, "1d 1h"},
      {1209600, "14 days"}, {0, "0 hours"},
  };
  for (const auto& [seconds, words] : cases) EXPECT_EQ(_humanize_ttl(seconds), words) << seconds;
}

TEST(ProcessorTexts, UnlockTtlFromTheEnvironment) {
  const std::vector<std::pair<std::optional<std::string>, long long>> cases = {
      {std::nullopt, 604800}, {"3600", 3600}, {"0", 604800}, {"-5", 604800},
      {"soon", 604800},       {"1.5", 604800}, {" 60 ", 60},  {"", 604800},
  };
  for (const auto& [value, seconds] : cases) {
    testing_support::ScopedEnv env;
    if (value) {
      env.set("VARDEKO_UNLOCK_TTL", *value);
    } else {
      env.unset("VARDEKO_UNLOCK_TTL");
    }
    EXPECT_EQ(_unlock_ttl_seconds(), seconds) << value.value_or("unset");
  }
}

TEST(ProcessorTexts, PromptsAndMenuRows) {
  EXPECT_EQ(LOCK_PROMPT_TEXT(),
            "\xF0\x9F\x94\x92 **Vardeko is locked.**\n\nSend your passcode within 2 minutes to unlock \xE2\x80\x94 "
            "I'll delete it from history.");
  EXPECT_TRUE(is_locked_safe_command("status"));
  EXPECT_FALSE(is_locked_safe_command("unlock"));
  EXPECT_FALSE(is_locked_safe_command("model"));
}

TEST(ProcessorTexts, LockRepliesByteForByte) {
  EXPECT_EQ(LOCKED_TEXT, "\xF0\x9F\x94\x92 **Locked.**\n\nSend `/pw` to start this session.");
  EXPECT_EQ(AWAITING_EXPIRED_TEXT,
            "\xE2\x8C\x9B **Unlock window closed.**\n\nI left the message where it is. If it was your passcode, "
            "delete it \xE2\x80\x94 then send `/pw` and I'll ask again.");
  EXPECT_EQ(DELETE_FAILED_NOTE, "\n\xE2\x9A\xA0\xEF\xB8\x8F I couldn't delete the unlock message. Delete it manually.");
  EXPECT_EQ(UNLOCKED_ALREADY_TEXT, "\xF0\x9F\x94\x93 **Already unlocked.**\n\n`/lock` will lock it again.");
}

TEST(ProcessorTexts, CommandName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/pw secret", "pw"}, {"/PW", "pw"},    {"//lock", "lock"}, {"/pw@MyBot x", "pw"},
      {"/status/", "status"}, {"hello", ""}, {"/", ""},          {"", ""},
      {" /pw", ""},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(MessageProcessor::_command_name(text), name) << text;
}

// --- the gate on Telegram ----------------------------------------------------------

TEST_F(ProcessorPasscode, WithoutPasscodeEverythingPasses) {
  auto port = telegram_port();
  auto p = make(port);
  EXPECT_FALSE(p->_passcode_gate_enabled());
  EXPECT_TRUE(p->_lane_unlocked(ctx()));
  EXPECT_EQ(p->_passcode_gate(text("hello"), ctx()), std::nullopt);
  EXPECT_EQ(p->_passcode_gate(text("/model"), ctx()), std::nullopt);
  // /pw alone deletes nothing; /pw with a passcode deletes it.
  EXPECT_EQ(p->_passcode_gate(text("/pw"), ctx()), "command:pw:not-configured");
  EXPECT_TRUE(port->deleted.empty());
  EXPECT_EQ(p->_passcode_gate(text("/pw something"), ctx()), "command:pw:not-configured");
  EXPECT_EQ(port->deleted, std::vector<std::string>{"m1"});
  EXPECT_EQ(port->last(), "\xF0\x9F\x94\x93 No passcode configured; unlock gate is disabled.");
}

TEST_F(ProcessorPasscode, PromptWindowAndUnlockByPlainMessage) {
  configure();
  auto port = telegram_port();
  auto p = make(port);
  EXPECT_EQ(p->_passcode_gate(text("hello"), ctx()), "locked");
  EXPECT_EQ(port->last(), LOCKED_TEXT);
  EXPECT_TRUE(port->deleted.empty());

  EXPECT_EQ(p->_passcode_gate(text("/pw"), ctx()), "command:pw:prompted");
  EXPECT_EQ(port->last(), LOCK_PROMPT_TEXT());
  EXPECT_EQ(p->awaiting_since(p->_current_lane(ctx())), clock);

  clock += 119;
  EXPECT_EQ(p->_passcode_gate(text("  open sesame  ", "m7"), ctx()), "unlock");
  EXPECT_EQ(port->deleted, std::vector<std::string>{"m7"});
  EXPECT_EQ(port->last(), UNLOCK_NOTICE_WEEK);
  EXPECT_EQ(p->awaiting_since(p->_current_lane(ctx())), std::nullopt);
  EXPECT_EQ(p->unlock_expiry(p->_current_lane(ctx())), clock + 604800);
  EXPECT_TRUE(p->_lane_unlocked(ctx()));
  EXPECT_EQ(p->_passcode_gate(text("hello"), ctx()), std::nullopt);
  EXPECT_EQ(p->_passcode_gate(text("/pw"), ctx()), "command:pw:already-unlocked");
  EXPECT_EQ(port->last(), UNLOCKED_ALREADY_TEXT);

  // Saved for this profile and channel.
  auto saved = state::load_unlocks("telegram");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["profile"], "default");
  EXPECT_EQ(saved[0]["user_id"], 42);
  EXPECT_EQ(saved[0]["expires_at"].get<double>(), clock + 604800);
  EXPECT_TRUE(log.empty() || log.back().find("unlock_delete=ok") != std::string::npos);
}

TEST_F(ProcessorPasscode, WindowClosesAtOneHundredTwentySeconds) {
  configure();
  auto port = telegram_port();
  auto p = make(port);
  p->_passcode_gate(text("/pw"), ctx());
  clock += 120;
  EXPECT_EQ(p->_passcode_gate(text(std::string(PASSCODE), "m2"), ctx()), "locked:awaiting-expired");
  EXPECT_EQ(port->last(), AWAITING_EXPIRED_TEXT);
  EXPECT_TRUE(port->deleted.empty());
  EXPECT_FALSE(p->_lane_unlocked(ctx()));
  EXPECT_EQ(p->_passcode_gate(text(std::string(PASSCODE), "m3"), ctx()), "locked");
  EXPECT_EQ(port->last(), LOCKED_TEXT);
}

TEST_F(ProcessorPasscode, WrongPlainPasscodeKeepsTheWindowArmed) {
  configure();
  auto port = telegram_port();
  auto p = make(port);
  p->_passcode_gate(text("/pw"), ctx());
  port->delete_result = false;  // the note rides on the reply
  EXPECT_EQ(p->_passcode_gate(text("wrong one"), ctx()), "unlock:failed");
  EXPECT_EQ(port->last(), STILL_LOCKED_BARE + std::string(DELETE_FAILED_NOTE));
  EXPECT_EQ(log.back(), "default unlock_delete=failed: false-result");
  port->delete_result = true;
  clock += 60;
  EXPECT_EQ(p->_passcode_gate(text(std::string(PASSCODE)), ctx()), "unlock");
  EXPECT_FALSE(p->unlock_failure(p->_unlock_failure_key(ctx())).has_value());
}

TEST_F(ProcessorPasscode, LockoutAfterFiveFailuresForThreeHundredSeconds) {
  configure();
  auto port = telegram_port();
  auto p = make(port);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(p->_passcode_gate(text("/pw nope " + std::to_string(i)), ctx()), "command:pw:failed");
    EXPECT_EQ(port->last(), STILL_LOCKED);
    auto record = p->unlock_failure(p->_unlock_failure_key(ctx()));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->count, i);
    EXPECT_EQ(record->lockout_until, i < 5 ? 0.0 : clock + 300);
  }
  double fifth = clock;
  // Locked out: even the right passcode is refused, its message still deleted.
  clock = fifth + 299;
  port->deleted.clear();
  EXPECT_EQ(p->_passcode_gate(text("/pw open sesame", "m9"), ctx()), "command:pw:locked-out");
  EXPECT_EQ(port->last(), LOCKED_OUT);
  EXPECT_EQ(port->deleted, std::vector<std::string>{"m9"});
  EXPECT_FALSE(p->_lane_unlocked(ctx()));
  EXPECT_TRUE(p->_unlock_attempts_on_record(ctx()));
  // /pw alone still prompts; the passcode in that window is refused too.
  EXPECT_EQ(p->_passcode_gate(text("/pw"), ctx()), "command:pw:prompted");
  EXPECT_EQ(p->_passcode_gate(text("open sesame"), ctx()), "unlock:locked-out");
  // From 300 seconds on, attempts are verified again and counting restarts.
  clock = fifth + 300;
  EXPECT_FALSE(p->_unlock_attempts_on_record(ctx()));
  EXPECT_EQ(p->_passcode_gate(text("/pw still wrong"), ctx()), "command:pw:failed");
  EXPECT_EQ(p->unlock_failure(p->_unlock_failure_key(ctx()))->count, 1);
  EXPECT_EQ(p->_passcode_gate(text("/pw open sesame"), ctx()), "command:pw");
  EXPECT_TRUE(p->_lane_unlocked(ctx()));
}

TEST_F(ProcessorPasscode, FailuresCountOverAllLanesOfOneUser) {
  configure();
  auto port = telegram_port();
  auto p = make(port);
  for (int i = 0; i < 4; ++i) p->_passcode_gate(text("/pw bad"), ctx());
  state::write_active("other-node");
  EXPECT_EQ(p->_passcode_gate(text("/pw bad"), ctx()), "command:pw:failed");
  EXPECT_EQ(p->_passcode_gate(text("/pw open sesame"), ctx()), "command:pw:locked-out");
  state::write_active("");
  EXPECT_EQ(p->_passcode_gate(text("/pw open sesame"), ctx()), "command:pw:locked-out");
  // Another user is not held by it.
  EXPECT_EQ(p->_passcode_gate(text("/pw open sesame"), ctx(43)), "command:pw");
}

TEST_F(ProcessorPasscode, LockedLaneLetsSafeCommandsThroughOnly) {
  configure();
  auto port = telegram_port();
  auto p = make(port);
  EXPECT_EQ(p->_passcode_gate(text("/status"), ctx()), "command:status");
  EXPECT_EQ(p->_passcode_gate(text("/help"), ctx()), "command:help");
  EXPECT_EQ(dispatched, (std::vector<std::string>{"/status", "/help"}));
  EXPECT_EQ(p->_passcode_gate(text("/model"), ctx()), "locked");
  EXPECT_EQ(port->last(), LOCKED_TEXT);
  p->_passcode_gate(text("/pw"), ctx());
  // In an armed window a photo is no attempt, even with the passcode as caption.
  EXPECT_EQ(p->_passcode_gate(photo(std::string(PASSCODE)), ctx()), "locked");
  EXPECT_EQ(port->last(), LOCK_PROMPT_TEXT());
  EXPECT_EQ(p->_passcode_gate(text("/model"), ctx()), "locked");
  EXPECT_EQ(port->last(), LOCK_PROMPT_TEXT());
  EXPECT_FALSE(p->_lane_unlocked(ctx()));
}

TEST_F(ProcessorPasscode, RetiredUnlockCommand) {
  configure();
  auto port = telegram_port();
  auto p = make(port);
  EXPECT_EQ(p->_passcode_gate(text("/unlock open sesame", "u1"), ctx()), "locked");
  EXPECT_EQ(port->deleted, std::vector<std::string>{"u1"});
  EXPECT_EQ(port->last(), LOCKED_TEXT);
  EXPECT_FALSE(p->_lane_unlocked(ctx()));

  port->delete_result = false;
  EXPECT_EQ(p->_passcode_gate(text("/unlock open sesame", "u2"), ctx()), "locked");
  EXPECT_EQ(port->last(), std::string(LOCKED_TEXT) + std::string(DELETE_FAILED_NOTE));

  p->_passcode_gate(text("/pw open sesame"), ctx());
  std::size_t sent = port->sent.size();
  port->delete_result = true;
  EXPECT_EQ(p->_passcode_gate(text("/unlock x"), ctx()), "dropped:retired-passcode-command");
  EXPECT_EQ(port->sent.size(), sent);
  port->delete_throws = true;
  EXPECT_EQ(p->_passcode_gate(text("/unlock x"), ctx()), "dropped:retired-passcode-command");
  EXPECT_EQ(port->last(), std::string(DELETE_FAILED_NOTE).substr(1));
  EXPECT_EQ(log.back(), "default unlock_delete=failed: message to delete not found");
}

TEST_F(ProcessorPasscode, LockCommand) {
  configure();
  auto port = telegram_port();
  auto p = make(port);
  p->_passcode_gate(text("/pw open sesame"), ctx());
  ASSERT_TRUE(p->_lane_unlocked(ctx()));
  store->calls.clear();
  // An unlocked lane's commands pass the gate to the command table.
  EXPECT_EQ(p->_passcode_gate(text("/lock"), ctx()), std::nullopt);
  EXPECT_EQ(p->_handle_command("/lock", text("/lock"), ctx()), "command:lock");
  EXPECT_EQ(store->calls, std::vector<std::string>{"telegram_lock 42 default"});
  EXPECT_FALSE(p->_lane_unlocked(ctx()));
  EXPECT_EQ(port->last(), LOCK_PROMPT_TEXT());
  EXPECT_TRUE(p->awaiting_since(p->_current_lane(ctx())));
  EXPECT_TRUE(state::load_unlocks("telegram").empty());
}

TEST_F(ProcessorPasscode, LockWithoutPasscodeStillWithdrawsTelegramGrants) {
  auto port = telegram_port();
  auto p = make(port);
  EXPECT_EQ(p->_handle_lock(ctx()), "command:lock:not-configured");
  EXPECT_EQ(store->calls, std::vector<std::string>{"telegram_lock 42 default"});
  EXPECT_EQ(port->last(), "\xF0\x9F\x94\x93 No passcode configured; nothing to lock.");
}

// A lock that cannot be written down would come back unlocked after a
// restart: the command must not report success.
TEST_F(ProcessorPasscode, LockWhoseSaveFailsIsReportedAsFailed) {
  configure();
  auto port = telegram_port();
  auto p = make(port);
  p->_passcode_gate(text("/pw open sesame"), ctx());
  std::string saved = folder.read(folder / "unlocks.json");
  state::ScopedAtomicWriteFault full_disk(folder / "unlocks.json");
  EXPECT_EQ(p->_handle_command("/lock", text("/lock"), ctx()), "command:lock:failed");
  EXPECT_EQ(port->last(), LOCK_NOT_SAVED);
  EXPECT_FALSE(p->_lane_unlocked(ctx()));  // it holds in the running processor
  EXPECT_FALSE(p->awaiting_since(p->_current_lane(ctx())));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().rfind("default unlock persist failed: ", 0), 0u) << log.back();
  EXPECT_EQ(folder.read(folder / "unlocks.json"), saved);
}

TEST_F(ProcessorPasscode, UnlockWhoseSaveFailsIsNotReportedAsDone) {
  configure();
  auto port = telegram_port();
  auto p = make(port);
  state::ScopedAtomicWriteFault full_disk(folder / "unlocks.json");
  EXPECT_EQ(p->_passcode_gate(text("/pw open sesame"), ctx()), "command:pw:unsaved");
  EXPECT_EQ(port->last().rfind(UNLOCK_NOTICE_WEEK, 0), 0u);
  EXPECT_NE(port->last(), UNLOCK_NOTICE_WEEK);
  EXPECT_TRUE(p->_lane_unlocked(ctx()));
  EXPECT_FALSE(std::filesystem::exists(folder / "unlocks.json"));
}

TEST_F(ProcessorPasscode, ADamagedUnlockFileNoLongerStopsUnlocksFromBeingSaved) {
  configure();
  auto port = telegram_port();
  auto p = make(port);
  write_file(folder / "unlocks.json", "{ damaged");
  EXPECT_EQ(p->_passcode_gate(text("/pw open sesame"), ctx()), "command:pw");
  EXPECT_EQ(port->last(), UNLOCK_NOTICE_WEEK);
  EXPECT_NE(folder.read(folder / "unlocks.json"), "{ damaged");
  auto copies = state::testing_state::damaged_copies(folder / "unlocks.json");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(folder.read(copies[0]), "{ damaged");
}

TEST_F(ProcessorPasscode, NothingIsSentToSomeoneWithoutAccess) {
  configure();
  auto port = telegram_port();
  auto p = make(port);
  EXPECT_EQ(p->_passcode_gate(text("hello"), ctx(99)), "locked");
  EXPECT_TRUE(port->sent.empty());
}

TEST_F(ProcessorPasscode, TelegramUnlockIsHandedToTheIMessageStore) {
  configure();
  auto port = telegram_port();
  auto p = make(port);
  auto revision = channels::imessage_unlock::revision();
  ASSERT_TRUE(revision);
  store->fail = true;  // logged by type, and the unlock holds all the same
  EXPECT_EQ(p->_passcode_gate(text("/pw open sesame"), ctx()), "command:pw");
  ASSERT_FALSE(store->calls.empty());
  EXPECT_EQ(store->calls.back(),
            "verified 42 default " + std::to_string(static_cast<long long>(clock + 604800)) + " " + *revision);
  EXPECT_NE(std::find(log.begin(), log.end(), "iMessage unlock state failed: UnlockError"), log.end());
  EXPECT_TRUE(p->_lane_unlocked(ctx()));
}

// --- the iMessage channel -----------------------------------------------------------

TEST_F(ProcessorPasscode, IMessageNeverTakesAPasscodeInChat) {
  configure();
  write_file(access::access_file("imessage"),
             R"({"users": {"42": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}}}}})");
  auto port = std::make_shared<RecordingPort>("imessage", ChannelCapabilities{});
  auto p = make(port, std::nullopt);
  EXPECT_EQ(store->calls, std::vector<std::string>{"restart default"});
  const std::vector<InboundMessage> refused = {text("/pw"), text("/pw open sesame"), text("/unlock x"),
                                               photo("/pw open sesame")};
  for (const auto& message : refused) {
    EXPECT_EQ(p->_passcode_gate(message, ctx(42, "imessage")), "command:pw:unsupported");
    EXPECT_EQ(port->last(), IMESSAGE_PROMPT);
  }
  EXPECT_EQ(p->_passcode_gate(text("open sesame"), ctx(42, "imessage")), "locked");
  EXPECT_EQ(port->last(), IMESSAGE_PROMPT);
  EXPECT_TRUE(port->deleted.empty());
  EXPECT_FALSE(p->unlock_failure(p->_unlock_failure_key(ctx(42, "imessage"))));
  EXPECT_TRUE(p->unlocked_lanes().empty());
  // The store decides; the lane plays no part.
  store->unlocked = true;
  EXPECT_EQ(p->_passcode_gate(text("hello"), ctx(42, "imessage")), std::nullopt);
  EXPECT_EQ(store->calls.back(), "status 42 default");
  EXPECT_EQ(p->_current_lane(ctx(42, "imessage")).channel, "imessage");
}

TEST_F(ProcessorPasscode, IMessageLockReportsExactlyFalseWhenTheStoreFails) {
  auto port = std::make_shared<RecordingPort>("imessage", ChannelCapabilities{});
  auto p = make(port);
  EXPECT_EQ(p->_lock_current_lane(ctx(42, "imessage")), std::optional<bool>(true));
  store->fail = true;
  EXPECT_EQ(p->_lock_current_lane(ctx(42, "imessage")), std::optional<bool>(false));
  // No passcode configured, yet a node switch under "on" locks the person.
  store->calls.clear();
  p->_carry_unlock_between_nodes(ctx(42, "imessage"), "a", "b");
  EXPECT_EQ(store->calls, std::vector<std::string>{"lock 42 default"});
  store->calls.clear();
  p->_carry_unlock_between_nodes(ctx(42, "imessage"), "a", "a");
  EXPECT_TRUE(store->calls.empty());
}

// --- the unlock map -----------------------------------------------------------------

TEST_F(ProcessorPasscode, AnEntryExpiresAtItsInstantWithoutASave) {
  configure();
  auto p = make(telegram_port(), 100);
  p->_unlock_current_lane(ctx());
  std::string saved = folder.read(folder / "unlocks.json");
  clock += 99.5;
  EXPECT_TRUE(p->_lane_unlocked(ctx()));
  clock += 0.5;
  EXPECT_FALSE(p->_lane_unlocked(ctx()));
  EXPECT_TRUE(p->unlocked_lanes().empty());
  EXPECT_EQ(folder.read(folder / "unlocks.json"), saved);
}

TEST_F(ProcessorPasscode, ANewPasscodeEndsTheUnlocksOfTheOldOne) {
  configure("first passcode");
  auto p = make(telegram_port());
  EXPECT_EQ(p->_handle_pw("/pw first passcode", text("/pw first passcode"), ctx()), "command:pw");
  EXPECT_TRUE(p->_lane_unlocked(ctx()));
  configure("second passcode", "another-salt");
  EXPECT_FALSE(p->_lane_unlocked(ctx()));
  EXPECT_EQ(p->_handle_pw("/pw second passcode", text("/pw second passcode"), ctx()), "command:pw");
  EXPECT_TRUE(p->_lane_unlocked(ctx()));
  // A damaged verifier lets no unlock stand.
  write_file(folder / "passcode.json", "{}");
  EXPECT_FALSE(p->_lane_unlocked(ctx()));
}

TEST_F(ProcessorPasscode, NodeSwitchCarriesOnlyWhenItsRelockIsOff) {
  configure();
  auto p = make(telegram_port());
  state::write_active("A");
  p->_unlock_current_lane(ctx());
  auto lane_a = p->_current_lane(ctx());
  std::string saved = folder.read(folder / "unlocks.json");

  state::write_active("B");
  EXPECT_TRUE(p->_carry_unlock_between_nodes(ctx(), "A", "B"));  // "node-switch" on by default
  EXPECT_FALSE(p->_lane_unlocked(ctx()));
  EXPECT_EQ(folder.read(folder / "unlocks.json"), saved);
  EXPECT_EQ(p->unlocked_lanes(), std::vector<LaneKey>{lane_a});

  relock_modes["node-switch"] = "off";
  p->_arm_awaiting(ctx());
  EXPECT_TRUE(p->_carry_unlock_between_nodes(ctx(), "A", "B"));
  EXPECT_TRUE(p->_lane_unlocked(ctx()));
  EXPECT_EQ(p->unlock_expiry(p->_current_lane(ctx())), p->unlock_expiry(lane_a));
  EXPECT_FALSE(p->awaiting_since(p->_current_lane(ctx())));
  EXPECT_EQ(state::load_unlocks().size(), 2u);
  state::write_active("A");
  EXPECT_TRUE(p->_lane_unlocked(ctx()));
}

TEST_F(ProcessorPasscode, CarriesKeepTheLaterExpiryAndDropExpiredOnes) {
  configure();
  auto p = make(telegram_port(), 1000);
  relock_modes = {{"node-switch", "on"}, {"thread-switch", "on"}, {"new", "on"}, {"restart", "on"}};
  auto lane_x = p->_current_lane(ctx(), std::nullopt, std::string("x"));
  auto lane_y = p->_current_lane(ctx(), std::nullopt, std::string("y"));
  // Unlock y later than x; carrying x into y keeps y's later expiry.
  auto unlock_on = [&](const LaneKey& lane) {
    p->_unlock_current_lane(ctx());
    EXPECT_TRUE(p->_carry_unlock_between_harnesses(ctx(), p->_current_lane(ctx()).harness, lane.harness));
  };
  unlock_on(lane_x);
  clock += 500;
  unlock_on(lane_y);
  double y_expiry = *p->unlock_expiry(lane_y);
  // A harness switch carries even with every relock mode on.
  EXPECT_TRUE(p->_carry_unlock_between_harnesses(ctx(), "x", "y"));
  EXPECT_EQ(p->unlock_expiry(lane_y), y_expiry);
  // From an expired lane nothing is carried and nothing saved.
  clock = *p->unlock_expiry(lane_x);
  std::string saved = folder.read(folder / "unlocks.json");
  EXPECT_TRUE(p->_carry_unlock_between_harnesses(ctx(), "x", "z"));
  EXPECT_FALSE(p->unlock_expiry(lane_x));
  EXPECT_FALSE(p->unlock_expiry(p->_current_lane(ctx(), std::nullopt, std::string("z"))));
  EXPECT_EQ(folder.read(folder / "unlocks.json"), saved);
}

TEST_F(ProcessorPasscode, NoCarryWithoutAPasscode) {
  auto p = make(telegram_port());
  configure();
  p->_unlock_current_lane(ctx());
  std::filesystem::remove(folder / "passcode.json");
  relock_modes["node-switch"] = "off";
  EXPECT_TRUE(p->_carry_unlock_between_nodes(ctx(), "", "B"));
  EXPECT_EQ(p->unlocked_lanes().size(), 1u);
}

TEST_F(ProcessorPasscode, RestartRestoresOnlyWhenItsRelockIsOff) {
  configure();
  // Saved unlocks: this profile live, this profile expiring now, another
  // profile, and the iMessage channel's file that Telegram ignores.
  state::save_unlocks({
      nlohmann::ordered_json{{"profile", "default"}, {"user_id", 42}, {"node", "n"}, {"thread", "default"},
                             {"harness", "claude"}, {"expires_at", clock + 50}},
      nlohmann::ordered_json{{"profile", "default"}, {"user_id", 43}, {"node", "n"}, {"thread", "default"},
                             {"harness", "claude"}, {"expires_at", clock}},
      nlohmann::ordered_json{{"profile", "other"}, {"user_id", 42}, {"node", "n"}, {"thread", "default"},
                             {"harness", "claude"}, {"expires_at", clock + 50}},
  });
  std::string before = folder.read(folder / "unlocks.json");
  {
    auto locked_start = make(telegram_port());  // "restart" on
    EXPECT_TRUE(locked_start->unlocked_lanes().empty());
    EXPECT_EQ(folder.read(folder / "unlocks.json"), before);
  }
  relock_modes["restart"] = "off";
  auto p = make(telegram_port());
  auto lanes = p->unlocked_lanes();
  ASSERT_EQ(lanes.size(), 1u);
  EXPECT_EQ(lanes[0], (LaneKey{.profile = "default", .user_id = 42LL, .node = "n", .thread = "default",
                               .harness = "claude"}));
  EXPECT_EQ(p->unlock_expiry(lanes[0]), clock + 50);
  // The first save replaces this profile's entries and keeps the other's.
  p->_persist_unlocks();
  auto saved = state::load_unlocks();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0]["profile"], "other");
  EXPECT_EQ(saved[1]["user_id"], 42);
}

TEST_F(ProcessorPasscode, UnlockedNoticeFollowsLifetimeAndNewRelock) {
  auto p = make(telegram_port(), 3600);
  EXPECT_EQ(p->_unlocked_notice(), "\xF0\x9F\x94\x93 **Unlocked** for 1 hour.\n\n`/lock` will lock it again.");
  relock_modes["new"] = "on";
  EXPECT_EQ(p->_unlocked_notice(),
            "\xF0\x9F\x94\x93 **Unlocked** for 1 hour.\n\n`/new` or `/lock` will lock it again.");
}

TEST_F(ProcessorPasscode, PersistLeavesExpiredEntriesOut) {
  configure();
  auto p = make(telegram_port(), 100);
  p->_unlock_current_lane(ctx());
  clock += 50;
  p->_unlock_current_lane(ctx(43));
  clock += 60;  // 42's unlock has run out, 43's has not
  EXPECT_TRUE(p->_persist_unlocks());
  auto saved = state::load_unlocks();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["user_id"], 43);
}

TEST_F(ProcessorPasscode, LogLinesOfOtherChannelsCarryOnlyEventNames) {
  auto port = std::make_shared<RecordingPort>("imessage", ChannelCapabilities{});
  auto p = make(port);
  p->_log_event("default unlock persist failed: disk full at /secret/path");
  p->_log_event("iMessage unlock state failed: UnlockError");
  EXPECT_EQ(log, (std::vector<std::string>{"default unlock persist failed", "default processor event"}));
}

TEST_F(ProcessorPasscode, PwFollowedOnlyByWhiteSpaceOnlyPrompts) {
  configure();
  auto port = telegram_port();
  auto p = make(port);
  EXPECT_EQ(p->_passcode_gate(text("/pw   \t "), ctx()), "command:pw:prompted");
  EXPECT_EQ(port->last(), LOCK_PROMPT_TEXT());
  EXPECT_TRUE(port->deleted.empty());
  EXPECT_FALSE(p->unlock_failure(p->_unlock_failure_key(ctx())));
  // A passcode with inner white space is taken whole.
  configure("open  the door");
  EXPECT_EQ(p->_passcode_gate(text("/pw  open  the door  "), ctx()), "command:pw");
}

TEST_F(ProcessorPasscode, PwOnAnUnlockedLaneStartsAFreshLifetimeOrCountsAFailure) {
  configure();
  auto port = telegram_port();
  auto p = make(port);
  p->_passcode_gate(text("/pw open sesame"), ctx());
  clock += 1000;
  EXPECT_EQ(p->_passcode_gate(text("/pw open sesame"), ctx()), "command:pw");
  EXPECT_EQ(p->unlock_expiry(p->_current_lane(ctx())), clock + 604800);
  EXPECT_EQ(p->_passcode_gate(text("/pw not it"), ctx()), "command:pw:failed");
  EXPECT_EQ(port->last(), STILL_LOCKED);
  EXPECT_TRUE(p->_lane_unlocked(ctx()));
  EXPECT_EQ(p->unlock_failure(p->_unlock_failure_key(ctx()))->count, 1);
}

TEST_F(ProcessorPasscode, IMessageRestartFailureIsLoggedAndConstructionGoesOn) {
  store->fail = true;
  auto port = std::make_shared<RecordingPort>("imessage", ChannelCapabilities{});
  auto p = make(port);
  EXPECT_EQ(store->calls, std::vector<std::string>{"restart default"});
  // The iMessage failure text is not a listed event name there.
  EXPECT_EQ(log, std::vector<std::string>{"default processor event"});
}

TEST_F(ProcessorPasscode, RevisionIsTheDigestOfAValidVerifierOnly) {
  EXPECT_EQ(channels::imessage_unlock::revision(), std::nullopt);
  configure();
  EXPECT_EQ(channels::imessage_unlock::revision(),
            platform::crypto::sha256_hex(folder.read(folder / "passcode.json")));
  for (std::string damaged : {"", "[]", "{}", "{\"version\": 1}"}) {
    write_file(folder / "passcode.json", damaged);
    EXPECT_EQ(channels::imessage_unlock::revision(), std::nullopt) << damaged;
  }
}

// The turn worker, photo workers and the monitor ask about lanes while the
// runner unlocks and locks them; each single access must stay whole.
TEST_F(ProcessorPasscode, LaneQueriesFromOtherThreadsWhileTheRunnerChangesTheMap) {
  configure();
  auto p = make(telegram_port(), 3600);
  std::atomic<bool> stop{false};
  std::atomic<long> answers{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        p->_lane_unlocked(ctx());
        p->unlocked_lanes();
        ++answers;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    p->_unlock_current_lane(ctx());
    p->_lock_current_lane(ctx());
  }
  p->_unlock_current_lane(ctx());
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_GT(answers.load(), 0);
  EXPECT_TRUE(p->_lane_unlocked(ctx()));
  EXPECT_EQ(p->unlocked_lanes().size(), 1u);
}

TEST_F(ProcessorPasscode, WithoutARelockHookTheBotsStoredChoicesCount) {
  configure();
  state::save_unlocks({nlohmann::ordered_json{{"profile", "default"}, {"user_id", 42}, {"node", "n"},
                                              {"thread", "default"}, {"harness", "claude"},
                                              {"expires_at", clock + 50}}});
  auto options = [&] {
    return MessageProcessorOptions{.port = telegram_port(), .profile = "default", .now = [this] { return clock; },
                                   .log = [this](const std::string& line) { log.push_back(line); }, .unlock_ttl = 3600};
  };
  EXPECT_TRUE(MessageProcessor(options()).unlocked_lanes().empty());  // "restart" on by default
  state::write_relock("restart", "off", std::string_view("default"));
  EXPECT_EQ(MessageProcessor(options()).unlocked_lanes().size(), 1u);
  MessageProcessor p(options());
  EXPECT_EQ(p._unlocked_notice(), "\xF0\x9F\x94\x93 **Unlocked** for 1 hour.\n\n`/lock` will lock it again.");
  state::write_relock("new", "on", std::string_view("default"));
  EXPECT_EQ(p._unlocked_notice(),
            "\xF0\x9F\x94\x93 **Unlocked** for 1 hour.\n\n`/new` or `/lock` will lock it again.");
}

TEST_F(ProcessorPasscode, OwnerMenuFollowsTheOwners) {
  write_file(folder / "access.json", R"({"users": {
      "42": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}}},
      "43": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}}},
      "44": {"profiles": {"default": {"role": "member", "nodes": ["n"]}}}},
      "profile_denials": {"default": ["45"]}})");
  auto port = std::make_shared<MenuPort>();
  auto p = make(port);
  channels::base::ChannelPort::CommandMenu commands = {{"pw", "unlock"}};
  channels::base::ChannelPort::CommandMenu owner_menu = {{"pw", "unlock"},
                                                         {"admin", "Set this bot's defaults for everyone"}};
  p->_sync_owner_command_scopes(commands);
  EXPECT_EQ(port->published, (std::vector<std::pair<long long, channels::base::ChannelPort::CommandMenu>>{
                                 {42, owner_menu}, {43, owner_menu}}));
  EXPECT_EQ(port->removed, (std::vector<long long>{44, 45}));
  EXPECT_EQ(p->owner_menu_chats(), (std::set<long long>{42, 43}));

  // 43 becomes a member: its menu goes; a failed publish is logged per chat.
  write_file(folder / "access.json", R"({"users": {
      "42": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}}},
      "43": {"profiles": {"default": {"role": "member", "nodes": ["n"]}}}}})");
  port->published.clear();
  port->removed.clear();
  port->fail_for = 42;
  p->_sync_owner_command_scopes(commands);
  EXPECT_TRUE(port->published.empty());
  EXPECT_EQ(log.back(), "default owner command menu failed: chat not found");
  EXPECT_EQ(port->removed, (std::vector<long long>{43}));
  EXPECT_EQ(p->owner_menu_chats(), (std::set<long long>{42}));

  // A channel without owner menus is left alone.
  auto plain = telegram_port();
  auto q = make(plain);
  EXPECT_NO_THROW(q->_sync_owner_command_scopes(commands));
  EXPECT_TRUE(q->owner_menu_chats().empty());
}

}  // namespace
}  // namespace vardeko::processor
