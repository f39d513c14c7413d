#pragma once
// The turn job queue of one processor: a first-in, first-out list of jobs
// without a size bound, with a count of elements put and not yet marked
// done. An empty element is the worker's stop marker.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vardeko/processor/processor.hpp"

namespace vardeko::processor {

// A job that knows what to undo when it is dropped unrun (at retirement):
// the turn job of a message raises its lane's pending count when it is
// queued and must lower it again, and its message can be offered again.
struct DroppableJob {
  std::function<std::string()> run{};
  std::function<void()> on_drop{};
  std::optional<AuthContext> ctx{};
  std::string text{};
  std::string operator()() const { return run(); }
};

struct MessageProcessor::HarnessQueue {
  using Job = std::function<std::string()>;

  void put(std::optional<Job> job) {
    {
      std::lock_guard guard(mutex);
      items.push_back(std::move(job));
      ++unfinished;
    }
    changed.notify_one();
  }
  // Waits as long as it takes for the next element.
  std::optional<Job> get() {
    std::unique_lock guard(mutex);
    changed.wait(guard, [this] { return !items.empty(); });
    auto job = std::move(items.front());
    items.pop_front();
    return job;
  }
  void task_done() {
    std::lock_guard guard(mutex);
    if (unfinished > 0) --unfinished;
  }
  // Takes every waiting element without running it and marks each done.
  std::vector<std::optional<Job>> take_waiting() {
    std::lock_guard guard(mutex);
    std::vector<std::optional<Job>> taken(std::make_move_iterator(items.begin()),
                                          std::make_move_iterator(items.end()));
    items.clear();
    unfinished -= static_cast<long long>(taken.size());
    if (unfinished < 0) unfinished = 0;
    return taken;
  }
  long long count() const {
    std::lock_guard guard(mutex);
    return unfinished;
  }
  std::size_t waiting() const {
    std::lock_guard guard(mutex);
    return items.size();
  }

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::optional<Job>> items;
  long long unfinished = 0;
};

}  // namespace vardeko::processor
