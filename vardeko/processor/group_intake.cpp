// Group chat intake: which group lines are dropped, dispatched, answered at
// once or held back; the per-chat line memory; the quiet-period timers that
// hold unaddressed chatter back until the chat goes quiet; and the burst
// flush that asks the chime decision whether the bot should speak.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/threads.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/access/grants.hpp"
#include "vardeko/access/groups.hpp"
#include "vardeko/addons.hpp"
#include "vardeko/bot_settings/store.hpp"
#include "vardeko/decision_paths.hpp"
#include "vardeko/group_chime.hpp"
#include "vardeko/processor/processor.hpp"

namespace vardeko::processor {

using OrderedJson = nlohmann::ordered_json;

// One armed quiet period and the thread that waits it out. The thread is
// started after the timer is stored and is joined by whoever closes it; a
// closed timer never starts its thread.
struct MessageProcessor::GroupTimer {
  GroupTimer(long long chat, long long gen) : chat_id(chat), generation(gen) {}
  const long long chat_id;
  const long long generation;
  platform::Event cancelled;
  std::mutex start_lock;
  std::thread thread;
  bool closed = false;
  std::atomic<bool> finished{false};

  // Cancels the wait and joins the thread (a flush under way is finished first).
  void close() {
    cancelled.set();
    std::thread running;
    {
      std::lock_guard hold(start_lock);
      closed = true;
      running = std::move(thread);
    }
    if (!running.joinable()) return;
    if (running.get_id() == std::this_thread::get_id()) {
      running.detach();
    } else {
      running.join();
    }
  }
};

namespace {

std::string first_text(const InboundMessage& message) {
  if (message.text && !message.text->empty()) return *message.text;
  return message.caption.value_or("");
}

bool all_digits(std::string_view text) {
  std::u32string points = platform::utf8::decode(text);
  return !points.empty() && std::all_of(points.begin(), points.end(), platform::unicode::is_decimal_digit);
}

}  // namespace

std::string MessageProcessor::_handle_group_message(const InboundMessage& message, const AuthContext& ctx) {
  const std::string text = group_chime::trim(first_text(message));
  // In a group an attachment is never fetched; an addressed one goes on as its caption.
  if (message.attachment && !message.mentions_bot && !message.reply_to_bot) return "dropped:group-media";
  const std::string route = group_chime::route(text, message.mentions_bot, message.reply_to_bot);
  if (route == "ignore") return "dropped:group-command";
  if (route == "command") return _handle_command(text, message, ctx);
  if (route == "forced" && !group_chime::slash_name(text).empty()) {
    if (auto label = _try_skill_slash(text, ctx, "pass")) return *label;
  }
  const long long chat = *ctx.group_chat_id;
  _remember_group_line(chat, ctx.sender_id.value_or(0), text, message.message_id, false);
  {
    std::lock_guard hold(_group_lock);
    _group_last_role[chat] = "human";
    _group_waits[chat] = 0;
    _group_ctx.insert_or_assign(chat, ctx);
  }
  if (route == "forced") {
    _cancel_group_timer(chat);
    return _spawn_group(ctx, {.posture = "answer", .note = group_chime::posture_note("answer"), .forced = true});
  }
  _arm_group_timer(chat);
  return "chime:queued";
}

std::string MessageProcessor::_member_label(long long sender_id) {
  OrderedJson users = access::list_users({.profile = profile()});
  std::string key = std::to_string(sender_id);
  if (!users.is_object() || !users.contains(key)) return "member";
  const OrderedJson& record = users[key];
  if (!record.is_object()) return "member";
  auto label = record.find("label");
  if (label == record.end() || !label->is_string()) return "member";
  std::string trimmed = group_chime::trim(label->get_ref<const std::string&>());
  if (trimmed.empty() || all_digits(trimmed)) return "member";
  return platform::utf8::prefix(trimmed, 40);
}

// --- quiet-period timers ------------------------------------------------------------

void MessageProcessor::_arm_group_timer(long long chat_id) {
  const double quiet = _chime_quiet_s;
  long long generation = 0;
  std::shared_ptr<GroupTimer> previous;
  {
    std::lock_guard hold(_group_lock);
    if (_group_timers_closed) return;
    generation = ++_group_generation[chat_id];
    if (auto it = _group_timers.find(chat_id); it != _group_timers.end()) {
      previous = std::move(it->second);
      _group_timers.erase(it);
    }
  }
  if (previous) previous->cancelled.set();

  auto timer = std::make_shared<GroupTimer>(chat_id, generation);
  std::vector<std::shared_ptr<GroupTimer>> ended;
  {
    std::lock_guard hold(_group_lock);
    if (_group_timers_closed || _group_generation[chat_id] != generation) return;
    _group_timers[chat_id] = timer;
    // Threads whose run is over are joined here, so they never pile up.
    auto split = std::stable_partition(_group_timer_threads.begin(), _group_timer_threads.end(),
                                       [](const auto& known) { return !known->finished.load(); });
    ended.assign(std::make_move_iterator(split), std::make_move_iterator(_group_timer_threads.end()));
    _group_timer_threads.erase(split, _group_timer_threads.end());
    _group_timer_threads.push_back(timer);
  }
  for (const auto& done : ended) done->close();

  std::lock_guard start(timer->start_lock);
  if (timer->closed) return;
  timer->thread = std::thread([this, timer, quiet] {
    platform::threads::set_current_thread_name("vardeko-chime");
    if (!_group_clock->wait(timer->cancelled, quiet)) {
      try {
        (void)_flush_group_burst(timer->chat_id, timer->generation);
      } catch (const std::exception& error) {
        // A failed flush drops only this burst; the chat's next line arms anew.
        _log(profile() + " group chime flush failed: " + error.what());
      } catch (...) {
        _log(profile() + " group chime flush failed");
      }
    }
    {
      // A timer whose run is over is no longer armed: the runner's idle test
      // must not see it as work. A timer the flush armed again stays.
      std::lock_guard hold(_group_lock);
      if (auto it = _group_timers.find(timer->chat_id); it != _group_timers.end() && it->second == timer) {
        _group_timers.erase(it);
      }
    }
    timer->finished.store(true);
  });
}

void MessageProcessor::_cancel_group_timer(long long chat_id) {
  std::shared_ptr<GroupTimer> taken;
  {
    std::lock_guard hold(_group_lock);
    ++_group_generation[chat_id];
    if (auto it = _group_timers.find(chat_id); it != _group_timers.end()) {
      taken = std::move(it->second);
      _group_timers.erase(it);
    }
  }
  if (taken) taken->cancelled.set();
}

void MessageProcessor::shutdown_group_timers() {
  std::vector<std::shared_ptr<GroupTimer>> started;
  {
    std::lock_guard hold(_group_lock);
    _group_timers_closed = true;
    for (auto& [chat, timer] : _group_timers) ++_group_generation[chat];
    _group_timers.clear();
    started = std::move(_group_timer_threads);
    _group_timer_threads.clear();
  }
  for (const auto& timer : started) timer->close();
}

bool MessageProcessor::group_timer_armed() {
  std::lock_guard hold(_group_lock);
  return !_group_timers.empty();
}

std::size_t MessageProcessor::group_timer_threads() {
  std::lock_guard hold(_group_lock);
  return static_cast<std::size_t>(std::count_if(_group_timer_threads.begin(), _group_timer_threads.end(),
                                                [](const auto& timer) { return !timer->finished.load(); }));
}

// --- the burst flush ----------------------------------------------------------------

std::string MessageProcessor::_flush_group_burst(long long chat_id, long long generation) {
  GroupBurst burst;
  burst.chat_id = chat_id;
  {
    std::lock_guard hold(_group_lock);
    auto current = _group_generation.find(chat_id);
    if ((current == _group_generation.end() ? 0 : current->second) != generation) return "chime:stale";
    auto stored = _group_ctx.find(chat_id);
    if (stored == _group_ctx.end()) return "chime:stale";
    burst.ctx = stored->second;
    if (auto lines = _group_lines.find(chat_id); lines != _group_lines.end()) {
      for (const auto& line : lines->second) {
        burst.lines.push_back({.sender_id = line.sender_id, .text = line.text, .is_agent = line.is_agent});
      }
    }
    (void)_group_aliases[chat_id];
    burst.waits = _group_waits[chat_id];
    burst.agent_last = _group_last_role[chat_id] == "agent";
    if (auto spoke = _group_spoke_at.find(chat_id); spoke != _group_spoke_at.end()) burst.spoke_at = spoke->second;
    burst.now = _group_clock->monotonic();
    auto& speaks = _group_speaks[chat_id];
    std::erase_if(speaks, [&](double at) { return !(burst.now - at < group_chime::HOUR_S); });
    burst.speaks = speaks;
  }
  std::optional<OrderedJson> grant = access::group_grant(chat_id, {.profile = burst.ctx.profile});
  burst.mode = "off";
  if (grant && grant->is_object()) {
    auto chime = grant->find("chime");
    if (chime != grant->end() && chime->is_string() && !chime->get_ref<const std::string&>().empty()) {
      burst.mode = chime->get<std::string>();
    }
  }
  if (burst.mode == "off") return "chime:mention-only";
  bot_settings::TurnSnapshot snapshot;
  return _flush_group_burst_body(burst);
}

std::string MessageProcessor::_flush_group_burst_body(const GroupBurst& burst) {
  OrderedJson recent;
  {
    // Aliases grow only under the lock, so overlapping flushes never hand
    // two senders one alias.
    std::lock_guard hold(_group_lock);
    recent = group_chime::alias_recent(burst.lines, _group_aliases[burst.chat_id]);
  }
  long long since = 86400;
  if (burst.spoke_at) since = std::max(0LL, static_cast<long long>(std::floor(burst.now - *burst.spoke_at)));
  const std::string node = burst.ctx.group_node.value_or("");
  const std::string agent_name = addons::display_name_for_bot(burst.ctx.profile, {.channel = _port->name()});
  OrderedJson state = group_chime::qim_state(recent, since, agent_name, node);
  OrderedJson partition = decision_paths::partition(burst.ctx, node);
  group_chime::ChimeResult result =
      _chime_classify(state, {.registry = decision_paths::registry_file(), .node = node, .partition = &partition});
  if (result.fail && *result.fail == "no-key") return "chime:mention-only";
  group_chime::Decision decision = group_chime::decide(result, burst.mode, burst.waits,
                                                       static_cast<long long>(burst.speaks.size()), burst.agent_last);
  if (decision.action == "wait") {
    {
      std::lock_guard hold(_group_lock);
      _group_waits[burst.chat_id] = burst.waits + 1;
    }
    _arm_group_timer(burst.chat_id);
    return "chime:wait";
  }
  if (decision.action != "spawn") return "chime:" + decision.reason;
  std::string posture = decision.posture && !decision.posture->empty() ? *decision.posture : "answer";
  return _spawn_group(burst.ctx, {.posture = posture, .note = decision.note, .forced = false});
}

}  // namespace vardeko::processor

namespace vardeko::processor {

bool MessageProcessor::_group_timers_armed() { return group_timer_armed(); }

}  // namespace vardeko::processor
