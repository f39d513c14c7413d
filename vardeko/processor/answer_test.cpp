// Answering a message against the real access file, the real steering queue
// file and the real process-wide turn gate; the steps other parts own (dials,
// quick lane, turn run) stand in through the processor's own seams.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "platform/clock.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/config/channels.hpp"
#include "vardeko/processor/harness_job.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/processor/queue.hpp"
#include "vardeko/processor/test_support.hpp"
#include "vardeko/steer/queue.hpp"
#include "vardeko/turngate/gate.hpp"

namespace vardeko::processor {
namespace {

using channels::base::ChannelCapabilities;
using channels::base::ChannelError;
using processor_testing::RecordingPort;
using testing_support::StateFolder;

constexpr const char* OWNERS =
    R"({"users": {"42": {"profiles": {"default": {"role": "owner", "nodes": ["*"], "threads": ["*"]},
                                      "second": {"role": "owner", "nodes": ["*"], "threads": ["*"]}}}}})";

class OwnerPolicy : public channels::base::ChannelAccessPolicy {
 public:
  std::optional<AuthContext> authorize(const InboundMessage& message) override {
    return AuthContext{.user_id = std::stoll(message.address.actor_id), .profile = message.address.profile};
  }
  std::string deny_reason(const InboundMessage&) override { return "no"; }
};

// A port that can refuse texts that begin a certain way.
class FlakyPort : public RecordingPort {
 public:
  using RecordingPort::RecordingPort;
  DeliveryResult send_text(const channels::base::ChannelAddress& to, std::string_view text,
                           const std::optional<std::string>& reply) override {
    std::lock_guard guard(mutex);
    if (!refuse_prefix.empty() && text.starts_with(refuse_prefix)) throw ChannelError("chat unreachable");
    return RecordingPort::send_text(to, text, reply);
  }
  std::vector<std::string> seen() {
    std::lock_guard guard(mutex);
    return texts();
  }
  std::mutex mutex;
  std::string refuse_prefix;
};

// The processor with the steps of other parts standing in.
class Answering : public MessageProcessor {
 public:
  using MessageProcessor::MessageProcessor;
  ~Answering() override {
    release.set();
    _retire_harness_queue(10.0);
  }

  std::variant<SpawnDials, std::string> _read_spawn_dials(const AuthContext&,
                                                          const std::optional<std::string>&) override {
    ++dial_reads;
    return SpawnDials{.harness = "claude", .model = model, .stored_effort = "high", .stream_mode = "live"};
  }
  SpawnSignature _spawn_signature(const AuthContext&) override {
    std::lock_guard guard(mutex);
    return {model};
  }
  std::variant<SpawnLaunch, std::string> _finalize_spawn(const AuthContext&, std::string_view, const SpawnDials& dials,
                                                         const FinalizeOptions& options) override {
    finalized.push_back(options.stored_text.value_or(""));
    return SpawnLaunch{.harness = dials.harness, .model = dials.model, .effort = "high", .stream_mode = "live"};
  }
  std::pair<ack::TriageResult, bool> _fast_lane_with_watchdog(std::string_view text, const AuthContext&,
                                                              const FastLaneOptions& options) override {
    fast_inputs.push_back(std::string(text));
    fast_facts = options.facts.value_or(decltype(fast_facts){});
    return {verdict, false};
  }
  Admission _admission_snapshot(const AuthContext&) override { return nullptr; }
  std::optional<long long> _lane_context_percent(const AuthContext&) override { return 37; }
  void _emit_context_warn(const AuthContext&, std::string_view, const std::optional<std::string>&, std::string_view,
                          std::optional<long long>) override {}
  void _emit_session_size_warn(const AuthContext&, std::string_view, const std::optional<std::string>&,
                               std::string_view) override {}
  bool _ack_context_active(const AuthContext&) override { return false; }
  std::optional<std::string> _settings_repair() override { return std::nullopt; }
  bool _router_switch_on() override { return false; }
  bool _last_cheap_for(const AuthContext&, std::string_view, const std::string&) override { return last_cheap; }
  void _set_last_cheap(const AuthContext&, std::string_view, const std::string&, bool cheap) override {
    last_cheap = cheap;
  }
  void _set_last_owner(const AuthContext&, std::string_view, const std::string&, const std::string& text) override {
    last_owner = text;
  }
  std::string _last_owner_for(const AuthContext&, std::string_view, const std::string&) override { return last_owner; }
  void _flush_retired(const AuthContext&, const std::vector<std::string>& only) override { flushed = only; }
  std::string _run_harness_turn(std::string_view text, const AuthContext&, const TurnArgs& args) override {
    {
      std::lock_guard guard(mutex);
      turns.push_back(std::string(text));
      last_args.emplace(args);
      QueueLaneKey lane = _queue_lane(ctx_of(text), args.active, args.thread);
      std::lock_guard turn_guard(_turn_lock);
      holder_seen = _turn_holders.count(lane) > 0;
      if (auto found = _retire_ids.find(lane); found != _retire_ids.end()) found->second->push_back("old-session");
    }
    started.set();
    if (block) release.wait(10);
    if (fail_turn) throw std::runtime_error("agent crashed");
    return "answered";
  }
  AuthContext ctx_of(std::string_view) { return *ctx; }

  void go_async() { _async_harness = true; }
  void set_model(std::string m) {
    std::lock_guard guard(mutex);
    model = std::move(m);
  }
  long long pending(const QueueLaneKey& lane) {
    std::lock_guard guard(_turn_lock);
    auto found = _pending.find(lane);
    return found == _pending.end() ? 0 : found->second;
  }
  void stop_lane(const QueueLaneKey& lane) {
    std::lock_guard guard(_turn_lock);
    ++_stop_gen[lane];
  }
  void run_turn(RunningTurn turn, AuthContext running) {
    std::lock_guard guard(_turn_lock);
    _running_turn.emplace(std::move(turn));
    _running_context = std::move(running);
  }
  long long steer_count() {
    std::lock_guard guard(_turn_lock);
    return _turn_steer_count;
  }
  std::vector<std::string> seen_turns() {
    std::lock_guard guard(mutex);
    return turns;
  }

  std::mutex mutex;
  std::string model = "sonnet";
  int dial_reads = 0;
  std::vector<std::string> finalized;
  std::vector<std::string> fast_inputs;
  std::vector<std::pair<std::string, std::string>> fast_facts;
  ack::TriageResult verdict = ack::HANDOFF_SILENT();
  bool last_cheap = false;
  std::string last_owner;
  std::vector<std::string> flushed;
  std::vector<std::string> turns;
  std::optional<TurnArgs> last_args;
  bool holder_seen = false;
  bool block = false;
  bool fail_turn = false;
  platform::Event started;
  platform::Event release;
  std::optional<AuthContext> ctx;
};

struct AnswerTest : ::testing::Test {
  StateFolder folder{"processor-answer", {{"VARDEKO_MAX_TURNS", "1"}}};
  std::filesystem::path project = folder.home / "project";
  std::shared_ptr<FlakyPort> port = std::make_shared<FlakyPort>("telegram", ChannelCapabilities{.typing = false});
  std::mutex log_mutex;
  std::vector<std::string> log;

  AnswerTest() {
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(folder.state);
    testing_support::write_file(folder / "access.json", OWNERS);
    turngate::reset();
  }
  ~AnswerTest() override { turngate::reset(); }

  std::unique_ptr<Answering> make(std::string profile = "default", std::shared_ptr<FlakyPort> on = nullptr) {
    auto p = std::make_unique<Answering>(MessageProcessorOptions{
        .port = on ? on : port, .profile = profile, .policy = std::make_shared<OwnerPolicy>(),
        .log = [this](const std::string& line) {
          std::lock_guard guard(log_mutex);
          log.push_back(line);
        }});
    InboundMessage m{.delivery_id = "1", .message_id = "5",
                     .address = {.channel = "telegram", .profile = profile, .conversation_id = "42",
                                 .actor_id = "42", .conversation_kind = "private"},
                     .text = "hello"};
    p->ctx = p->_authorize_message(m);
    return p;
  }
  Routing routing(std::string node = "proj", std::optional<std::string> thread = "default") {
    nodes::Registry registry;
    registry.nodes.emplace_back(node, nodes::Node{.id = node, .directory = project.string()});
    return Routing{.registry = registry, .active = node, .thread = thread};
  }
  std::vector<std::string> lines() {
    std::lock_guard guard(log_mutex);
    return log;
  }
  bool logged(std::string_view needle) {
    return testing_support::wait_until([&] {
      for (const auto& line : lines())
        if (line.find(needle) != std::string::npos) return true;
      return false;
    });
  }
  void revoke_all() { testing_support::write_file(folder / "access.json", R"({"users": {}})"); }
  std::filesystem::path steer_file(std::string profile = "default") { return config::steer_queue_file(profile); }
};

// --- routing and lane access ---------------------------------------------------------

TEST_F(AnswerTest, LaneAccessFollowsTheAccessFile) {
  auto p = make();
  ASSERT_TRUE(p->ctx);
  EXPECT_EQ(p->_check_lane_access(*p->ctx, "proj", std::nullopt), std::nullopt);
  EXPECT_TRUE(port->seen().empty());

  testing_support::write_file(
      folder / "access.json",
      R"({"users": {"42": {"profiles": {"default": {"role": "owner", "nodes": ["other"], "threads": ["t1"]}}}}})");
  auto member = make();
  EXPECT_EQ(member->_check_lane_access(*member->ctx, "proj", std::nullopt), "answered:node-forbidden");
  EXPECT_EQ(port->last(), "\u26A0\uFE0F You don't have access to the active node. Switch with /node.");
  EXPECT_EQ(member->_check_lane_access(*member->ctx, "other", ""), "answered:thread-forbidden");
  EXPECT_EQ(port->last(), "\u26A0\uFE0F You don't have access to active thread 'default'. Switch with /thread.");
  EXPECT_EQ(member->_check_lane_access(*member->ctx, "other", "t1"), std::nullopt);
}

TEST_F(AnswerTest, AGroupRoutesToItsNodeAndTheDefaultThread) {
  auto p = make();
  AuthContext group = *p->ctx;
  group.group_chat_id = -100123;
  group.group_node = "team";
  Routing r = p->_resolve_routing(group);
  EXPECT_EQ(r.active, "team");
  EXPECT_EQ(r.thread, "default");
}

// --- answering -----------------------------------------------------------------------

TEST_F(AnswerTest, InlineAnswerRunsTheTurnAndPassesItsDials) {
  auto p = make();
  EXPECT_EQ(p->_answer("  what now? ", *p->ctx, {.routing = routing()}), "answered");
  ASSERT_TRUE(p->last_args);
  EXPECT_EQ(p->last_args->active, "proj");
  EXPECT_EQ(p->last_args->harness, "claude");
  EXPECT_EQ(p->last_args->model, "sonnet");
  EXPECT_EQ(p->last_args->working_dir, project.string());
  EXPECT_FALSE(p->last_args->orv_route);
  EXPECT_TRUE(std::holds_alternative<RouterPriorUnset>(p->last_args->router_prior));
  EXPECT_TRUE(p->holder_seen);
  EXPECT_EQ(p->flushed, (std::vector<std::string>{"old-session"}));
  EXPECT_EQ(p->finalized, (std::vector<std::string>{"what now?"}));
  EXPECT_EQ(p->last_owner, "what now?");
  EXPECT_FALSE(p->last_cheap);
  EXPECT_EQ(p->fast_facts, (std::vector<std::pair<std::string, std::string>>{
                               {"node", "proj"}, {"harness", "claude"}, {"model", "sonnet"}, {"effort", "high"},
                               {"stream", "live"}, {"thread", "default"}, {"context", "37%"}}));
  EXPECT_EQ(p->pending(p->_queue_lane(*p->ctx, "proj", "default")), 0);
}

TEST_F(AnswerTest, QuickAnswerIsSentAndEndsTheAnswer) {
  auto p = make();
  p->verdict = ack::TriageResult{.action = "answer", .text = "It is noon."};
  EXPECT_EQ(p->_answer("time?", *p->ctx, {.routing = routing()}), "answered:fast-lane");
  EXPECT_EQ(port->last(), "\u26A1 It is noon.");
  EXPECT_TRUE(p->last_cheap);
  EXPECT_TRUE(p->seen_turns().empty());

  port->refuse_prefix = "\u26A1";
  EXPECT_EQ(p->_answer("time?", *p->ctx, {.routing = routing()}), "answered:fast-lane-send-failed");
  EXPECT_TRUE(logged("default failed to deliver fast-lane answer: chat unreachable"));
}

TEST_F(AnswerTest, AnImageWithoutCaptionIsNeverAnsweredQuickly) {
  auto p = make();
  p->verdict = ack::TriageResult{.action = "answer", .text = "Nice picture."};
  auto photo = folder.home / "p.jpg";
  testing_support::write_file(photo, "x");
  EXPECT_EQ(p->_answer("", *p->ctx,
                       {.attachment_path = photo.string(), .attachment_kind = "image", .routing = routing()}),
            "answered");
  EXPECT_EQ(p->fast_inputs, (std::vector<std::string>{"(the owner sent an image)"}));
  EXPECT_EQ(p->finalized, (std::vector<std::string>{"[image]"}));
  for (const auto& text : port->seen()) EXPECT_EQ(text.find("Nice picture."), std::string::npos);
}

TEST_F(AnswerTest, NodesThatCannotRunHereAreRefused) {
  auto p = make();
  Routing missing = routing();
  missing.registry.nodes.clear();
  missing.active = "ghost";
  EXPECT_EQ(p->_answer("hi", *p->ctx, {.routing = missing}), "answered:node-missing");
  EXPECT_EQ(port->last(), "\u26A0\uFE0F Active node 'ghost' isn't available on this Mac. Pick another with /node.");

  Routing unmounted = routing("shared");
  unmounted.registry.nodes[0].second = nodes::Node{.id = "shared", .shared = true, .row_uuid = "abc", .grant_mode = "local"};
  ASSERT_TRUE(unmounted.registry.nodes[0].second.unmounted_share());
  EXPECT_EQ(p->_answer("hi", *p->ctx, {.routing = unmounted}), "answered:node-unmounted");
  EXPECT_EQ(port->last(), "\u26A0\uFE0F Active node 'shared' is shared and isn't mounted on this Mac, so there is "
                          "nothing to run against. Pick another with /node.");
  EXPECT_EQ(p->dial_reads, 0);
}

TEST_F(AnswerTest, AVoiceStopSetBeforeQueueingLeavesNoPendingJob) {
  auto p = make();
  auto stop = std::make_shared<platform::Event>();
  stop->set();
  EXPECT_EQ(p->_answer("hi", *p->ctx, {.routing = routing(), .cancelled = stop}), "stopped:voice");
  EXPECT_EQ(p->pending(p->_queue_lane(*p->ctx, "proj", "default")), 0);
}

TEST_F(AnswerTest, IntakeHandsPlainTextToTheAnsweringStep) {
  auto p = make();
  InboundMessage m{.delivery_id = "2", .message_id = "6",
                   .address = {.channel = "telegram", .profile = "default", .conversation_id = "42",
                               .actor_id = "42", .conversation_kind = "private"},
                   .text = "plain words"};
  // The registry has no node "home" folder here: the answer refuses it,
  // which shows the message reached answering.
  std::string label = p->handle_message(m);
  EXPECT_TRUE(label.starts_with("answered")) << label;
}

// --- steering ------------------------------------------------------------------------

TEST_F(AnswerTest, AMessageInTheRunningTurnsLaneIsSteeredAndAcknowledged) {
  auto p = make();
  p->run_turn(RunningTurn{.user_id = 42LL, .profile = "default", .node = "proj", .thread = "default",
                          .harness = "claude", .midturn = true},
              *p->ctx);
  EXPECT_EQ(p->_answer("also check the logs", *p->ctx, {.routing = routing()}), "steered");
  EXPECT_EQ(port->last(), "\u21AA\uFE0F passed to the running turn");
  EXPECT_EQ(p->steer_count(), 1);
  EXPECT_EQ(steer::drain(steer_file()), (std::vector<std::string>{"also check the logs"}));
  EXPECT_TRUE(p->seen_turns().empty());

  p->run_turn(RunningTurn{.user_id = 42LL, .profile = "default", .node = "proj", .thread = "default",
                          .harness = "codex", .midturn = false},
              *p->ctx);
  EXPECT_EQ(p->_try_steer("later", *p->ctx, "proj", "default", nullptr), "steered");
  EXPECT_EQ(port->last(), "\u23F8 queued \u2014 lands right after the current turn");
}

TEST_F(AnswerTest, AMessageOfAnotherLaneIsNotSteered) {
  auto p = make();
  p->run_turn(RunningTurn{.user_id = 42LL, .profile = "default", .node = "proj", .thread = "default",
                          .harness = "claude", .midturn = true},
              *p->ctx);
  EXPECT_EQ(p->_try_steer("hi", *p->ctx, "proj", "other-thread", nullptr), std::nullopt);
  EXPECT_EQ(p->_try_steer("hi", *p->ctx, "elsewhere", "default", nullptr), std::nullopt);
  EXPECT_EQ(p->_answer("for another node", *p->ctx, {.routing = routing("site")}), "answered");
  EXPECT_EQ(p->steer_count(), 0);
  EXPECT_TRUE(steer::drain(steer_file()).empty());
}

TEST_F(AnswerTest, ARevokedSenderIsDroppedAndARevokedTurnsSteersAreDiscarded) {
  auto p = make();
  AuthContext running = *p->ctx;
  running.access_generation = 99;  // no longer what the access file grants
  p->run_turn(RunningTurn{.user_id = 42LL, .profile = "default", .node = "proj", .thread = "default",
                          .harness = "claude", .midturn = true},
              running);
  steer::queue_message("default", "for the revoked turn");
  EXPECT_EQ(p->_try_steer("mine", *p->ctx, "proj", "default", nullptr), std::nullopt);
  EXPECT_TRUE(steer::drain(steer_file()).empty());

  revoke_all();
  EXPECT_EQ(p->_try_steer("mine", *p->ctx, "proj", "default", nullptr), "dropped:revoked");
  EXPECT_TRUE(port->seen().empty());
}

// --- the queued job at the real turn gate (one turn at a time) -------------------------

TEST_F(AnswerTest, QueuedJobsWaitBehindTheRunningTurnAndAnnounceTheirStart) {
  auto p = make();
  p->go_async();
  p->block = true;
  EXPECT_EQ(p->_answer("first", *p->ctx, {.routing = routing()}), "dispatched:harness");
  ASSERT_TRUE(p->started.wait(10));
  EXPECT_EQ(p->_answer("second", *p->ctx, {.routing = routing("site")}), "dispatched:harness");
  QueueLaneKey site = p->_queue_lane(*p->ctx, "site", "default");
  EXPECT_EQ(p->pending(site), 1);
  p->release.set();
  ASSERT_TRUE(logged("default harness job: answered"));
  ASSERT_TRUE(testing_support::wait_until([&] { return p->seen_turns().size() == 2; }));
  EXPECT_EQ(p->pending(site), 0);
  EXPECT_EQ(p->seen_turns(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(AnswerTest, ASecondBotWaitsAtTheGateWithANoticeAndAKillEndsIt) {
  auto first = make();
  first->go_async();
  first->block = true;
  first->_answer("long job", *first->ctx, {.routing = routing()});
  ASSERT_TRUE(first->started.wait(10));

  auto second = make("second");
  second->go_async();
  second->_answer("me too", *second->ctx, {.routing = routing("site")});
  ASSERT_TRUE(testing_support::wait_until([&] {
    for (const auto& text : port->seen())
      if (text.starts_with("\u23F3 Queued. ")) return true;
    return false;
  }));
  std::string waiting;
  ASSERT_TRUE(testing_support::wait_until([&] {
    for (const auto& h : turngate::gate()->snapshot().holders)
      if (h.status == "waiting") waiting = h.id;
    return !waiting.empty();
  }));
  turngate::gate()->kill(waiting);
  ASSERT_TRUE(logged("second harness job: stopped:session-kill"));
  first->release.set();
  ASSERT_TRUE(logged("default harness job: answered"));
  EXPECT_TRUE(second->seen_turns().empty());
}

TEST_F(AnswerTest, AFailedWaitNoticeDoesNotCostTheTurn) {
  auto first = make();
  first->go_async();
  first->block = true;
  first->_answer("long job", *first->ctx, {.routing = routing()});
  ASSERT_TRUE(first->started.wait(10));
  port->refuse_prefix = "\u23F3";
  auto second = make("second");
  second->go_async();
  second->_answer("me too", *second->ctx, {.routing = routing("site")});
  ASSERT_TRUE(logged("second wait notice send failed: chat unreachable"));
  first->release.set();
  ASSERT_TRUE(logged("second harness job: answered"));
  EXPECT_EQ(second->seen_turns(), (std::vector<std::string>{"me too"}));
}

TEST_F(AnswerTest, AStopWhileQueuedEndsTheJobWithANoticeAndDrainsSteers) {
  auto p = make();
  p->go_async();
  p->block = true;
  p->_answer("first", *p->ctx, {.routing = routing()});
  ASSERT_TRUE(p->started.wait(10));
  p->_answer("second", *p->ctx, {.routing = routing("site")});
  p->stop_lane(p->_queue_lane(*p->ctx, "site", "default"));
  steer::queue_message("default", "left over");
  p->release.set();
  ASSERT_TRUE(logged("default harness job: stopped:queued"));
  EXPECT_EQ(p->seen_turns(), (std::vector<std::string>{"first"}));
  EXPECT_EQ(port->last(), STOPPED_QUEUED_TEXT);
  EXPECT_TRUE(steer::drain(steer_file()).empty());
}

TEST_F(AnswerTest, AccessRevokedWhileQueuedStopsTheJobWithoutATurn) {
  auto p = make();
  p->go_async();
  p->block = true;
  p->_answer("first", *p->ctx, {.routing = routing()});
  ASSERT_TRUE(p->started.wait(10));
  p->_answer("second", *p->ctx, {.routing = routing("site")});
  revoke_all();
  std::size_t sent = port->seen().size();
  p->release.set();
  ASSERT_TRUE(logged("default harness job: stopped:queued"));
  EXPECT_EQ(p->seen_turns(), (std::vector<std::string>{"first"}));
  EXPECT_EQ(port->seen().size(), sent);  // nothing goes to a chat that lost access
}

TEST_F(AnswerTest, DialsChangedWhileWaitingAreReadAgain) {
  auto p = make();
  p->go_async();
  p->block = true;
  p->_answer("first", *p->ctx, {.routing = routing()});
  ASSERT_TRUE(p->started.wait(10));
  p->_answer("second", *p->ctx, {.routing = routing("site")});
  int reads = p->dial_reads;
  p->set_model("opus");
  p->release.set();
  ASSERT_TRUE(testing_support::wait_until([&] { return p->seen_turns().size() == 2; }));
  EXPECT_EQ(p->dial_reads, reads + 1);
  std::lock_guard guard(p->mutex);
  EXPECT_EQ(p->last_args->model, "opus");
}

TEST_F(AnswerTest, AFailedTurnDrainsTheSteeringQueue) {
  auto p = make();
  p->fail_turn = true;
  steer::queue_message("default", "steered into a turn that crashed");
  EXPECT_THROW(p->_answer("go", *p->ctx, {.routing = routing()}), std::runtime_error);
  EXPECT_TRUE(steer::drain(steer_file()).empty());
  EXPECT_EQ(p->flushed, (std::vector<std::string>{"old-session"}));
}

TEST_F(AnswerTest, RetirementUndoesTheCountsOfDroppedJobs) {
  auto p = make();
  p->go_async();
  p->block = true;
  p->_answer("first", *p->ctx, {.routing = routing()});
  ASSERT_TRUE(p->started.wait(10));
  p->_answer("second", *p->ctx, {.routing = routing("site")});
  QueueLaneKey site = p->_queue_lane(*p->ctx, "site", "default");
  EXPECT_EQ(p->pending(site), 1);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p->release.set();
  });
  auto offered = p->_retire_harness_queue(5.0);
  releaser.join();
  EXPECT_EQ(p->pending(site), 0);
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].second, "second");
  EXPECT_TRUE(testing_support::wait_until([&] {
    for (const auto& t : port->seen())
      if (t == DROPPED_QUEUED_TEXT) return true;
    return false;
  }));
}

}  // namespace
}  // namespace vardeko::processor
