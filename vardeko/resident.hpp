#pragma once
// Resident agent processes: a claude child kept alive between the turns of
// one chat lane, fed one JSON user line per turn, its output read by two
// reader threads into a line queue. One process-wide pool holds at most one
// process per lane.
//
// The end-of-stream marker of agent children's line queues lives here too:
// the readers of one-shot and resident children put this one marker on a
// child's queue after its last line; readers recognise it by its kind, never
// by content, so a queue filled by either path ends on the same marker.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env.hpp"
#include "vardeko/agent/stream_terminal.hpp"
#include "vardeko/procs.hpp"

namespace vardeko::resident {

using StreamEndMarker = agent::StreamEnd;
inline constexpr const StreamEndMarker& STREAM_END = agent::STREAM_END;

// The grace between the termination signal and the kill whenever a resident
// process is stopped.
inline constexpr double _EVICT_GRACE_S = 2.0;

// One resident process. The pool, the turn that uses it and its two readers
// share it.
class ResidentSession {
 public:
  ResidentSession(std::string key, std::shared_ptr<procs::Process> proc, std::string fingerprint);

  const std::string key;
  const std::shared_ptr<procs::Process> proc;
  const std::string fingerprint;
  // Every standard-output line in order, then STREAM_END.
  const std::shared_ptr<agent::LineQueue> lines = std::make_shared<agent::LineQueue>();

  // Everything the process wrote to standard error since it started.
  void append_stderr(std::string line);
  std::vector<std::string> stderr_chunks() const;

  double last_used() const;
  void set_last_used(double seconds);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> stderr_chunks_;
  double last_used_;
};

class ResidentPool {
 public:
  // The lane's live session; a session whose process has ended is dropped.
  std::shared_ptr<ResidentSession> get(const std::string& key);
  // Files the session under its key; a different session held there before
  // is stopped.
  void put(std::shared_ptr<ResidentSession> session);
  // Forgets the lane's session and stops its process; safe from any thread.
  void kill(const std::string& key);
  // Stops every session unused for longer than `idle_seconds`; the count.
  long long evict_idle(double idle_seconds, std::optional<double> now = std::nullopt);
  // Restarts the lane's idle clock.
  void mark_used(const std::string& key);

 private:
  std::mutex lock_;
  std::vector<std::pair<std::string, std::shared_ptr<ResidentSession>>> sessions_;
};

// The one pool of the process.
ResidentPool& pool();

// The lane key: profile, user, node, thread and harness joined with ":" for
// Telegram; for another channel that channel first and each non-empty part
// encoded. Throws NamespaceError for a channel that is not a namespace.
std::string lane_key(std::string_view profile, std::string_view user_id, std::string_view node,
                     std::optional<std::string_view> thread, std::string_view harness,
                     std::string_view channel = "telegram");

// One JSON user-message line for the process, ending in "\n".
std::string encode_user_line(std::string_view prompt);

// The launch fingerprint: command line, folder, and the turn-access and
// desktop-home variables among the extras.
std::string fingerprint(const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
                        const std::optional<platform::env::Environment>& extra_env = std::nullopt);

// Whether a turn may use a resident process.
bool eligible(std::string_view harness, std::optional<std::string_view> seat_ref,
              std::optional<std::string_view> slash);

// Starts the lane's process with its readers ("vardeko-resident-out",
// "vardeko-resident-err") and files it in the pool. Start errors reach the
// caller.
std::shared_ptr<ResidentSession> spawn(const std::string& key, const std::vector<std::string>& argv,
                                       const std::optional<std::string>& cwd, std::string_view harness = "",
                                       const std::optional<platform::env::Environment>& extra_env = std::nullopt);

// Stops a resident process and its group; never fails.
void _kill_proc(procs::Process& proc);

}  // namespace vardeko::resident
