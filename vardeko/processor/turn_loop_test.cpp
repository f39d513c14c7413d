// The harness turn loop against a scripted turn step: labels per pass,
// follow-up turns from leftover steering messages, stops and revocation,
// steering preparation per harness, the running-turn record and the
// interrupted-turn marker on every way out; and the queued turn runner's
// image trims and photo batch release.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/config/channels.hpp"
#include "vardeko/inflight.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/processor/test_support.hpp"
#include "vardeko/steer/queue.hpp"

namespace vardeko::processor {
namespace {

using channels::base::ChannelCapabilities;
using processor_testing::RecordingPort;
using testing_support::StateFolder;

constexpr std::string_view STEER_LOSS =
    "\xE2\x9A\xA0\xEF\xB8\x8F that turn ended abnormally \xE2\x80\x94 the message(s) you sent while it ran may not "
    "have been applied; resend them if they still matter.";
constexpr std::string_view FOLLOW_UP =
    "(sent as a follow-up \xE2\x80\x94 the last turn finished before it could be steered)";

class OwnerPolicy : public channels::base::ChannelAccessPolicy {
 public:
  std::optional<AuthContext> authorize(const InboundMessage& message) override {
    if (message.address.actor_id != "42") return std::nullopt;
    return AuthContext{.user_id = 42LL, .profile = "default"};
  }
  std::string deny_reason(const InboundMessage&) override { return "not-owner"; }
};

// One scripted pass of the turn step.
struct Pass {
  std::string label = "answered";
  std::vector<std::string> steer{};  // queued while the turn runs
  long long steered_in = 0;          // messages counted as steered into the turn
  bool cancel = false;
  bool revoke = false;
  bool throws = false;
};

struct Seen {
  std::string text;
  TurnArgs args;
  std::optional<RunningTurn> running;
  bool marker = false;
};

class ScriptedProcessor : public MessageProcessor {
 public:
  using MessageProcessor::MessageProcessor;

  std::string _run_turn_inner(std::string_view text, const AuthContext&, const TurnArgs& args) override {
    Seen seen{.text = std::string(text), .args = args, .running = std::nullopt};
    {
      std::lock_guard guard(_turn_lock);
      if (_running_turn) seen.running.emplace(*_running_turn);
    }
    seen.marker = std::filesystem::exists(inflight::_path("default"));
    seen_.push_back(seen);
    const Pass& pass = script.at(seen_.size() - 1);
    for (const auto& message : pass.steer) steer::queue_message("default", message);
    {
      std::lock_guard guard(_turn_lock);
      _turn_steer_count += pass.steered_in;
    }
    if (pass.cancel) args.control->cancel();
    if (pass.revoke) _credential_retired = true;
    if (pass.throws) throw std::runtime_error("turn broke");
    return pass.label;
  }
  void _cleanup_attachment(const std::optional<std::string>& path, bool retain) override {
    cleanups.emplace_back(path, retain);
  }
  bool _voice_files_kept() override { return keep_voice; }
  void _trim_lane_images(const AuthContext&, std::string_view, std::string_view, const std::optional<std::string>&,
                         const std::string&) override {
    trims += 1;
  }

  bool published() {
    std::lock_guard guard(_turn_lock);
    return _running_turn || _turn_control || _running_context;
  }
  void retire() { _credential_retired = true; }
  long long steer_count() {
    std::lock_guard guard(_turn_lock);
    return _turn_steer_count;
  }

  std::vector<Pass> script;
  std::vector<Seen> seen_;
  std::vector<std::pair<std::optional<std::string>, bool>> cleanups;
  bool keep_voice = false;
  int trims = 0;
};

struct TurnLoop : ::testing::Test {
  explicit TurnLoop(platform::env::Environment env = {}) : folder("turn-loop", std::move(env)) {
    std::filesystem::create_directories(folder.state);
    std::ofstream(folder / "access.json")
        << R"({"users": {"42": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}}}}})";
  }
  StateFolder folder;
  std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>(
      "telegram", ChannelCapabilities{.safe_chat_secret_entry = true, .proactive_policy = "unrestricted"});
  std::vector<std::string> log;

  std::unique_ptr<ScriptedProcessor> make() {
    return std::make_unique<ScriptedProcessor>(MessageProcessorOptions{
        .port = port,
        .profile = "default",
        .policy = std::make_shared<OwnerPolicy>(),
        .log = [this](const std::string& line) { log.push_back(line); },
        .default_node = "home"});
  }
  static AuthContext ctx() {
    InboundMessage m{.delivery_id = "9",
                     .message_id = "5",
                     .address = {.channel = "telegram", .profile = "default", .conversation_id = "42",
                                 .actor_id = "42", .conversation_kind = "private"},
                     .text = "hi",
                     .topic_id = "7"};
    return AuthContext{.user_id = 42LL, .profile = "default", .inbound = m};
  }
  static TurnArgs args(std::string harness = "codex") {
    return TurnArgs{.active = "home",
                    .harness = std::move(harness),
                    .thread = std::nullopt,
                    .working_dir = "/tmp",
                    .attachment_path = "/downloads/a.ogg",
                    .attachment_kind = "audio",
                    .attachment_paths = {"/downloads/p1.jpg"},
                    .fanout = true,
                    .decision_notice = "decided",
                    .slash_origin = true};
  }
  std::vector<std::string> queued() {
    return steer::drain(config::steer_queue_file("default"));
  }
};

TEST_F(TurnLoop, LabelsFollowUpsAndNotices) {
  struct Case {
    std::string name;
    std::vector<Pass> script;
    std::string label;
    std::vector<std::string> texts;        // the text of each pass
    std::vector<std::string> sent;         // chat texts
    std::vector<bool> cleaned;             // the attachment cleaned after pass i
  };
  std::vector<Case> cases = {
      {"plain answer", {{.label = "answered"}}, "answered", {"hello"}, {}, {true}},
      {"media send failed counts as normal",
       {{.label = "answered:media-send-failed", .steered_in = 2}}, "answered:media-send-failed", {"hello"}, {}, {true}},
      {"agent error after steering sends the loss notice once",
       {{.label = "answered:agent-error", .steered_in = 2}}, "answered:agent-error", {"hello"},
       {std::string(STEER_LOSS)}, {false}},
      {"leftovers become one follow-up joined by a blank line",
       {{.label = "answered", .steer = {"A", "B"}}, {.label = "answered:send-failed"}}, "answered:send-failed",
       {"hello", "A\n\nB"}, {}, {true}},
      {"abnormal turn with leftovers gets a follow-up and no loss notice",
       {{.label = "answered:agent-error", .steer = {"C"}, .steered_in = 1}, {.label = "answered"}}, "answered",
       {"hello", "C"}, {}, {false}},
      {"a chain goes on until a turn leaves nothing",
       {{.steer = {"1"}}, {.steer = {"2"}}, {.steer = {"3"}}, {.label = "answered"}}, "answered",
       {"hello", "1", "2", "3"}, {}, {true}},
      {"stop after an answer", {{.label = "answered", .steer = {"lost"}, .cancel = true}}, "stopped", {"hello"}, {},
       {true}},
      {"access gone during the turn", {{.label = "stopped:revoked", .steer = {"lost"}, .revoke = true}}, "stopped",
       {"hello"}, {}, {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto processor = make();
    port->sent.clear();
    processor->script = c.script;
    std::string label = processor->_harness_turn_loop("hello", ctx(), args());
    EXPECT_EQ(label, c.label);
    ASSERT_EQ(processor->seen_.size(), c.texts.size());
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      const auto& seen = processor->seen_[i];
      EXPECT_EQ(seen.text, c.texts[i]);
      ASSERT_TRUE(seen.running);
      EXPECT_EQ(*seen.running, (RunningTurn{.user_id = 42LL, .profile = "default", .node = "home",
                                            .thread = "default", .harness = "codex", .topic_id = "7"}));
      EXPECT_TRUE(seen.marker);
      EXPECT_EQ(seen.args.thread, std::nullopt);  // passed on as received
      EXPECT_FALSE(seen.args.cancelled);
      ASSERT_TRUE(seen.args.control);
      if (i == 0) {
        EXPECT_EQ(seen.args.attachment_path, "/downloads/a.ogg");
        EXPECT_EQ(seen.args.attachment_paths, std::vector<std::string>{"/downloads/p1.jpg"});
        EXPECT_TRUE(seen.args.fanout);
        EXPECT_EQ(seen.args.decision_notice, "decided");
        EXPECT_TRUE(seen.args.slash_origin);
      } else {
        // A follow-up answers in the first message's context without its extras.
        EXPECT_EQ(seen.args.attachment_path, std::nullopt);
        EXPECT_EQ(seen.args.attachment_kind, std::nullopt);
        EXPECT_TRUE(seen.args.attachment_paths.empty());
        EXPECT_FALSE(seen.args.fanout);
        EXPECT_EQ(seen.args.decision_notice, std::nullopt);
        EXPECT_FALSE(seen.args.slash_origin);
        EXPECT_FALSE(seen.args.admission);
        EXPECT_TRUE(std::holds_alternative<RouterPriorUnset>(seen.args.router_prior));
        EXPECT_NE(seen.args.control, processor->seen_[i - 1].args.control);
      }
    }
    EXPECT_EQ(port->texts(), c.sent);
    auto first_cleaned = std::count(processor->cleanups.begin(), processor->cleanups.end(),
                                    std::pair<std::optional<std::string>, bool>{"/downloads/a.ogg", false});
    EXPECT_EQ(first_cleaned, c.cleaned[0] ? 1 : 0);
    EXPECT_FALSE(processor->published());
    EXPECT_FALSE(std::filesystem::exists(inflight::_path("default")));
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(processor->steer_count(), 0);
  }
}

TEST_F(TurnLoop, StopKeepsVoiceAudioWhenVoiceKeepingIsOn) {
  auto processor = make();
  processor->keep_voice = true;
  processor->script = {{.label = "answered", .cancel = true}};
  EXPECT_EQ(processor->_harness_turn_loop("hello", ctx(), args()), "stopped");
  ASSERT_EQ(processor->cleanups.size(), 1u);
  EXPECT_TRUE(processor->cleanups[0].second);
}

TEST_F(TurnLoop, RevokedOrCancelledBeforeTheTurnPublishesNothing) {
  {
    auto processor = make();
    processor->retire();
    steer::queue_message("default", "someone's steer");
    EXPECT_EQ(processor->_harness_turn_loop("hello", ctx(), args()), "stopped:revoked");
    EXPECT_TRUE(processor->seen_.empty());
    EXPECT_TRUE(queued().empty());
  }
  {
    auto processor = make();
    auto turn = args();
    turn.cancelled = std::make_shared<platform::Event>();
    turn.cancelled->set();
    steer::queue_message("default", "someone's steer");
    EXPECT_EQ(processor->_harness_turn_loop("hello", ctx(), turn), "stopped:voice");
    EXPECT_TRUE(processor->seen_.empty());
    EXPECT_FALSE(processor->published());
    EXPECT_TRUE(queued().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(inflight::_path("default")));
}

TEST_F(TurnLoop, AnErrorWithdrawsTheTurnAndDiscardsItsSteeringQueue) {
  auto processor = make();
  processor->script = {{.steer = {"meant for this turn"}, .throws = true}};
  EXPECT_THROW(processor->_harness_turn_loop("hello", ctx(), args()), std::runtime_error);
  EXPECT_FALSE(processor->published());
  EXPECT_FALSE(std::filesystem::exists(inflight::_path("default")));
  // The next job (perhaps another person's) must not receive this text.
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(processor->cleanups.empty());
}

TEST_F(TurnLoop, AContextWithoutAnInboundMessageStillWithdrawsTheTurn) {
  auto processor = make();
  processor->script = {{}};
  AuthContext bare{.user_id = 42LL, .profile = "default"};
  EXPECT_ANY_THROW(processor->_harness_turn_loop("hello", bare, args()));
  EXPECT_TRUE(processor->seen_.empty());
  EXPECT_FALSE(processor->published());
}

TEST_F(TurnLoop, SteeringPreparedPerHarnessWhenSteeringIsOn) {
  struct Case {
    std::string harness;
    bool settings;
  };
  for (const auto& c : std::vector<Case>{{"claude", true}, {"codex", false}, {"orv", false}, {"grok", false}}) {
    SCOPED_TRACE(c.harness);
    auto processor = make();
    processor->script = {{.steer = {"late"}}, {}};
    port->sent.clear();
    processor->_harness_turn_loop("hello", ctx(), args(c.harness));
    ASSERT_EQ(processor->seen_.size(), 2u);
    const auto& first = processor->seen_[0];
    EXPECT_EQ(first.args.steer_settings.has_value(), c.settings);
    if (c.settings) {
      EXPECT_TRUE(std::filesystem::exists(*first.args.steer_settings));
    }
    EXPECT_EQ(first.running->midturn, c.settings);
    // The follow-up note only after a turn that could take steering.
    EXPECT_EQ(port->texts(), c.settings ? std::vector<std::string>{std::string(FOLLOW_UP)}
                                        : std::vector<std::string>{});
    EXPECT_EQ(first.args.orv_steer_file, std::nullopt);  // no orv program here
  }
}

struct TurnLoopSteerOff : TurnLoop {
  TurnLoopSteerOff() : TurnLoop({{"VARDEKO_STEER", "0"}}) {}
};

TEST_F(TurnLoopSteerOff, NoHarnessGetsSteering) {
  ASSERT_FALSE(config::STEER_ENABLED());
  for (std::string harness : {"claude", "orv", "codex"}) {
    auto processor = make();
    processor->script = {{}};
    processor->_harness_turn_loop("hello", ctx(), args(harness));
    const auto& first = processor->seen_.at(0);
    EXPECT_EQ(first.args.steer_settings, std::nullopt);
    EXPECT_EQ(first.args.orv_steer_file, std::nullopt);
    EXPECT_FALSE(first.running->midturn);
  }
}

TEST_F(TurnLoop, UnwritableSteeringFilesLogAndRunWithoutMidturn) {
  // A file where the steering folder should be makes the artifacts unwritable.
  auto dir = config::steer_dir();
  std::filesystem::create_directories(dir.parent_path());
  std::filesystem::remove_all(dir);
  std::ofstream(dir) << "not a folder";
  auto processor = make();
  processor->script = {{}};
  EXPECT_EQ(processor->_harness_turn_loop("hello", ctx(), args("claude")), "answered");
  EXPECT_FALSE(processor->seen_.at(0).running->midturn);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("default steer artifacts failed (follow-up only): ")) << log[0];
}

// --- the queued turn runner ---

class RunnerProcessor : public ScriptedProcessor {
 public:
  using ScriptedProcessor::ScriptedProcessor;
  std::string _harness_turn_loop(std::string_view text, const AuthContext& ctx, TurnArgs args) override {
    loop_args.push_back(args);
    if (loop_throws) {
      throw std::runtime_error("loop broke");
    }
    (void)text;
    (void)ctx;
    return "answered:send-failed";
  }
  void add_live(const QueueLaneKey& lane, std::shared_ptr<photo_batches::PhotoBatch> batch) {
    if (!_photo_collector) _photo_collector = std::make_shared<photo_batches::PhotoBatchCollector>();
    _photo_collector->add(batch);
    std::lock_guard guard(_turn_lock);
    _photo_live[lane].push_back(std::move(batch));
  }
  std::shared_ptr<photo_batches::PhotoBatchCollector> collector() { return _photo_collector; }
  bool live_empty() {
    std::lock_guard guard(_turn_lock);
    return _photo_live.empty();
  }
  std::vector<TurnArgs> loop_args;
  bool loop_throws = false;
};

TEST_F(TurnLoop, RunnerTrimsAroundTheLoopAndReleasesPhotoBatchesOnEveryWayOut) {
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws);
    auto processor = std::make_unique<RunnerProcessor>(MessageProcessorOptions{
        .port = port, .profile = "default", .policy = std::make_shared<OwnerPolicy>(), .default_node = "home"});
    auto photo = folder.tmp / "p.jpg";
    std::ofstream(photo) << "jpeg";
    auto lane = processor->_queue_lane(ctx(), "home", std::nullopt);
    auto batch = std::make_shared<photo_batches::PhotoBatch>(
        photo_batches::PhotoBatch{.id = "b1", .album_id = "alb", .files = {photo}});
    processor->add_live(lane, batch);
    auto other_lane = processor->_queue_lane(ctx(), "elsewhere", std::nullopt);
    auto other = std::make_shared<photo_batches::PhotoBatch>(photo_batches::PhotoBatch{.id = "b2"});
    processor->add_live(other_lane, other);
    processor->loop_throws = throws;
    if (throws) {
      EXPECT_THROW(processor->_run_harness_turn("hi", ctx(), args()), std::runtime_error);
    } else {
      EXPECT_EQ(processor->_run_harness_turn("hi", ctx(), args()), "answered:send-failed");
    }
    EXPECT_EQ(processor->trims, 2);
    EXPECT_TRUE(batch->cancel->is_set());
    EXPECT_FALSE(std::filesystem::exists(photo));
    EXPECT_TRUE(processor->collector()->album_handled("alb"));
    EXPECT_FALSE(processor->collector()->holds("b1"));
    // Another lane's batch stays with its own turn.
    EXPECT_TRUE(processor->collector()->holds("b2"));
    EXPECT_FALSE(other->cancel->is_set());
    EXPECT_FALSE(processor->live_empty());
  }
}

TEST_F(TurnLoop, RunnerPassesAttachmentPathsUnchanged) {
  auto processor = std::make_unique<RunnerProcessor>(MessageProcessorOptions{
      .port = port, .profile = "default", .policy = std::make_shared<OwnerPolicy>(), .default_node = "home"});
  processor->_run_harness_turn("hi", ctx(), args());
  auto bare = args();
  bare.attachment_paths.clear();
  processor->_run_harness_turn("hi", ctx(), bare);
  ASSERT_EQ(processor->loop_args.size(), 2u);
  EXPECT_EQ(processor->loop_args[0].attachment_paths, std::vector<std::string>{"/downloads/p1.jpg"});
  EXPECT_TRUE(processor->loop_args[1].attachment_paths.empty());
}

}  // namespace
}  // namespace vardeko::processor
