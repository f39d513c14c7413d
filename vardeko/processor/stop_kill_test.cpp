// /stop, /x and /kill against real turns: messages go through answering, the
// turn queue, the real process-wide turn gate and the turn loop on the worker
// thread; only the agent run itself stands in and blocks until it is killed
// or released. The steering queue, the in-flight marker, the session store
// and the sticky skills are the real files of a private state folder.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/addons.hpp"
#include "vardeko/config/channels.hpp"
#include "vardeko/inflight.hpp"
#include "vardeko/passcode.hpp"
#include "vardeko/processor/harness_job.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/processor/test_support.hpp"
#include "vardeko/sessionkill.hpp"
#include "vardeko/state/sessions.hpp"
#include "vardeko/state/threads.hpp"
#include "vardeko/state/turns_harness.hpp"
#include "vardeko/steer/queue.hpp"
#include "vardeko/turngate/gate.hpp"

namespace vardeko::processor {
namespace {

using channels::base::ChannelCapabilities;
using processor_testing::RecordingPort;
using testing_support::StateFolder;

constexpr std::string_view STOPPED = "\xF0\x9F\x9B\x91 Stopped.";
constexpr std::string_view ALREADY = "\xF0\x9F\x9B\x91 Already stopping.";
constexpr std::string_view VOICE = "\xF0\x9F\x9B\x91 Stopping voice transcription.";
constexpr std::string_view ELSEWHERE =
    "\xE2\x9A\xA0\xEF\xB8\x8F The running turn is in another node/thread \xE2\x80\x94 switch there with /node or "
    "/thread to stop it.";
constexpr std::string_view IDLE = "Nothing is running right now.";
constexpr std::string_view FORCED =
    "\xF0\x9F\x9B\x91 Force-released the lane \xE2\x80\x94 that turn's process was already gone, so nothing was left "
    "to stop. Any queued steers were dropped. You can send a new message now.";
constexpr std::string_view KILL_ARGS = "`/kill` ends this lane. It takes no arguments.";

constexpr const char* USERS =
    R"({"users": {"42": {"profiles": {"default": {"role": "owner", "nodes": ["*"], "threads": ["*"]}}},
                  "43": {"profiles": {"default": {"role": "owner", "nodes": ["*"], "threads": ["*"]}}}}})";

class Policy : public channels::base::ChannelAccessPolicy {
 public:
  std::optional<AuthContext> authorize(const InboundMessage& message) override {
    long long user = std::stoll(message.address.actor_id);
    return AuthContext{.user_id = user,
                       .profile = "default",
                       .principal = state::Principal{.user_id = user, .profile = "default"}};
  }
  std::string deny_reason(const InboundMessage&) override { return "no"; }
};

// Sends come from the runner's thread and the worker thread.
class SafePort : public RecordingPort {
 public:
  using RecordingPort::RecordingPort;
  DeliveryResult send_text(const channels::base::ChannelAddress& to, std::string_view text,
                           const std::optional<std::string>& reply) override {
    std::lock_guard guard(mutex);
    return RecordingPort::send_text(to, text, reply);
  }
  std::vector<std::string> seen() {
    std::lock_guard guard(mutex);
    return texts();
  }
  void forget() {
    std::lock_guard guard(mutex);
    sent.clear();
  }
  std::mutex mutex;
};

// The processor with the dials, the quick lane and the agent run standing in.
// The agent run registers a killer and a liveness probe with the turn's
// control and blocks until it is killed (unless told to hang on) or released.
class Lanes : public MessageProcessor {
 public:
  using MessageProcessor::MessageProcessor;
  using MessageProcessor::_photo_status_lock;
  using MessageProcessor::_photo_status_pending;
  ~Lanes() override {
    release.set();
    _retire_harness_queue(10.0);
  }

  std::variant<SpawnDials, std::string> _read_spawn_dials(const AuthContext&,
                                                          const std::optional<std::string>&) override {
    return SpawnDials{.harness = "codex", .model = "m", .stored_effort = "high", .stream_mode = "live"};
  }
  SpawnSignature _spawn_signature(const AuthContext&) override { return {"m"}; }
  std::variant<SpawnLaunch, std::string> _finalize_spawn(const AuthContext&, std::string_view, const SpawnDials& dials,
                                                         const FinalizeOptions&) override {
    return SpawnLaunch{.harness = dials.harness, .model = dials.model, .effort = "high", .stream_mode = "live"};
  }
  std::pair<ack::TriageResult, bool> _fast_lane_with_watchdog(std::string_view, const AuthContext&,
                                                              const FastLaneOptions&) override {
    return {ack::HANDOFF_SILENT(), false};
  }
  Admission _admission_snapshot(const AuthContext&) override { return nullptr; }
  std::optional<long long> _lane_context_percent(const AuthContext&) override { return std::nullopt; }
  void _emit_context_warn(const AuthContext&, std::string_view, const std::optional<std::string>&, std::string_view,
                          std::optional<long long>) override {}
  void _emit_session_size_warn(const AuthContext&, std::string_view, const std::optional<std::string>&,
                               std::string_view) override {}
  bool _ack_context_active(const AuthContext&) override { return false; }
  std::optional<std::string> _settings_repair() override { return std::nullopt; }
  bool _router_switch_on() override { return false; }
  void _trim_lane_images(const AuthContext&, std::string_view, std::string_view, const std::optional<std::string>&,
                         const std::string&) override {}
  std::string _run_turn_inner(std::string_view text, const AuthContext&, const TurnArgs& args) override {
    {
      std::lock_guard guard(mutex);
      turns.push_back(std::string(text));
    }
    args.control->register_(
        [this] {
          killed.set();
          if (!hang_on_kill) release.set();
        },
        [this] { return alive.load(); });
    started.set();
    release.wait(20);
    return "answered";
  }
  sessionkill::DestroyReport _destroy_session(std::string_view harness, const std::optional<std::string>& session_id,
                                              const std::optional<std::filesystem::path>&) override {
    destroyed.emplace_back(std::string(harness), session_id);
    return destroy_report;
  }

  void go_async() { _async_harness = true; }
  long long gen(const QueueLaneKey& lane) {
    std::lock_guard guard(_turn_lock);
    auto found = _stop_gen.find(lane);
    return found == _stop_gen.end() ? 0 : found->second;
  }
  long long pending(const QueueLaneKey& lane) {
    std::lock_guard guard(_turn_lock);
    auto found = _pending.find(lane);
    return found == _pending.end() ? 0 : found->second;
  }
  void add_pending(const QueueLaneKey& lane, long long n) {
    std::lock_guard guard(_turn_lock);
    _pending[lane] += n;
  }
  void set_voice(const QueueLaneKey& lane, std::shared_ptr<platform::Event> cancel) {
    std::lock_guard guard(_turn_lock);
    _voice_active.emplace(lane, std::move(cancel));
  }
  std::optional<RunningTurn> running() {
    std::lock_guard guard(_turn_lock);
    std::optional<RunningTurn> turn;
    if (_running_turn) turn.emplace(*_running_turn);
    return turn;
  }
  std::shared_ptr<TurnControl> control() {
    std::lock_guard guard(_turn_lock);
    return _turn_control;
  }
  std::vector<std::string> seen_turns() {
    std::lock_guard guard(mutex);
    return turns;
  }

  std::mutex mutex;
  std::vector<std::string> turns;
  platform::Event started;
  platform::Event release;
  platform::Event killed;
  std::atomic<bool> alive{true};
  bool hang_on_kill = false;
  sessionkill::DestroyReport destroy_report{};
  std::vector<std::pair<std::string, std::optional<std::string>>> destroyed;
};

struct StopKill : ::testing::Test {
  StateFolder folder{"stop-kill", {{"VARDEKO_MAX_TURNS", "1"}, {"VARDEKO_STEER", "0"}}};
  std::filesystem::path project = folder.home / "project";
  std::shared_ptr<SafePort> port = std::make_shared<SafePort>("telegram", ChannelCapabilities{.typing = false});
  std::mutex log_mutex;
  std::vector<std::string> log;
  std::string relock_new = "off";

  StopKill() {
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(folder.state);
    testing_support::write_file(folder / "access.json", USERS);
    turngate::reset();
  }
  ~StopKill() override { turngate::reset(); }

  std::unique_ptr<Lanes> make() {
    auto p = std::make_unique<Lanes>(MessageProcessorOptions{
        .port = port,
        .profile = "default",
        .policy = std::make_shared<Policy>(),
        .log = [this](const std::string& line) {
          std::lock_guard guard(log_mutex);
          log.push_back(line);
        },
        .relock = [this](std::string_view event, std::string_view) {
          return event == "new" ? relock_new : std::string("off");
        }});
    p->go_async();
    return p;
  }
  AuthContext ctx(Lanes& p, std::string user = "42") {
    InboundMessage m{.delivery_id = "1", .message_id = "5",
                     .address = {.channel = "telegram", .profile = "default", .conversation_id = user,
                                 .actor_id = user, .conversation_kind = "private"},
                     .text = "hello"};
    return *p._authorize_message(m);
  }
  Routing routing(std::string node = "home", std::string thread = "default") {
    nodes::Registry registry;
    for (const char* id : {"home", "site"})
      registry.nodes.emplace_back(id, nodes::Node{.id = id, .directory = project.string()});
    return Routing{.registry = registry, .active = node, .thread = thread};
  }
  // Starts a turn on the worker and waits until the agent run is blocking.
  void run_turn(Lanes& p, const AuthContext& who, std::string node = "home", std::string thread = "default") {
    p.started.clear();
    ASSERT_EQ(p._answer("running", who, {.routing = routing(node, thread)}), "dispatched:harness");
    ASSERT_TRUE(p.started.wait(10));
  }
  void queue(Lanes& p, const AuthContext& who, int count, std::string node = "home") {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(p._answer("queued " + std::to_string(i), who, {.routing = routing(node)}), "dispatched:harness");
    }
  }
  std::vector<std::string> lines() {
    std::lock_guard guard(log_mutex);
    return log;
  }
  long long count_logged(std::string_view needle) {
    long long n = 0;
    for (const auto& line : lines())
      if (line.find(needle) != std::string::npos) ++n;
    return n;
  }
  bool logged(std::string_view needle, long long times = 1) {
    return testing_support::wait_until([&] { return count_logged(needle) >= times; });
  }
  std::filesystem::path steer_file() { return config::steer_queue_file("default"); }
  bool marker() { return std::filesystem::exists(inflight::_path("default")); }
};

// --- /stop and /x ------------------------------------------------------------------

TEST_F(StopKill, StopRowsPerLaneState) {
  enum class Setup { Idle, MineAlone, MineWithTwoQueued, ElsewhereOnly, ElsewhereWithOneQueued, ElsewhereWithThreeQueued,
                     QueuedOnly, VoiceOnly, VoiceWithTwoQueued, MineWithVoice };
  struct Row {
    std::string name;
    Setup setup;
    std::string reply;
    std::string label;
    bool turn_cancelled;       // the running turn's control was cancelled
    long long gen_after;       // this lane's stop generation afterwards
    bool voice_cancelled;
    long long stopped_queued;  // queued jobs that end "stopped:queued"
  };
  const std::vector<Row> rows = {
      {"nothing anywhere", Setup::Idle, std::string(IDLE), "command:stop-idle", false, 0, false, 0},
      {"running in this lane", Setup::MineAlone, std::string(STOPPED), "command:stop", true, 1, false, 0},
      {"running here with two queued", Setup::MineWithTwoQueued, std::string(STOPPED) + " (dropped 2 queued.)",
       "command:stop", true, 1, false, 2},
      {"running in another lane", Setup::ElsewhereOnly, std::string(ELSEWHERE), "command:stop-elsewhere", false, 0,
       false, 0},
      {"another lane runs, one queued here", Setup::ElsewhereWithOneQueued,
       "\xF0\x9F\x9B\x91 Dropped 1 queued turn.", "command:stop-queued", false, 1, false, 1},
      {"another lane runs, three queued here", Setup::ElsewhereWithThreeQueued,
       "\xF0\x9F\x9B\x91 Dropped 3 queued turns.", "command:stop-queued", false, 1, false, 3},
      {"queued only, nothing running", Setup::QueuedOnly, "\xF0\x9F\x9B\x91 Dropped 2 queued turns.",
       "command:stop-queued", false, 1, false, 0},
      {"voice transcription only", Setup::VoiceOnly, std::string(VOICE), "command:stop", false, 1, true, 0},
      {"voice transcription with two more queued", Setup::VoiceWithTwoQueued,
       std::string(VOICE) + " (dropped 2 queued.)", "command:stop", false, 1, true, 0},
      {"running here while a voice note of the lane is transcribed", Setup::MineWithVoice, std::string(STOPPED),
       "command:stop", true, 1, true, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    auto p = make();
    p->hang_on_kill = true;
    AuthContext me = ctx(*p);
    QueueLaneKey lane = p->_queue_lane(me, "home", "default");
    auto voice = std::make_shared<platform::Event>();
    steer::drain(steer_file());
    switch (row.setup) {
      case Setup::Idle: break;
      case Setup::MineAlone: run_turn(*p, me); break;
      case Setup::MineWithTwoQueued: run_turn(*p, me); queue(*p, me, 2); break;
      case Setup::ElsewhereOnly: run_turn(*p, me, "site"); break;
      case Setup::ElsewhereWithOneQueued: run_turn(*p, me, "site"); queue(*p, me, 1); break;
      case Setup::ElsewhereWithThreeQueued: run_turn(*p, me, "site"); queue(*p, me, 3); break;
      // Jobs counted for the lane that the worker has not taken up.
      case Setup::QueuedOnly: p->add_pending(lane, 2); break;
      case Setup::VoiceOnly: p->set_voice(lane, voice); p->add_pending(lane, 1); break;
      case Setup::VoiceWithTwoQueued: p->set_voice(lane, voice); p->add_pending(lane, 3); break;
      case Setup::MineWithVoice: run_turn(*p, me); p->set_voice(lane, voice); p->add_pending(lane, 1); break;
    }
    if (HasFatalFailure()) return;
    // A steering message waits; the stop command itself never drains it.
    steer::queue_message("default", "a steer");
    port->forget();

    EXPECT_EQ(p->_handle_stop(me), row.label);
    EXPECT_EQ(port->seen(), std::vector<std::string>{row.reply});
    EXPECT_EQ(p->gen(lane), row.gen_after);
    EXPECT_EQ(p->killed.is_set(), row.turn_cancelled);
    EXPECT_EQ(voice->is_set(), row.voice_cancelled);
    EXPECT_EQ(steer::drain(steer_file()), std::vector<std::string>{"a steer"});

    if (row.setup == Setup::ElsewhereOnly || row.setup == Setup::ElsewhereWithOneQueued ||
        row.setup == Setup::ElsewhereWithThreeQueued) {
      // The other lane's turn goes on untouched.
      ASSERT_TRUE(p->control());
      EXPECT_FALSE(p->control()->is_cancelled());
      EXPECT_EQ(p->gen(p->_queue_lane(me, "site", "default")), 0);
    }
    p->release.set();
    if (row.turn_cancelled) {
      EXPECT_TRUE(logged("default harness job: stopped"));
    }
    if (row.stopped_queued > 0) {
      EXPECT_TRUE(logged("default harness job: stopped:queued", row.stopped_queued));
      EXPECT_EQ(p->seen_turns(), std::vector<std::string>{"running"});
      EXPECT_TRUE(testing_support::wait_until([&] { return p->pending(lane) == 0; }));
    }
  }
}

TEST_F(StopKill, ASecondStopWhileTheProcessLivesIsAlreadyStoppingThenAGoneProcessIsForceReleased) {
  auto p = make();
  p->hang_on_kill = true;  // the turn does not end when its process is killed
  AuthContext me = ctx(*p);
  QueueLaneKey lane = p->_queue_lane(me, "home", "default");
  run_turn(*p, me);
  ASSERT_TRUE(marker());
  port->forget();

  EXPECT_EQ(p->_handle_stop(me), "command:stop");
  EXPECT_EQ(p->_handle_stop(me), "command:stop-again");
  EXPECT_EQ(p->gen(lane), 2);
  ASSERT_TRUE(p->running());

  p->alive = false;
  steer::queue_message("default", "meant for the wedged turn");
  EXPECT_EQ(p->_handle_stop(me), "command:stop-force-released");
  EXPECT_EQ(port->seen(), (std::vector<std::string>{std::string(STOPPED), std::string(ALREADY), std::string(FORCED)}));
  EXPECT_FALSE(p->running());
  EXPECT_FALSE(p->control());
  EXPECT_FALSE(marker());
  EXPECT_TRUE(steer::drain(steer_file()).empty());
  EXPECT_EQ(count_logged("default force-released a wedged lane (node home): process already gone"), 1);
  EXPECT_EQ(p->gen(lane), 3);

  // With the record gone, a further stop finds nothing.
  port->forget();
  EXPECT_EQ(p->_handle_stop(me), "command:stop-idle");
  EXPECT_EQ(port->seen(), std::vector<std::string>{std::string(IDLE)});
}

TEST_F(StopKill, ForceReleaseLeavesATurnThatIsNoLongerTheOneSeen) {
  auto p = make();
  AuthContext me = ctx(*p);
  AuthContext other = ctx(*p, "43");
  // What a stop of user 42 saw: its own wedged turn and control.
  RunningTurn seen{.user_id = 42LL, .profile = "default", .node = "home", .thread = "default", .harness = "codex"};
  auto seen_control = std::make_shared<TurnControl>();

  // Since then user 43's turn took the worker.
  run_turn(*p, other);
  steer::queue_message("default", "for user 43's turn");
  ASSERT_TRUE(marker());
  port->forget();

  p->_force_release_lane(me, seen, {.announce = true, .control = seen_control});
  ASSERT_TRUE(p->running());
  EXPECT_EQ(p->running()->user_id, state::UserId{43LL});
  EXPECT_TRUE(p->control());
  EXPECT_TRUE(marker());
  EXPECT_EQ(steer::drain(steer_file()), std::vector<std::string>{"for user 43's turn"});
  EXPECT_EQ(count_logged("force-released"), 0);
  EXPECT_EQ(port->seen(), std::vector<std::string>{std::string(FORCED)});

  // The same record with a different control is a new turn of the lane: kept too.
  RunningTurn theirs = *p->running();
  p->_force_release_lane(other, theirs, {.announce = false, .control = seen_control});
  EXPECT_TRUE(p->running());
  // The turn that is actually recorded, with its own control, is released.
  p->_force_release_lane(other, theirs, {.announce = false, .control = p->control()});
  EXPECT_FALSE(p->running());
  EXPECT_FALSE(marker());
}

TEST_F(StopKill, DeferredRepliesGoToThePhotoStatusMapUnderOneKeyPerChat) {
  auto p = make();
  AuthContext me = ctx(*p);
  const std::string key = "control:" + p->_photo_lane(me);
  EXPECT_EQ(key, R"(control:["default", "42", "42", null])");
  auto entries = [&] {
    std::lock_guard guard(p->_photo_status_lock);
    return p->_photo_status_pending;
  };

  EXPECT_EQ(p->_handle_stop(me, {._defer_photo_reply = true}), "command:stop-idle");
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].first, key);
  EXPECT_EQ(entries()[0].second.second, IDLE);

  // A second deferred stop of the chat replaces the text in place.
  run_turn(*p, me, "site");
  EXPECT_EQ(p->_handle_stop(me, {._defer_photo_reply = true}), "command:stop-elsewhere");
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].second.second, ELSEWHERE);
  EXPECT_TRUE(port->seen().empty());

  // Beside 32 other waiting keys the oldest goes and 32 remain.
  {
    std::lock_guard guard(p->_photo_status_lock);
    p->_photo_status_pending.clear();
    for (int i = 0; i < 32; ++i) p->_photo_status_pending.emplace_back("photo:" + std::to_string(i), std::make_pair(me, "x"));
  }
  EXPECT_EQ(p->_handle_stop(me, {._defer_photo_reply = true}), "command:stop-elsewhere");
  auto now = entries();
  ASSERT_EQ(now.size(), 32u);
  EXPECT_EQ(now.front().first, "photo:1");
  EXPECT_EQ(now.back().first, key);
  EXPECT_TRUE(port->seen().empty());
}

TEST_F(StopKill, ThePhotoNodeCountsOnlyWhileNoActiveNodeIsStored) {
  auto p = make();
  p->hang_on_kill = true;
  AuthContext me = ctx(*p);
  run_turn(*p, me, "site");
  port->forget();
  state::write_active("home", &*me.principal);
  EXPECT_EQ(p->_handle_stop(me, {._photo_node = "site"}), "command:stop-elsewhere");
  EXPECT_FALSE(p->killed.is_set());
  state::clear_active(&*me.principal);
  EXPECT_EQ(p->_handle_stop(me, {._photo_node = "site"}), "command:stop");
  EXPECT_TRUE(p->killed.is_set());
  EXPECT_EQ(port->seen(), (std::vector<std::string>{std::string(ELSEWHERE), std::string(STOPPED)}));
}

// --- /kill ------------------------------------------------------------------------

struct KillTest : StopKill {
  KillTest() { state::write_harness("codex", &principal); }
  state::Principal principal{.user_id = 42LL, .profile = "default"};
  std::optional<std::string> session(std::optional<std::string> thread = std::nullopt) {
    return state::read_session_id("home", "codex", {.principal = &principal, .thread = thread});
  }
  void store_session(std::string id, std::optional<std::string> thread = std::nullopt) {
    state::write_session_id("home", id, "codex", {.principal = &principal, .thread = thread});
  }
  nlohmann::ordered_json sticky() {
    return nlohmann::ordered_json::parse(platform::files::read_file(addons::_sticky_path(principal)));
  }
  void configure_passcode() {
    nlohmann::ordered_json data = {{"hash_b64", passcode::_b64encode(passcode::_derive("2468", "salt-0123456789", 50))},
                                   {"iterations", 50},
                                   {"kdf", "pbkdf2-hmac-sha256"},
                                   {"salt_b64", passcode::_b64encode("salt-0123456789")},
                                   {"version", 1}};
    testing_support::write_file(folder / "passcode.json", data.dump(2) + "\n");
  }
};

TEST_F(KillTest, RepliesPerLaneAndDeletionOutcome) {
  struct Row {
    std::string name;
    std::optional<std::string> stored;   // session id stored for the lane
    std::optional<std::string> thread;   // the thread selected on the node
    bool removal_fails;
    std::string reply;
  };
  const std::vector<Row> rows = {
      {"no session on the default thread", std::nullopt, std::nullopt, false,
       "No **codex** thread for 'home'. This lane has no session."},
      {"a session on the default thread", "sess-1", std::nullopt, false,
       "Ended the **codex** thread for 'home'. This lane has no session."},
      {"a session on a named thread", "sess-2", "research", false,
       "Ended the **codex** thread 'research' for 'home'. This lane has no session."},
      {"a deletion that fails", "sess-3", std::nullopt, true,
       "Ended the **codex** thread for 'home'. This lane has no session. The saved copy could not be removed."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    auto p = make();
    AuthContext me = ctx(*p);
    state::write_thread("home", row.thread.value_or("default"), &principal);
    if (row.stored) store_session(*row.stored, row.thread);
    p->destroy_report = {.removed = row.removal_fails ? 0 : 1, .failed = row.removal_fails};
    port->forget();

    EXPECT_EQ(p->_handle_kill("/kill", me), "command:kill");
    EXPECT_EQ(port->seen(), std::vector<std::string>{row.reply});
    EXPECT_EQ(session(row.thread), std::nullopt);
    ASSERT_EQ(p->destroyed.size(), 1u);
    EXPECT_EQ(p->destroyed[0], std::make_pair(std::string("codex"), row.stored));
    EXPECT_EQ(count_logged("default session removal failed"), row.removal_fails ? 1 : 0);
    // The sticky skills of the lane are detached in the real file.
    auto file = sticky();
    EXPECT_TRUE(file["lanes"].is_object());
    EXPECT_TRUE(file["tarnix_lanes"].is_object());
  }
}

TEST_F(KillTest, ExtraWordsChangeNothing) {
  auto p = make();
  p->hang_on_kill = true;
  AuthContext me = ctx(*p);
  store_session("sess-1");
  run_turn(*p, me);
  port->forget();
  EXPECT_EQ(p->_handle_kill("/kill now", me), "command:kill:args");
  EXPECT_EQ(port->seen(), std::vector<std::string>{std::string(KILL_ARGS)});
  EXPECT_FALSE(p->killed.is_set());
  EXPECT_EQ(p->gen(p->_queue_lane(me, "home", "default")), 0);
  EXPECT_EQ(session(), "sess-1");
  EXPECT_TRUE(p->destroyed.empty());
  // Attached without white space it is still the command alone.
  p->destroy_report = {};
  EXPECT_EQ(p->_handle_kill("/kill@some_bot", me), "command:kill");
}

TEST_F(KillTest, ALockedLaneKeepsItsHistoryUntilThePasscode) {
  configure_passcode();
  auto p = make();
  p->hang_on_kill = true;
  AuthContext me = ctx(*p);
  store_session("sess-1");
  run_turn(*p, me);
  port->forget();
  EXPECT_EQ(p->_handle_kill("/kill", me), "command:kill:locked");
  EXPECT_EQ(port->seen(), std::vector<std::string>{p->_lock_prompt()});
  EXPECT_EQ(session(), "sess-1");
  EXPECT_TRUE(p->destroyed.empty());
  EXPECT_FALSE(p->killed.is_set());
  EXPECT_EQ(p->gen(p->_queue_lane(me, "home", "default")), 0);

  // Unlocked, the same command ends the lane.
  ASSERT_TRUE(p->_unlock_current_lane(me));
  port->forget();
  EXPECT_EQ(p->_handle_kill("/kill", me), "command:kill");
  EXPECT_EQ(session(), std::nullopt);
  EXPECT_TRUE(p->killed.is_set());
}

TEST_F(KillTest, RelockOnLocksTheLaneAndPromptsAfterTheReply) {
  configure_passcode();
  relock_new = "on";
  auto p = make();
  AuthContext me = ctx(*p);
  ASSERT_TRUE(p->_unlock_current_lane(me));
  EXPECT_EQ(p->_handle_kill("/kill", me), "command:kill");
  EXPECT_FALSE(p->_lane_unlocked(me));
  EXPECT_EQ(port->seen(), (std::vector<std::string>{"No **codex** thread for 'home'. This lane has no session.",
                                                    p->_lock_prompt()}));

  relock_new = "off";
  auto q = make();
  ASSERT_TRUE(q->_unlock_current_lane(me));
  port->forget();
  EXPECT_EQ(q->_handle_kill("/kill", me), "command:kill");
  EXPECT_TRUE(q->_lane_unlocked(me));
  EXPECT_EQ(port->seen().size(), 1u);
}

TEST_F(KillTest, StopsTheLanesTurnAndQueuedJobsButNotAnotherLane) {
  auto p = make();
  p->hang_on_kill = true;
  AuthContext me = ctx(*p);
  QueueLaneKey lane = p->_queue_lane(me, "home", "default");
  run_turn(*p, me);
  queue(*p, me, 2);
  port->forget();
  EXPECT_EQ(p->_handle_kill("/kill", me), "command:kill");
  EXPECT_TRUE(p->killed.is_set());
  EXPECT_EQ(p->gen(lane), 1);
  EXPECT_EQ(port->seen(), std::vector<std::string>{"No **codex** thread for 'home'. This lane has no session."});
  p->release.set();
  EXPECT_TRUE(logged("default harness job: stopped:queued", 2));
  EXPECT_EQ(p->seen_turns(), std::vector<std::string>{"running"});

  // Another lane's turn goes on untouched.
  auto q = make();
  q->hang_on_kill = true;
  run_turn(*q, me, "site");
  EXPECT_EQ(q->_handle_kill("/kill", me), "command:kill");
  EXPECT_FALSE(q->killed.is_set());
  ASSERT_TRUE(q->control());
  EXPECT_FALSE(q->control()->is_cancelled());
  EXPECT_EQ(q->gen(p->_queue_lane(me, "site", "default")), 0);
}

TEST_F(KillTest, AWedgedLaneIsForceReleasedWithoutAnnouncement) {
  auto p = make();
  p->hang_on_kill = true;
  AuthContext me = ctx(*p);
  run_turn(*p, me);
  EXPECT_EQ(p->_handle_stop(me), "command:stop");
  p->alive = false;
  steer::queue_message("default", "stale steer");
  port->forget();
  EXPECT_EQ(p->_handle_kill("/kill", me), "command:kill");
  EXPECT_FALSE(p->running());
  EXPECT_FALSE(marker());
  EXPECT_TRUE(steer::drain(steer_file()).empty());
  EXPECT_EQ(count_logged("default force-released a wedged lane (node home): process already gone"), 1);
  EXPECT_EQ(port->seen(), std::vector<std::string>{"No **codex** thread for 'home'. This lane has no session."});
}

TEST_F(KillTest, OnlyTheLanesStickySkillsAreDetached) {
  auto path = addons::_sticky_path(principal);
  testing_support::write_file(path, R"({"other": 1, "lanes": {"home:default": ["a"], "site:default": ["b"]},
                                        "tarnix_lanes": {"home:default": ["h\u00e9"]}})");
  auto p = make();
  EXPECT_EQ(p->_handle_kill("/kill", ctx(*p)), "command:kill");
  EXPECT_EQ(platform::files::read_file(path),
            "{\n  \"other\": 1,\n  \"lanes\": {\n    \"site:default\": [\n      \"b\"\n    ]\n  },\n"
            "  \"tarnix_lanes\": {}\n}\n");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(SessionKill, OnlyAnAbsentIdIsNothingToDo) {
  EXPECT_EQ(sessionkill::destroy({.harness = "claude"}), (sessionkill::DestroyReport{}));
  EXPECT_EQ(sessionkill::destroy({.harness = "claude", .session_id = ""}), (sessionkill::DestroyReport{}));
  EXPECT_EQ(sessionkill::destroy({.harness = "claude", .session_id = "../etc"}),
            (sessionkill::DestroyReport{.removed = 0, .failed = true}));
  EXPECT_TRUE(sessionkill::_valid_session_id("a1b2-c3_d4.e5"));
  EXPECT_FALSE(sessionkill::_valid_session_id("-leading"));
  EXPECT_FALSE(sessionkill::_valid_session_id("id\n"));
  EXPECT_FALSE(sessionkill::_valid_session_id(std::string(129, 'a')));
  EXPECT_TRUE(sessionkill::_valid_session_id(std::string(128, 'a')));
}

}  // namespace
}  // namespace vardeko::processor
