#pragma once
// The end of a turn's event stream: which events close a turn and report
// success, which codex items show effectful work, how a failed codex turn is
// classified, and the codex terminal lines still unread when reading stopped.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "vardeko/agent/constants.hpp"
#include "vardeko/agent/stream_events.hpp"
#include "vardeko/agent/stream_outcome.hpp"

namespace vardeko::agent {

// The marker the output reader puts on a turn's line queue after the last
// line; never a line of text.
struct StreamEnd {
  bool operator==(const StreamEnd&) const = default;
};
inline constexpr StreamEnd STREAM_END{};

// One item of a turn's output line queue: a line, or the end marker.
using LineItem = std::variant<std::string, StreamEnd>;

// The first-in, first-out queue of one turn's output lines, shared by the
// reader thread that fills it and the thread that reads it.
class LineQueue {
 public:
  void put(LineItem item);
  // The next item, or none at once when the queue is empty.
  std::optional<LineItem> get_nowait();
  // The next item, waiting at most `timeout_s` seconds; none when nothing
  // arrived in that time.
  std::optional<LineItem> get(double timeout_s);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<LineItem> items_;
};

bool _is_final_event(const Event& event);
bool _is_successful_terminal(const Event& event);
// An "item.started"/"item.completed" event of a command, tool call or file change.
bool _effectful_item(const Event& event);
// The failure message of a failed-turn event ("" when none).
std::string _turn_failed_message(const Event& event);
bool _is_capacity_event(const Event& event);
// "uncertain", "model_capacity", "generic_failure", or none (nullptr: no event).
std::optional<std::string> _codex_turn_kind(const Event* event);
// "started", "not_started" or "unknown".
std::string _codex_work(const Outcome& outcome);
// A copy without `vardeko_harness` and the `vardeko_orv_` stamps, in the same order.
Event _without_child_orv_stamps(const Event& event);
// A copy without any key of the bridge's own ("vardeko_..."), in the same
// order: what a child wrote under such a key must never pass for the
// bridge's verdict (a reply, a success, a conflict, a stamp).
Event _without_bridge_keys(const Event& event);
// The result event after taking in the codex terminal lines left on `lines`
// (which it empties without waiting). A late line adopted as the result
// keeps none of the bridge's own keys. The event passed in is never changed.
std::shared_ptr<const Event> _merge_late_codex_terminals(std::shared_ptr<const Event> result_event,
                                                         LineQueue& lines);

}  // namespace vardeko::agent
