#pragma once
// Test support for group chats: a processor whose answering step, skill
// slash step and chime decision are recorded stand-ins, on a clock the test
// moves, over a real access file with one registered group.
#include <gtest/gtest.h>

#include <dirent.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/manual_clock.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/access/grants.hpp"
#include "vardeko/access/groups.hpp"
#include "vardeko/access/rules.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/processor/test_support.hpp"

namespace vardeko::processor::group_testing {

using channels::base::InboundMessage;
using group_chime::ChimeResult;
using OrderedJson = nlohmann::ordered_json;

inline constexpr long long GROUP = -1001;

// Authorizes group messages by the access file, the roster taken as matching.
class GroupPolicy : public channels::base::ChannelAccessPolicy {
 public:
  std::optional<access::AuthContext> authorize(const InboundMessage& message) override {
    auto ctx = access::authorize_group(
        {.chat_type = message.address.conversation_kind, .chat_id = std::stoll(message.address.conversation_id),
         .from_id = std::stoll(message.address.actor_id)},
        {.profile = "default", .roster_ok = true});
    if (ctx) ctx->inbound = message;
    return ctx;
  }
  std::string deny_reason(const InboundMessage&) override { return "sender-unknown"; }
};

class GroupProcessor : public MessageProcessor {
 public:
  using MessageProcessor::MessageProcessor;
  using MessageProcessor::_chime_classify;
  using MessageProcessor::_chime_quiet_s;
  using MessageProcessor::_group_clock;
  using MessageProcessor::_group_generation;
  using MessageProcessor::_group_last_role;
  using MessageProcessor::_group_lines;
  using MessageProcessor::_group_lock;
  using MessageProcessor::_group_speaks;
  using MessageProcessor::_group_spoke_at;
  using MessageProcessor::_group_timer_threads;
  using MessageProcessor::_group_timers;
  using MessageProcessor::_group_waits;
  using MessageProcessor::_intake;
  using MessageProcessor::GroupLine;

  struct Answered {
    std::string text;
    AuthContext ctx;
  };

  std::string _answer(std::string_view text, const AuthContext& ctx, const AnswerOptions&) override {
    std::lock_guard hold(record_lock);
    answered.push_back({std::string(text), ctx});
    return "dispatched:harness";
  }
  std::optional<std::string> _try_skill_slash(std::string_view text, const AuthContext&,
                                              std::string_view on_unknown) override {
    std::lock_guard hold(record_lock);
    skill_asks.push_back(std::string(text) + "|" + std::string(on_unknown));
    if (group_chime::slash_name(text) == "deploy") return "command:skill:set";
    return std::nullopt;
  }

  std::vector<Answered> answers() {
    std::lock_guard hold(record_lock);
    return answered;
  }
  int live_timers() { return static_cast<int>(group_timer_threads()); }
  long long generation(long long chat) {
    std::lock_guard hold(_group_lock);
    return _group_generation[chat];
  }
  std::vector<GroupLine> lines(long long chat) {
    std::lock_guard hold(_group_lock);
    return _group_lines[chat];
  }

  std::mutex record_lock;
  std::vector<Answered> answered;
  std::vector<std::string> skill_asks;
};

// The kernel names of this process's threads.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(tasks);
  return names;
}

inline int chime_threads() {
  int count = 0;
  for (const auto& name : thread_names()) count += name == "vardeko-chime" ? 1 : 0;
  return count;
}

inline bool no_chime_threads() {
  return testing_support::wait_until([] { return chime_threads() == 0; }, std::chrono::seconds(2));
}

// Users 42 (owner, "Ada"), 77 (member, "  Bob  "), 88 (member, all digits)
// and 99 (no user record) in the group -1001 on node "home".
struct GroupBench : ::testing::Test {
  testing_support::StateFolder folder{"group"};
  testing_support::ManualClock clock{1000.0};
  std::shared_ptr<processor_testing::RecordingPort> port = std::make_shared<processor_testing::RecordingPort>(
      "telegram", channels::base::ChannelCapabilities{});
  std::vector<std::string> dispatched;
  std::mutex classify_lock;
  std::vector<OrderedJson> states;
  std::deque<ChimeResult> scripted;
  std::unique_ptr<GroupProcessor> p;

  void SetUp() override {
    std::filesystem::create_directories(folder.state);
    // Written whole: the registry's own writers refuse padded and numeric
    // labels, which older files may still hold.
    testing_support::write_file(folder / "access.json", R"({"telegram_access_version": 2, "users": {
      "42": {"label": "Ada", "profiles": {"default": {"role": "owner", "nodes": ["*"]}}},
      "77": {"label": "  Bob  ", "profiles": {"default": {"role": "member", "nodes": ["*"]}}},
      "88": {"label": "12345", "profiles": {"default": {"role": "member", "nodes": ["*"]}}}}})");
    ASSERT_TRUE(access::add_group(GROUP, {.members = {42, 77, 88, 99}, .node = "home", .label = "Team"}).ok);
    p = std::make_unique<GroupProcessor>(MessageProcessorOptions{
        .port = port,
        .profile = "default",
        .policy = std::make_shared<GroupPolicy>(),
        .log = [](const std::string&) {},
        .binary_refusal = [] { return std::optional<std::string>(); },
        .other_commands = [this](std::string_view text, const InboundMessage&, const AuthContext&) {
          dispatched.push_back(std::string(text));
          return "command:" + MessageProcessor::_command_name(text);
        }});
    p->_group_clock = &clock;
    p->_chime_classify = [this](const OrderedJson& state, const group_chime::ClassifyOptions& options) {
      std::lock_guard hold(classify_lock);
      EXPECT_EQ(options.node, "home");
      EXPECT_NE(options.partition, nullptr);
      states.push_back(state);
      if (scripted.empty()) return ChimeResult{.posture = "silent", .confidence = 0.9};
      ChimeResult next = scripted.front();
      scripted.pop_front();
      return next;
    };
  }

  void TearDown() override {
    p.reset();
    // A joined thread leaves the kernel's task list a moment after the join.
    EXPECT_TRUE(no_chime_threads()) << "a timer thread outlived its processor";
  }

  size_t decisions() {
    std::lock_guard hold(classify_lock);
    return states.size();
  }
  OrderedJson state(size_t i) {
    std::lock_guard hold(classify_lock);
    return states.at(i);
  }
  void script(ChimeResult result) {
    std::lock_guard hold(classify_lock);
    scripted.push_back(std::move(result));
  }

  static InboundMessage line(long long sender, std::optional<std::string> text, std::string id = "10",
                             long long chat = GROUP) {
    return InboundMessage{.delivery_id = id,
                          .message_id = id,
                          .address = {.channel = "telegram",
                                      .profile = "default",
                                      .conversation_id = std::to_string(chat),
                                      .actor_id = std::to_string(sender),
                                      .conversation_kind = "supergroup"},
                          .text = std::move(text)};
  }
  AuthContext ctx_of(const InboundMessage& message) {
    auto ctx = GroupPolicy().authorize(message);
    EXPECT_TRUE(ctx) << message.address.actor_id;
    return ctx.value_or(AuthContext{});
  }
  std::string say(long long sender, std::optional<std::string> text, std::string id = "10") {
    return p->handle_message(line(sender, std::move(text), std::move(id)));
  }
  // The one live timer of the newest line is waiting on the clock.
  void settled() {
    ASSERT_TRUE(testing_support::wait_until(
        [&] { return p->live_timers() <= 1 && clock.waiting() == p->live_timers(); }, std::chrono::seconds(5)));
  }
};

}  // namespace vardeko::processor::group_testing
