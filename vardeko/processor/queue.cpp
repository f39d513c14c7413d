// The processor's turn queue and its worker: one job at a time, in the order
// the jobs were put, on the thread "vardeko-harness", so the threads that
// receive messages never wait for an agent.
#include "vardeko/processor/queue.hpp"


#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <typeinfo>

#include "platform/threads.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::processor {
namespace {

std::string type_name(const std::exception& error) { return vardeko::error_class_name(error); }

}  // namespace

std::shared_ptr<MessageProcessor::HarnessQueue> MessageProcessor::_new_harness_queue() {
  return std::make_shared<HarnessQueue>();
}

MessageProcessor::~MessageProcessor() {
  // No quiet-period timer may outlive the processor it flushes into.
  shutdown_group_timers();
  if (!_harness_worker || !_harness_worker->joinable()) return;
  if (_on_harness_worker()) {
    // The last reference went away inside a job: the worker cannot wait for itself.
    _harness_worker->detach();
    return;
  }
  // Waiting jobs are dropped with their counts undone; a running job is
  // finished first, then the worker takes the stop marker.
  _retire_harness_queue(0.0);
  _harness_worker->join();
}

bool MessageProcessor::_on_harness_worker() const {
  return _harness_worker_alive.load() && _harness_worker_id.load() == std::this_thread::get_id();
}

long long MessageProcessor::harness_unfinished() const { return _harness_queue->count(); }

void MessageProcessor::_ensure_harness_worker() {
  // Checked and started under one lock: the runner's thread, the photo event
  // thread and the group timers all submit, and two workers for one
  // processor would run its turns side by side.
  std::lock_guard guard(_harness_worker_lock);
  if (_harness_worker_alive.load()) return;
  if (_harness_worker && _harness_worker->joinable()) {
    if (_harness_worker->get_id() == std::this_thread::get_id()) {
      _harness_worker->detach();
    } else {
      _harness_worker->join();  // it has ended or is returning
    }
  }
  _harness_worker_alive.store(true);
  _harness_worker.emplace([this] { _harness_loop(); });
  _harness_worker_id.store(_harness_worker->get_id());
}

std::string MessageProcessor::_submit_harness(std::function<std::string()> job) {
  if (_async_harness.load() && !_on_harness_worker()) {
    _ensure_harness_worker();
    _harness_queue->put(std::move(job));
    return "dispatched:harness";
  }
  return job();
}

void MessageProcessor::_harness_loop() {
  platform::threads::set_current_thread_name("vardeko-harness");
  _harness_worker_id.store(std::this_thread::get_id());
  struct Ended {
    MessageProcessor* self;
    ~Ended() {
      self->_harness_worker_id.store(std::thread::id{});
      self->_harness_worker_alive.store(false);
    }
  } ended{this};
  HarnessQueue& queue = *_harness_queue;
  while (true) {
    auto job = queue.get();
    if (!job) {
      queue.task_done();
      return;
    }
    bool end = false;
    try {
      std::string label = (*job)();
      _log_event(_profile + " harness job: " + label);
    } catch (const Interrupted&) {
      end = true;  // an interrupt is no failure of the job: the worker ends
    } catch (const std::exception& error) {
      try {
        _log_event(_profile + " harness job failed: " + type_name(error) + ": " + error.what());
      } catch (...) {
        end = true;  // the failure could not even be written: give up the thread
      }
    } catch (...) {
      end = true;  // not an error of the job's work (an exit request): the worker ends
    }
    queue.task_done();
    if (end) return;
  }
}

std::vector<std::pair<AuthContext, std::string>> MessageProcessor::_retire_harness_queue(double wait_seconds) {
  std::vector<std::pair<AuthContext, std::string>> offered;
  long long dropped = 0;
  for (auto& job : _harness_queue->take_waiting()) {
    if (!job) continue;  // an earlier stop marker: nothing to undo
    ++dropped;
    auto* droppable = job->target<DroppableJob>();
    if (!droppable) continue;
    if (droppable->on_drop) {
      try {
        droppable->on_drop();
      } catch (const std::exception& error) {
        _log_event(_profile + " harness job failed: " + type_name(error) + ": " + error.what());
      }
    }
    if (droppable->ctx) offered.emplace_back(*droppable->ctx, droppable->text);
  }
  if (dropped > 0) {
    _log_event(_profile + " harness job dropped at retirement: " + std::to_string(dropped) + " waiting job(s)");
  }
  if (!_harness_worker_alive.load()) return offered;
  _harness_queue->put(std::nullopt);
  if (_on_harness_worker()) return offered;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
  while (_harness_worker_alive.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return offered;
}

}  // namespace vardeko::processor
