// Group chat intake: routing of group lines, the line memory, the quiet
// period on a clock the test moves, the burst flush with a scripted chime
// decision, and timer threads that never outlive their work.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "vardeko/addons.hpp"
#include "vardeko/processor/group_test_support.hpp"

namespace vardeko::processor {
namespace {

using group_testing::GROUP;
using group_testing::GroupBench;
using group_chime::ChimeResult;
using testing_support::wait_until;
using OrderedJson = nlohmann::ordered_json;
using std::chrono::seconds;

struct GroupIntake : GroupBench {};

TEST_F(GroupIntake, EachKindOfLineTakesItsRoad) {
  struct Case {
    InboundMessage message;
    std::string label;
    bool remembered;
    std::string dispatched, skill;
  };
  auto photo = [](std::optional<std::string> caption, bool mention) {
    InboundMessage m = line(77, std::nullopt, "20");
    m.attachment = channels::base::AttachmentRef{.kind = "photo", .remote_id = "f1"};
    m.caption = std::move(caption);
    m.mentions_bot = mention;
    return m;
  };
  InboundMessage reply_empty = line(77, std::nullopt, "21");
  reply_empty.reply_to_bot = true;
  const std::vector<Case> cases = {
      {photo(std::nullopt, false), "dropped:group-media", false, "", ""},
      {photo("look @bot", false), "dropped:group-media", false, "", ""},
      {line(42, "/status"), "command:status", false, "/status", ""},
      {line(42, "  /chime@vardeko_bot  "), "command:chime", false, "/chime@vardeko_bot", ""},
      {line(42, "/model best"), "dropped:group-command", false, "", ""},
      {line(42, "   "), "dropped:group-command", false, "", ""},
      {line(42, std::nullopt), "dropped:group-command", false, "", ""},
      {line(77, "/deploy now"), "command:skill:set", false, "", "/deploy now|pass"},
      {line(77, "/weather in town", "22"), "dispatched:harness", true, "", "/weather in town|pass"},
      {photo("  what is this?  ", true), "dispatched:harness", true, "", ""},
      {reply_empty, "dispatched:harness", true, "", ""},
      {line(88, " just chatting ", "23"), "chime:queued", true, "", ""},
  };
  for (const auto& c : cases) {
    const std::string what = c.message.text.value_or(c.message.caption.value_or("<none>"));
    const size_t lines_before = p->lines(GROUP).size();
    dispatched.clear();
    p->skill_asks.clear();
    EXPECT_EQ(p->handle_message(c.message), c.label) << what;
    EXPECT_EQ(p->lines(GROUP).size(), lines_before + (c.remembered ? 1 : 0)) << what;
    EXPECT_EQ(dispatched.empty() ? "" : dispatched.back(), c.dispatched) << what;
    EXPECT_EQ(p->skill_asks.empty() ? "" : p->skill_asks.back(), c.skill) << what;
  }
  auto lines = p->lines(GROUP);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "/weather in town");
  EXPECT_EQ(lines[0].sender_id, 77);
  EXPECT_EQ(lines[0].message_id, "22");
  EXPECT_FALSE(lines[0].is_agent);
  EXPECT_EQ(lines[1].text, "what is this?") << "an addressed photo goes on as its trimmed caption";
  EXPECT_EQ(lines[2].text, "") << "a reply to the bot without text is still a forced line";
  EXPECT_EQ(lines[3].text, "just chatting");
  // Three forced turns, none for the held-back line; no photo ever passed on.
  ASSERT_EQ(p->answers().size(), 3u);
  EXPECT_EQ(p->answers()[1].text,
            "Group transcript, oldest first:\nBob: /weather in town\nBob: what is this?\n\nReply to the group.");
  EXPECT_TRUE(p->group_timer_armed());
}

TEST_F(GroupIntake, ABurstIsDecidedOnceTwentySecondsAfterItsLastLine) {
  EXPECT_EQ(say(77, "anyone up for lunch?", "1"), "chime:queued");
  settled();
  clock.advance(5);
  EXPECT_EQ(say(88, "sure", "2"), "chime:queued");
  settled();
  clock.advance(5);
  EXPECT_EQ(say(99, "where?", "3"), "chime:queued");
  settled();
  clock.advance(19.9);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(decisions(), 0u) << "the quiet period restarts from the newest line";
  clock.advance(0.2);
  ASSERT_TRUE(wait_until([&] { return decisions() == 1; }, seconds(5)));
  ASSERT_TRUE(wait_until([&] { return p->live_timers() == 0; }, seconds(5)));
  EXPECT_EQ(decisions(), 1u) << "the earlier timers never reached a decision";
  EXPECT_EQ(state(0).dump(), OrderedJson({{"recent",
                                           {{{"speaker", "member-1"}, {"text", "anyone up for lunch?"}},
                                            {{"speaker", "member-2"}, {"text", "sure"}},
                                            {{"speaker", "member-3"}, {"text", "where?"}}}},
                                          {"since_agent_spoke_s", 86400},
                                          {"agent_name", addons::display_name_for_bot("default")},
                                          {"node", "home"}})
                                 .dump());
  // The default decision is silent: nothing is answered and, the timer's
  // run being over, the runner sees no armed timer (its idle test can say idle).
  EXPECT_TRUE(p->answers().empty());
  EXPECT_FALSE(p->group_timer_armed());
}

TEST_F(GroupIntake, AMentionCancelsTheHeldBackBurstAndAnswersAtOnce) {
  EXPECT_EQ(say(77, "the deploy broke", "1"), "chime:queued");
  EXPECT_EQ(say(88, "again?", "2"), "chime:queued");
  settled();
  InboundMessage mention = line(42, "@bot can you look?", "3");
  mention.mentions_bot = true;
  EXPECT_EQ(p->handle_message(mention), "dispatched:harness");
  EXPECT_FALSE(p->group_timer_armed());
  ASSERT_TRUE(wait_until([&] { return p->live_timers() == 0; }, seconds(5)));
  clock.advance(60);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(decisions(), 0u);
  ASSERT_EQ(p->answers().size(), 1u);
  const auto turn = p->answers()[0];
  EXPECT_EQ(turn.text,
            "Group transcript, oldest first:\nBob: the deploy broke\nmember: again?\nAda: @bot can you look?\n\n"
            "Reply to the group.");
  EXPECT_EQ(turn.ctx.reply_to_message_id, "3");
  EXPECT_EQ(turn.ctx.group_note, "");
  EXPECT_EQ(turn.ctx.sender_id, 42);
  std::lock_guard hold(p->_group_lock);
  EXPECT_TRUE(p->_group_speaks[GROUP].empty()) << "a forced turn is not counted toward the hourly cap";
  EXPECT_EQ(p->_group_last_role[GROUP], "agent");
}

TEST_F(GroupIntake, WaitsArmTheTimerAgainTwiceThenTheCapSilencesIt) {
  const ChimeResult wait{.posture = "wait", .confidence = 0.9};
  for (int i = 0; i < 3; ++i) script(wait);
  EXPECT_EQ(say(77, "hmm", "1"), "chime:queued");
  settled();
  for (int round = 1; round <= 3; ++round) {
    clock.advance(20);
    ASSERT_TRUE(wait_until([&] { return decisions() == static_cast<size_t>(round); }, seconds(5))) << round;
    settled();
  }
  ASSERT_TRUE(wait_until([&] { return p->live_timers() == 0; }, seconds(5)));
  EXPECT_FALSE(p->group_timer_armed()) << "the third wait ends as wait-cap with no timer";
  {
    std::lock_guard hold(p->_group_lock);
    EXPECT_EQ(p->_group_waits[GROUP], 2);
  }
  // Labels of the same sequence, one flush at a time.
  for (int i = 0; i < 3; ++i) script(wait);
  EXPECT_EQ(say(77, "hmm again", "2"), "chime:queued");
  EXPECT_EQ(p->_flush_group_burst(GROUP, p->generation(GROUP)), "chime:wait");
  EXPECT_EQ(p->_flush_group_burst(GROUP, p->generation(GROUP)), "chime:wait");
  EXPECT_EQ(p->_flush_group_burst(GROUP, p->generation(GROUP)), "chime:wait-cap");
  // A new human line allows two waits again.
  script(wait);
  EXPECT_EQ(say(88, "ok", "3"), "chime:queued");
  EXPECT_EQ(p->_flush_group_burst(GROUP, p->generation(GROUP)), "chime:wait");
}

TEST_F(GroupIntake, FlushOutcomes) {
  // Flushes are called here by hand; the timers must not fire as time moves.
  p->_chime_quiet_s = 1e9;
  EXPECT_EQ(say(77, "hello", "1"), "chime:queued");
  const long long gen = p->generation(GROUP);
  EXPECT_EQ(p->_flush_group_burst(GROUP, gen - 1), "chime:stale");

  script({.posture = "answer", .confidence = 0.5});
  EXPECT_EQ(p->_flush_group_burst(GROUP, gen), "chime:low-confidence");
  script(group_chime::failure("timeout"));
  EXPECT_EQ(p->_flush_group_burst(GROUP, gen), "chime:timeout");
  script(group_chime::failure("no-key"));
  EXPECT_EQ(p->_flush_group_burst(GROUP, gen), "chime:mention-only");

  // Three unprompted turns fill the hour; an hour later the cap is lifted.
  for (int i = 0; i < 3; ++i) {
    script({.posture = "answer", .confidence = 0.9});
    EXPECT_EQ(say(77, "question " + std::to_string(i), std::to_string(10 + i)), "chime:queued");
    EXPECT_EQ(p->_flush_group_burst(GROUP, p->generation(GROUP)), "dispatched:harness");
    clock.advance(60);
  }
  ASSERT_EQ(p->answers().size(), 3u);
  EXPECT_EQ(p->answers()[2].ctx.reply_to_message_id, "12");
  script({.posture = "answer", .confidence = 0.9});
  EXPECT_EQ(say(77, "one more", "20"), "chime:queued");
  EXPECT_EQ(p->_flush_group_burst(GROUP, p->generation(GROUP)), "chime:cap");
  EXPECT_EQ(state(decisions() - 1)["since_agent_spoke_s"], 60);
  clock.advance(3600);
  script({.posture = "aside", .confidence = 0.9});
  EXPECT_EQ(p->_flush_group_burst(GROUP, p->generation(GROUP)), "dispatched:harness");
  {
    std::lock_guard hold(p->_group_lock);
    EXPECT_EQ(p->_group_speaks[GROUP].size(), 1u) << "readings older than an hour were pruned";
  }
  // The bot spoke last: the decision stays silent until a human writes.
  script({.posture = "answer", .confidence = 0.9});
  EXPECT_EQ(p->_flush_group_burst(GROUP, p->generation(GROUP)), "chime:cap");
}

TEST_F(GroupIntake, MentionOnlyGroupsNeverAskTheDecision) {
  EXPECT_EQ(say(77, "hello", "1"), "chime:queued");
  ASSERT_TRUE(access::set_group_chime(GROUP, "off", {.profile = "default"}).ok);
  EXPECT_EQ(p->_flush_group_burst(GROUP, p->generation(GROUP)), "chime:mention-only");
  ASSERT_TRUE(access::remove_group(GROUP, {.profile = "default"}).ok);
  EXPECT_EQ(p->_flush_group_burst(GROUP, p->generation(GROUP)), "chime:mention-only");
  EXPECT_EQ(decisions(), 0u);
}

TEST_F(GroupIntake, TheMemoryKeepsTwentyLinesAndTheDecisionSeesTen) {
  for (int i = 1; i <= 25; ++i) {
    std::string text = "line " + std::to_string(i) + " " + std::string(500, 'z');
    EXPECT_EQ(say(i % 2 ? 77 : 88, text, std::to_string(i)), "chime:queued");
  }
  auto lines = p->lines(GROUP);
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front().text.rfind("line 6 ", 0), 0u);
  EXPECT_EQ(lines.back().text.size(), std::string("line 25 ").size() + 500) << "stored texts stay whole";
  EXPECT_EQ(p->_flush_group_burst(GROUP, p->generation(GROUP)), "chime:silent");
  OrderedJson recent = state(0)["recent"];
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent[0]["text"].get<std::string>().rfind("line 16 ", 0), 0u);
  EXPECT_EQ(recent[0]["text"].get<std::string>().size(), 400u);
  EXPECT_EQ(recent[0]["speaker"], "member-1") << "88 wrote line 16, the first line the decision saw";
  EXPECT_EQ(recent[1]["speaker"], "member-2");
  // Aliases stay with their senders in later bursts; the bot shows as agent.
  p->_remember_group_line(GROUP, 0, "bot reply", std::nullopt, true);
  EXPECT_EQ(say(88, "later", "30"), "chime:queued");
  EXPECT_EQ(p->_flush_group_burst(GROUP, p->generation(GROUP)), "chime:silent");
  recent = state(1)["recent"];
  EXPECT_EQ(recent[8], (OrderedJson{{"speaker", "agent"}, {"text", "bot reply"}}));
  EXPECT_EQ(recent[9], (OrderedJson{{"speaker", "member-1"}, {"text", "later"}}));
}

TEST_F(GroupIntake, MemberLabels) {
  auto data = OrderedJson::parse(folder.read(folder / "access.json"));
  data["users"]["55"] = {{"label", "  " + std::string(60, 'L') + "  "}, {"profiles", {{"default", {{"role", "member"}}}}}};
  data["users"]["56"] = {{"label", "   "}, {"profiles", {{"default", {{"role", "member"}}}}}};
  testing_support::write_file(folder / "access.json", data.dump());
  EXPECT_EQ(p->_member_label(42), "Ada");
  EXPECT_EQ(p->_member_label(77), "Bob");
  EXPECT_EQ(p->_member_label(88), "member") << "all digits";
  EXPECT_EQ(p->_member_label(99), "member") << "no user record";
  EXPECT_EQ(p->_member_label(56), "member") << "blank";
  EXPECT_EQ(p->_member_label(55), std::string(40, 'L'));
}

TEST_F(GroupIntake, AFailedFlushDropsOnlyThatBurst) {
  p->_chime_classify = [](const OrderedJson&, const group_chime::ClassifyOptions&) -> ChimeResult {
    throw std::runtime_error("registry exploded");
  };
  std::ostringstream err;
  auto* old = std::cerr.rdbuf(err.rdbuf());
  EXPECT_EQ(say(77, "hello", "1"), "chime:queued");
  settled();
  clock.advance(20);
  bool ended = wait_until([&] { return p->live_timers() == 0; }, seconds(5));
  std::cerr.rdbuf(old);
  ASSERT_TRUE(ended);
  EXPECT_NE(err.str().find("default group chime flush failed: registry exploded"), std::string::npos) << err.str();
  EXPECT_FALSE(p->group_timer_armed());
  EXPECT_EQ(say(77, "again", "2"), "chime:queued") << "the next line arms a new timer";
  EXPECT_TRUE(p->group_timer_armed());
}

TEST_F(GroupIntake, ShutdownCancelsEveryTimerAndArmsNoMore) {
  EXPECT_EQ(say(77, "one", "1"), "chime:queued");
  InboundMessage other = line(77, "two", "2", -1002);
  ASSERT_TRUE(access::add_group(-1002, {.members = {77}, .node = "home"}).ok);
  EXPECT_EQ(p->handle_message(other), "chime:queued");
  ASSERT_TRUE(wait_until([&] { return clock.waiting() == 2; }, seconds(5)));
  EXPECT_EQ(group_testing::chime_threads(), 2);
  p->shutdown_group_timers();
  EXPECT_EQ(p->live_timers(), 0);
  EXPECT_FALSE(p->group_timer_armed());
  EXPECT_TRUE(group_testing::no_chime_threads());
  EXPECT_EQ(say(77, "three", "3"), "chime:queued");
  EXPECT_FALSE(p->group_timer_armed());
  EXPECT_EQ(p->live_timers(), 0) << "no timer is armed after shutdown";
  clock.advance(100);
  EXPECT_EQ(decisions(), 0u);
}

TEST_F(GroupIntake, ManyLinesLeaveNoThreadsBehind) {
  for (int i = 0; i < 30; ++i) EXPECT_EQ(say(77, "line " + std::to_string(i), std::to_string(i)), "chime:queued");
  settled();
  EXPECT_LE(p->live_timers(), 1);
  // The destructor joins the last waiting timer (checked in TearDown).
}

}  // namespace
}  // namespace vardeko::processor
