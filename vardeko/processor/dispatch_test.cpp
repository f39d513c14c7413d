// Slash-command dispatch against a real state folder: spellings to handlers,
// the order rules of the chain, the photo steps around it, /new on real
// session, tombstone and conversation-log state, and the commands carried
// out by the dispatcher itself.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/bot_settings/catalog.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/passcode.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/processor/test_support.hpp"
#include "vardeko/state/core.hpp"
#include "vardeko/state/retired.hpp"
#include "vardeko/state/sessions.hpp"
#include "vardeko/state/store.hpp"
#include "vardeko/state/threads.hpp"
#include "vardeko/state/turns_harness.hpp"

namespace vardeko::processor {
namespace {

using processor_testing::RecordingPort;
using testing_support::StateFolder;
using testing_support::write_file;

// The processor with every routed handler standing in: each notes its name
// (and what it was given) and answers a label of its own.
class Dispatcher : public MessageProcessor {
 public:
  using MessageProcessor::MessageProcessor;
  using MessageProcessor::_convlog;
  using MessageProcessor::_photo_collector;
  using MessageProcessor::_restart_after_offset;
  using MessageProcessor::_running_turn;
  using MessageProcessor::_turn_control;

  std::vector<std::string> calls;
  std::optional<PhotoRoute> fixed_route{};
  bool node_moves_route = false;

  std::string routed(std::string name) {
    calls.push_back(name);
    return "routed:" + name;
  }
  void _cancel_photo_work(const AuthContext& ctx) override {
    calls.push_back("cancel-photos");
    MessageProcessor::_cancel_photo_work(ctx);
  }
  PhotoRoute _photo_local_route(const photo_batches::PhotoBatch& batch, const AuthContext& ctx) override {
    if (fixed_route) return *fixed_route;
    return MessageProcessor::_photo_local_route(batch, ctx);
  }
  using MessageProcessor::_handle_stop;
  std::string _handle_stop(const AuthContext&, const StopOptions& options) override {
    return routed("stop(" + options._photo_node.value_or("-") + "," + (options._defer_photo_reply ? "defer" : "now") +
                  ")");
  }
  std::string _handle_kill(std::string_view text, const AuthContext&) override {
    return routed("kill:" + std::string(text));
  }
  std::string _handle_chime(std::string_view, const AuthContext&) override { return routed("chime"); }
  std::string _handle_group_list(const AuthContext&) override { return routed("group"); }
  std::string _handle_native_agent_run(std::string_view, const AuthContext&) override { return routed("agent-run"); }
  std::string _handle_photos(std::string_view, const InboundMessage&, const AuthContext&) override {
    return routed("photos");
  }
  std::string _handle_prune(std::string_view, const AuthContext&) override { return routed("prune"); }
  std::string _handle_context(const AuthContext&) override { return routed("context"); }
  std::string _handle_status(const AuthContext&) override { return routed("status"); }
  std::string _handle_session(std::string_view, const AuthContext&) override { return routed("session"); }
  std::string _handle_compact(std::string_view, const AuthContext&) override { return routed("compact"); }
  std::string _handle_harness(std::string_view, const AuthContext&) override { return routed("harness"); }
  std::string _handle_login(std::string_view, const AuthContext&) override { return routed("login"); }
  std::string _handle_logout(const AuthContext&) override { return routed("logout"); }
  std::string _handle_node(std::string_view, const AuthContext&) override {
    if (node_moves_route && fixed_route) (*fixed_route)["node"] = "elsewhere";
    return routed("node");
  }
  std::string _handle_thread(std::string_view, const AuthContext&) override { return routed("thread"); }
  std::string _handle_skill(std::string_view, const AuthContext&) override { return routed("skill"); }
  std::string _handle_effort(std::string_view, const AuthContext&) override { return routed("effort"); }
  std::string _handle_fanout(std::string_view, const AuthContext&) override { return routed("fanout"); }
  std::string _handle_model(std::string_view, const AuthContext&) override { return routed("model"); }
  std::string _handle_provider(std::string_view, const AuthContext&) override { return routed("provider"); }
  std::string _handle_stream(std::string_view, const AuthContext&) override { return routed("stream"); }
  std::string _handle_timeout(std::string_view, const AuthContext&) override { return routed("timeout"); }
  std::string _handle_ack(std::string_view, const AuthContext&) override { return routed("ack"); }
  std::string _handle_intake(std::string_view, const AuthContext&) override { return routed("intake"); }
  std::string _handle_done(std::string_view, const AuthContext&) override { return routed("done"); }
  std::string _handle_decision(std::string_view, const AuthContext&) override { return routed("decision"); }
  std::string _handle_admin(std::string_view, const AuthContext&) override { return routed("admin"); }
  std::string _handle_settings(std::string_view text, const AuthContext&) override {
    calls.push_back("settings");
    if (text.find("bad") != std::string_view::npos) {
      throw bot_settings::SettingsError("invalid_value", "Setting 'stream' must be one of summary, concise.");
    }
    return "routed:settings";
  }
  std::optional<std::string> _try_skill_slash(std::string_view text, const AuthContext&,
                                              std::string_view on_unknown) override {
    return routed("skill-slash(" + _command_name(text) + "," + std::string(on_unknown) + ")");
  }
  void _retire_quiet(const state::Principal*, std::string_view session_id, std::string_view harness,
                     std::string_view cwd) override {
    calls.push_back("retire:" + std::string(session_id) + ":" + std::string(harness) + ":" + std::string(cwd));
  }
  void _clear_sticky_skills(const state::Principal&, std::string_view node, std::string_view thread) override {
    calls.push_back("sticky:" + std::string(node) + ":" + std::string(thread));
  }
  void _remember_lane_harness(const AuthContext&, std::string_view active, const std::optional<std::string>& thread,
                              std::string_view harness) override {
    calls.push_back("remember:" + std::string(active) + ":" + thread.value_or("<none>") + ":" + std::string(harness));
  }
};

// A passcode verifier at a small count, so checks stay quick.
void configure_passcode(const StateFolder& folder, std::string_view secret = "4321") {
  std::string_view salt = "salt-0123456789";
  nlohmann::ordered_json data = {{"hash_b64", passcode::_b64encode(passcode::_derive(secret, salt, 50))},
                                 {"iterations", 50},
                                 {"kdf", "pbkdf2-hmac-sha256"},
                                 {"salt_b64", passcode::_b64encode(salt)},
                                 {"version", 1}};
  write_file(folder / "passcode.json", data.dump(2) + "\n");
}

class Dispatch : public ::testing::Test {
 protected:
  StateFolder folder{"dispatch"};
  std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>(
      "telegram", channels::base::ChannelCapabilities{.inbound_delete = true, .safe_chat_secret_entry = true});
  std::vector<std::string> log;
  std::string relock_new = "off";
  bool restart_supported = true;

  Dispatch() {
    std::filesystem::create_directories(folder.state);
    write_file(folder / "access.json", R"({"telegram_access_version": 2, "users": {
      "42": {"profiles": {"default": {"role": "owner", "nodes": ["*"], "threads": ["*"]}}},
      "77": {"profiles": {"default": {"role": "member", "nodes": ["*"], "threads": ["*"]}}}},
      "groups": {"-100123": {"enabled": true, "profile": "default", "members": [42], "node": "home"}}})");
  }

  std::unique_ptr<Dispatcher> make() {
    MessageProcessorOptions options{
        .port = port,
        .profile = "default",
        .log = [this](const std::string& line) { log.push_back(line); },
        .commands = [] { return CommandRows{{"ping", "check I'm alive"}, {"help", "list the commands"}}; },
        .relock = [this](std::string_view event, std::string_view) {
          return std::string(event == "new" ? relock_new : "off");
        }};
    if (restart_supported) options.restart_after_ack = [](const AuthContext&) { return true; };
    return std::make_unique<Dispatcher>(std::move(options));
  }

  static InboundMessage message(std::string text, long long user = 42, std::optional<std::string> topic = {}) {
    std::string id = std::to_string(user);
    return InboundMessage{.delivery_id = "9",
                          .message_id = "5",
                          .address = {.channel = "telegram", .profile = "default", .conversation_id = id,
                                      .actor_id = id, .conversation_kind = "private"},
                          .text = std::move(text),
                          .topic_id = std::move(topic)};
  }
  static AuthContext ctx(const InboundMessage& m, long long user = 42, std::string role = "owner") {
    return AuthContext{.user_id = user,
                       .profile = "default",
                       .role = std::move(role),
                       .principal = state::Principal{.user_id = user, .profile = "default"},
                       .inbound = m};
  }
  // Dispatches as intake does: the stripped text, the message and its context.
  std::string dispatch(Dispatcher& p, const std::string& text, long long user = 42, std::string role = "owner") {
    auto m = message(text, user);
    return p._handle_command(text, m, ctx(m, user, std::move(role)));
  }
};

// --- spellings and rows ---------------------------------------------------------------

TEST_F(Dispatch, SpellingsReachTheirRows) {
  struct Case {
    std::string text;
    std::string label;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"/agent_run start x", "routed:agent-run", {"agent-run"}},
      {"/agent-run", "routed:agent-run", {"agent-run"}},
      {"/photos 4", "routed:photos", {"photos"}},
      {"/prune yes", "routed:prune", {"prune"}},
      {"/kill now", "routed:kill:/kill now", {"kill:/kill now"}},
      {"/context", "routed:context", {"context"}},
      {"/status", "routed:status", {"status"}},
      {"/S", "routed:status", {"status"}},
      {"/STATUS@SomeBot", "routed:status", {"status"}},
      {"/sessions", "routed:session", {"session"}},
      {"/session kill 1", "routed:session", {"session"}},
      {"/compact", "routed:compact", {"compact"}},
      {"/harness codex", "routed:harness", {"harness"}},
      {"/login", "routed:login", {"login"}},
      {"/logout", "routed:logout", {"logout"}},
      {"/node home", "routed:node", {"node"}},
      {"/thread work", "routed:thread", {"thread"}},
      {"/skills", "routed:skill", {"skill"}},
      {"/skill off", "routed:skill", {"skill"}},
      {"/ef h", "routed:effort", {"effort"}},
      {"/effort", "routed:effort", {"effort"}},
      {"/fanout", "routed:fanout", {"fanout"}},
      {"/model opus", "routed:model", {"model"}},
      {"/provider", "routed:provider", {"provider"}},
      {"/stream chatty", "routed:stream", {"stream"}},
      {"/timeout idle 5m", "routed:timeout", {"timeout"}},
      {"/ack on", "routed:ack", {"ack"}},
      {"/intake auto", "routed:intake", {"intake"}},
      {"/done on", "routed:done", {"done"}},
      {"/decision", "routed:decision", {"decision"}},
      {"/admin", "routed:admin", {"admin"}},
      {"/settings", "routed:settings", {"settings"}},
      {"/chime quiet", "routed:chime", {"chime"}},
      {"/group", "routed:group", {"group"}},
      {"/ping", "command:ping", {}},
      {"//help", "command:help", {}},
      {"/start", "command:start", {}},
      {"/claim", "command:claim", {}},
      {"/whoami@other_bot", "command:whoami", {}},
      {"/weather today", "routed:skill-slash(weather,miss)", {"skill-slash(weather,miss)"}},
      {"/unlock", "routed:skill-slash(unlock,miss)", {"skill-slash(unlock,miss)"}},
  };
  for (const auto& c : cases) {
    auto p = make();
    EXPECT_EQ(dispatch(*p, c.text), c.label) << c.text;
    EXPECT_EQ(p->calls, c.calls) << c.text;
  }
}

TEST_F(Dispatch, CommandNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/New@SomeBot", "new"}, {"//help", "help"}, {"/", ""}, {"/STATUS/", "status"},
      {"/x@bot extra", "x"},   {"hello /new", ""}, {"/@bot", ""}, {"///", ""},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(MessageProcessor::_command_name(text), name) << text;
}

TEST_F(Dispatch, NewWithABotSuffixRunsNew) {
  auto p = make();
  EXPECT_EQ(dispatch(*p, "/New@SomeBot"), "command:new");
  EXPECT_EQ(p->calls.front(), "cancel-photos") << "/new cancels the lane's photo work";
}

TEST_F(Dispatch, StoppingCommandsCancelPhotoWorkBeforeTheirHandlers) {
  struct Case {
    std::string text;
    std::string label;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      // No photo collector yet: /stop and /x go through the chain.
      {"/stop", "routed:stop(-,now)", {"cancel-photos", "stop(-,now)"}},
      {"/x@SomeBot", "routed:stop(-,now)", {"cancel-photos", "stop(-,now)"}},
      {"/restart", "command:restart", {"cancel-photos"}},
      // Cancelled also when the lock handler then finds no passcode.
      {"/lock", "command:lock:not-configured", {"cancel-photos"}},
      // The agent-run and photo commands never cancel it.
      {"/agent_run status", "routed:agent-run", {"agent-run"}},
      {"/photos", "routed:photos", {"photos"}},
  };
  for (const auto& c : cases) {
    auto p = make();
    EXPECT_EQ(dispatch(*p, c.text), c.label) << c.text;
    EXPECT_EQ(p->calls, c.calls) << c.text;
  }
}

TEST_F(Dispatch, AStatusSkillNeverShadowsTheStatusCommand) {
  auto p = make();
  EXPECT_EQ(dispatch(*p, "/status"), "routed:status");
  EXPECT_EQ(p->calls, std::vector<std::string>{"status"}) << "the skill fallback was not asked";
}

TEST_F(Dispatch, SettingsErrorBecomesItsMessage) {
  auto p = make();
  EXPECT_EQ(dispatch(*p, "/settings stream bad"), "command:settings:invalid");
  EXPECT_EQ(port->texts(), std::vector<std::string>{"Setting 'stream' must be one of summary, concise."});
  EXPECT_EQ(dispatch(*p, "/settings"), "routed:settings");
}

TEST_F(Dispatch, OtherErrorsOfAHandlerGoUp) {
  struct FailingKill : MessageProcessor {
    using MessageProcessor::MessageProcessor;
    std::string _handle_kill(std::string_view, const AuthContext&) override { throw std::logic_error("kill broke"); }
  };
  auto p = std::make_unique<FailingKill>(MessageProcessorOptions{.port = port, .profile = "default"});
  auto m = message("/kill");
  EXPECT_THROW(p->_handle_command("/kill", m, ctx(m)), std::logic_error);
}

TEST_F(Dispatch, UnknownWordWithoutSkillsIsAnswered) {
  auto p = std::make_unique<MessageProcessor>(MessageProcessorOptions{.port = port, .profile = "default"});
  auto m = message("/Weather now");
  EXPECT_EQ(p->_handle_command("/Weather now", m, ctx(m)), "command:unknown");
  EXPECT_EQ(port->last(), "\xE2\x9D\x93 '/weather' is neither a command nor a skill.");
}

TEST_F(Dispatch, CommandsWithoutTheirPartAnswerAFixedText) {
  auto p = std::make_unique<MessageProcessor>(MessageProcessorOptions{.port = port, .profile = "default"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/s", "status"}, {"/ef", "effort"}, {"/agent_run", "agent-run"}, {"/sessions", "session"},
      {"/model", "model"}, {"/photos", "photos"}};
  for (const auto& [text, name] : cases) {
    auto m = message(text);
    EXPECT_EQ(p->_handle_command(text, m, ctx(m)), "command:" + name) << text;
    EXPECT_EQ(port->last(), "\xE2\x9A\xA0\xEF\xB8\x8F `/" + name + "` is not available on this bot.") << text;
  }
}

// --- photo steps of the entry --------------------------------------------------------

TEST_F(Dispatch, StopWithAnAlbumAtWorkGetsItsNodeAndDefersItsReply) {
  auto p = make();
  p->_photo_collector = std::make_shared<photo_batches::PhotoBatchCollector>();
  auto m = message("/stop");
  std::string lane = p->_photo_lane(ctx(m));
  auto other = std::make_shared<photo_batches::PhotoBatch>(
      photo_batches::PhotoBatch{.id = "b0", .lane = "other", .state = "collecting", .route = {{"node", "far"}}});
  auto done = std::make_shared<photo_batches::PhotoBatch>(
      photo_batches::PhotoBatch{.id = "b1", .lane = lane, .state = "failed", .route = {{"node", "old"}}});
  auto album = std::make_shared<photo_batches::PhotoBatch>(
      photo_batches::PhotoBatch{.id = "b2", .lane = lane, .state = "collecting", .route = {{"node", "lab"}}});
  p->_photo_collector->add(other);
  p->_photo_collector->add(done);
  p->_photo_collector->add(album);
  EXPECT_EQ(p->_handle_command("/stop", m, ctx(m)), "routed:stop(lab,defer)");
  EXPECT_EQ(p->calls, (std::vector<std::string>{"stop(lab,defer)", "cancel-photos"}));
  EXPECT_EQ(album->state, "cancelled");
  EXPECT_TRUE(album->cancel->is_set());
  EXPECT_EQ(other->state, "collecting") << "another chat's album goes on";
  EXPECT_EQ(done->state, "failed");

  // With a collector but no album of the chat: no node, still deferred, no chain.
  p->calls.clear();
  auto x = message("/x");
  EXPECT_EQ(p->_handle_command("/x", x, ctx(x)), "routed:stop(-,defer)");
  EXPECT_EQ(p->calls, (std::vector<std::string>{"stop(-,defer)", "cancel-photos"}));
}

TEST_F(Dispatch, PhotoLaneNamesProfileChatPersonAndTopic) {
  auto p = make();
  auto m = message("/stop", 42, "7");
  EXPECT_EQ(p->_photo_lane(ctx(m)), R"(["default", "42", "42", "7"])");
  EXPECT_EQ(p->_photo_lane(ctx(m), message("x", 77)), R"(["default", "77", "77", null])");
}

TEST_F(Dispatch, NodeSwitchCancelsAlbumWorkOnlyWhenItsRouteMoved) {
  for (bool moves : {false, true}) {
    auto p = make();
    p->_photo_collector = std::make_shared<photo_batches::PhotoBatchCollector>();
    auto m = message("/node lab");
    auto batch = std::make_shared<photo_batches::PhotoBatch>(
        photo_batches::PhotoBatch{.id = "b", .lane = p->_photo_lane(ctx(m)), .state = "ready"});
    p->_photo_collector->add(batch);
    p->fixed_route = Dispatcher::PhotoRoute{{"node", "home"}};
    p->node_moves_route = moves;
    EXPECT_EQ(p->_handle_command("/node lab", m, ctx(m)), "routed:node");
    std::vector<std::string> expected{"node"};
    if (moves) expected.push_back("cancel-photos");
    EXPECT_EQ(p->calls, expected) << (moves ? "moved" : "refused");
    EXPECT_EQ(batch->state, moves ? "cancelled" : "ready");
  }
}

// --- /new ------------------------------------------------------------------------------

class DispatchNew : public Dispatch {
 protected:
  state::Principal principal{.user_id = 42LL, .profile = "default"};
  std::string active = nodes::active_node(&principal);
  std::string harness = state::current_harness(&principal);
};

TEST_F(DispatchNew, ClearsTheLaneAndRetiresItsSession) {
  auto p = make();
  state::write_session_id(active, "sess-old", harness, {.principal = &principal});
  p->_convlog.record(42LL, active, "default", "user", "earlier words");
  ASSERT_FALSE(p->_convlog.snapshot(42LL, active, "default").empty());

  EXPECT_EQ(dispatch(*p, "/new"), "command:new");
  EXPECT_EQ(state::read_session_id(active, harness, {.principal = &principal}), std::nullopt);
  auto tombstones = state::list_tombstones(&principal);
  ASSERT_EQ(tombstones.size(), 1u);
  EXPECT_EQ(tombstones[0]["id"], "sess-old");
  EXPECT_EQ(tombstones[0]["harness"], harness);
  EXPECT_TRUE(p->_convlog.snapshot(42LL, active, "default").empty());
  EXPECT_EQ(port->texts(), std::vector<std::string>{"\xF0\x9F\x86\x95 Started a fresh **" + harness +
                                                    "** thread for '" + active + "'."});
  EXPECT_EQ(p->calls, (std::vector<std::string>{"cancel-photos", "sticky:" + active + ":default",
                                                "remember:" + active + ":default:" + harness,
                                                "retire:sess-old:" + harness + ":"}));
}

TEST_F(DispatchNew, FixedReplyOnTheDefaultNode) {
  // The installation's defaults without any node or harness chosen.
  ASSERT_EQ(active, "home");
  ASSERT_EQ(harness, "claude");
  auto p = make();
  EXPECT_EQ(dispatch(*p, "/new"), "command:new");
  EXPECT_EQ(port->last(), "\xF0\x9F\x86\x95 Started a fresh **claude** thread for 'home'.");
}

TEST_F(DispatchNew, WithoutAStoredSessionNothingIsRetired) {
  auto p = make();
  EXPECT_EQ(dispatch(*p, "/new"), "command:new");
  EXPECT_TRUE(state::list_tombstones(&principal).empty());
  for (const auto& call : p->calls) EXPECT_EQ(call.rfind("retire:", 0), std::string::npos) << call;
  EXPECT_EQ(p->calls.size(), 3u) << "photo work, sticky skills and the lane harness all the same";
}

TEST_F(DispatchNew, ANamedThreadIsNamedInTheReply) {
  state::write_thread(active, "research", &principal);
  state::write_session_id(active, "sess-r", harness, {.principal = &principal, .thread = "research"});
  auto p = make();
  EXPECT_EQ(dispatch(*p, "/new"), "command:new");
  EXPECT_EQ(port->last(), "\xF0\x9F\x86\x95 Started a fresh **" + harness + "** thread 'research' for '" + active +
                              "'.");
  EXPECT_EQ(state::read_session_id(active, harness, {.principal = &principal, .thread = "research"}), std::nullopt);
  EXPECT_EQ(p->calls[1], "sticky:" + active + ":research");
}

TEST_F(DispatchNew, ABusySessionMapClearsNothing) {
  state::write_session_id(active, "sess-kept", harness, {.principal = &principal});
  testing_support::LockHolder holder(state::_session_lock_file(&principal));
  ASSERT_TRUE(holder.locked());
  auto p = make();
  p->_convlog.record(42LL, active, "default", "user", "kept words");
  EXPECT_EQ(dispatch(*p, "/new"), "command:new:busy");
  EXPECT_EQ(port->texts(), std::vector<std::string>{"Session map is busy. This thread was not cleared."});
  EXPECT_EQ(log, std::vector<std::string>{"default session-map lock busy during /new"});
  EXPECT_TRUE(p->calls.empty()) << "nothing else of /new happened";
  EXPECT_FALSE(p->_convlog.snapshot(42LL, active, "default").empty());
  holder.release();
  EXPECT_EQ(state::read_session_id(active, harness, {.principal = &principal}), "sess-kept");
}

TEST_F(DispatchNew, RelockOnNewLocksTheLaneAndPrompts) {
  configure_passcode(folder);
  relock_new = "on";
  auto p = make();
  auto m = message("/new");
  AuthContext c = ctx(m);
  ASSERT_TRUE(p->_unlock_current_lane(c));
  ASSERT_TRUE(p->_lane_unlocked(c));
  EXPECT_EQ(p->_handle_command("/new", m, c), "command:new");
  EXPECT_FALSE(p->_lane_unlocked(c));
  EXPECT_EQ(port->texts(), (std::vector<std::string>{"\xF0\x9F\x86\x95 Started a fresh **" + harness +
                                                     "** thread for '" + active + "'.",
                                                     LOCK_PROMPT_TEXT()}));
}

TEST_F(DispatchNew, ACodexLaneCancelsItsRunningCodexTurn) {
  struct Case {
    std::string name;
    std::string chosen;       // the user's harness at /new
    std::string running;      // the running turn's harness
    std::string running_node; // the running turn's node
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {"codex turn of the lane", "codex", "codex", "", true},
      {"codex turn of another node", "codex", "codex", "lab", false},
      {"claude lane leaves the turn alone", "claude", "claude", "", false},
  };
  for (const auto& c : cases) {
    state::write_harness(c.chosen, &principal);
    auto p = make();
    auto control = std::make_shared<TurnControl>();
    p->_running_turn.emplace(RunningTurn{.user_id = 42LL,
                                         .profile = "default",
                                         .node = c.running_node.empty() ? active : c.running_node,
                                         .thread = "default",
                                         .harness = c.running});
    p->_turn_control = control;
    EXPECT_EQ(dispatch(*p, "/new"), "command:new") << c.name;
    EXPECT_EQ(control->is_cancelled(), c.cancelled) << c.name;
    EXPECT_EQ(port->last(), "\xF0\x9F\x86\x95 Started a fresh **" + c.chosen + "** thread for '" + active + "'.")
        << c.name;
  }
}

// --- /ping, /whoami, /claim, /help --------------------------------------------------

TEST_F(Dispatch, PingWhoamiClaim) {
  auto p = make();
  EXPECT_EQ(dispatch(*p, "/ping"), "command:ping");
  EXPECT_EQ(port->last(), "**pong**");
  EXPECT_EQ(dispatch(*p, "/whoami"), "command:whoami");
  EXPECT_EQ(port->last(), "**Whoami**\n\n| Field | Value |\n| --- | --- |\n| Chat | `42` |\n| Profile | `default` |");
  EXPECT_EQ(dispatch(*p, "/claim"), "command:claim");
  EXPECT_EQ(port->last(), "\xE2\x9C\x85 You're already the **owner** \xE2\x80\x94 you're all set.");
  EXPECT_EQ(dispatch(*p, "/claim", 77, "member"), "command:claim");
  EXPECT_EQ(port->last(), "\xE2\x9C\x85 You're already **authorized** \xE2\x80\x94 you're all set.");
}

TEST_F(Dispatch, HelpShowsTheAdminRowOnlyToTheOwnerInPrivate) {
  auto p = make();
  const std::string admin_row = "| `/admin` | Set this bot's defaults for everyone |";
  EXPECT_EQ(dispatch(*p, "/help"), "command:help");
  std::string owner_help = port->last();
  EXPECT_NE(owner_help.find("| `/help` | list the commands |\n" + admin_row + "\n"), std::string::npos) << owner_help;
  EXPECT_EQ(owner_help, _help_text("default", {.commands = CommandRows{{"ping", "check I'm alive"},
                                                                       {"help", "list the commands"},
                                                                       {"admin", "Set this bot's defaults for everyone"}}}));

  port->sent.clear();
  EXPECT_EQ(dispatch(*p, "/start", 77, "member"), "command:start");
  ASSERT_EQ(port->sent.size(), 1u);
  EXPECT_EQ(port->last().find(admin_row), std::string::npos) << "a member gets no admin row";

  // The owner in a registered group.
  auto m = message("/help");
  m.address.conversation_id = "-100123";
  m.address.conversation_kind = "supergroup";
  AuthContext group = ctx(m);
  group.user_id = std::string("g-100123");
  group.principal = state::Principal{.user_id = std::string("g-100123"), .profile = "default"};
  group.role = "member";
  group.group_chat_id = -100123;
  group.group_node = "home";
  group.sender_id = 42;
  port->sent.clear();
  EXPECT_EQ(p->_handle_command("/help", m, group), "command:help");
  ASSERT_EQ(port->sent.size(), 1u) << "the group got its help card";
  EXPECT_EQ(port->sent[0].first, "-100123");
  EXPECT_EQ(port->last().find(admin_row), std::string::npos) << "no admin row in a group";
  group.role = "owner";
  EXPECT_EQ(p->_handle_command("/help", m, group), "command:help");
  EXPECT_EQ(port->last().find(admin_row), std::string::npos) << "not even for an owner's context in a group";
}

// --- the seam for intake tests ----------------------------------------------------------

TEST_F(Dispatch, OtherCommandsStandInForTheRowsAfterPwAndLock) {
  std::vector<std::string> seen;
  auto p = std::make_unique<MessageProcessor>(MessageProcessorOptions{
      .port = port,
      .profile = "default",
      .other_commands = [&](std::string_view text, const InboundMessage&, const AuthContext&) {
        seen.emplace_back(text);
        return std::string("seam");
      }});
  for (std::string text : {"/status", "/new", "/ping"}) {
    auto m = message(text);
    EXPECT_EQ(p->_handle_command(text, m, ctx(m)), "seam") << text;
  }
  auto m = message("/lock");
  EXPECT_EQ(p->_handle_command("/lock", m, ctx(m)), "command:lock:not-configured");
  EXPECT_EQ(seen, (std::vector<std::string>{"/status", "/new", "/ping"}));
}

}  // namespace
}  // namespace vardeko::processor
