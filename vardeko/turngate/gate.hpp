#pragma once
// The turn gate: one per bridge process, shared by every bot runner. At most
// `cap` agent turns run at once and, with the folder lock on, at most one per
// folder key. Every turn that asks becomes a holder, "waiting" while blocked
// and "running" once admitted, until it gives its slot back. Each change is
// published in turngate.json for other processes.
//
// Lock order: callers may hold their own locks (the processor's turn lock)
// when they call in; the gate's lock is innermost. While holding it the gate
// calls nothing but the snapshot file write; cancel callbacks run after it
// has been released.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vardeko/turngate/records.hpp"

namespace vardeko::turngate {

// Of a turn's description acquire reads only "profile", "node", "thread",
// "harness" and "session".
using Meta = std::map<std::string, std::string>;
using CancelCallback = std::function<void()>;

struct TurnGateOptions {
  bool folder_lock = false;
  // Wall-clock seconds since the Unix epoch for `started`; none: the system's.
  std::function<double()> wall_clock{};
  // Runs with the gate's lock held each time a blocked acquire is about to
  // wait; an error it raises ends that wait the way an interrupt of the
  // waiting thread would.
  std::function<void()> before_wait{};
};

class TurnGate;

// The scoped hold of one slot: acquires on construction (an error, such as
// TurnCancelled, leaves nothing held) and, however the scope ends, unbinds
// the holder's cancel callback and releases it on the gate it came from.
class Hold {
 public:
  Hold(std::shared_ptr<TurnGate> gate, std::string cwd, const Meta& meta = {});
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  const std::string& hid() const { return hid_; }
  TurnGate& gate() const { return *gate_; }

 private:
  std::shared_ptr<TurnGate> gate_;
  std::string cwd_;
  std::string hid_;
};

class TurnGate : public std::enable_shared_from_this<TurnGate> {
 public:
  // `cap` below 1 is raised to 1. Writes nothing.
  explicit TurnGate(long long cap, TurnGateOptions options = {});
  TurnGate(const TurnGate&) = delete;
  TurnGate& operator=(const TurnGate&) = delete;

  const long long cap;
  const bool folder_lock;

  // --- Queries ---
  Snapshot snapshot() const;
  // "cwd" (folder lock on and a turn runs under `cwd`), "cap" (the cap is
  // reached) or none.
  std::optional<std::string> would_wait(std::string_view cwd) const;
  // Running and waiting holders whose folder key is exactly `cwd`; (0, 0)
  // for an empty key.
  std::pair<long long, long long> counts_for(std::string_view cwd) const;
  std::pair<long long, long long> _counts_for_unlocked(std::string_view cwd) const;
  // The chat text telling that a turn is queued, for a `would_wait` reason.
  std::string wait_notice(std::string_view reason, std::string_view cwd) const;

  // --- Admission ---
  // Registers a waiting holder, blocks until the turn may run, and returns
  // its id. Throws TurnCancelled when the holder is killed or pruned while it
  // waits. Use hold() rather than pairing acquire and release.
  std::string acquire(std::string_view cwd, const Meta& meta = {});
  void note_session(std::string_view hid, std::string_view session_id);
  // Gives one slot back: the holder `hid`, else the first running holder of
  // `cwd`; the running count drops on every call.
  void release(std::string_view cwd, std::string_view hid = {});
  void bind_cancel(const std::string& hid, CancelCallback callback);
  void unbind_cancel(const std::string& hid);
  Hold hold(std::string cwd, const Meta& meta = {});

  // --- Lookup and cancellation ---
  // The one holder that `token` names (exactly, or as a unique prefix of its
  // id or session id, or as the short form of its session id), with "" as
  // reason; none with "ambiguous" or "missing" otherwise. An empty `cwd`
  // looks at every folder.
  std::pair<std::optional<Holder>, std::string> find(std::string_view token, std::string_view cwd) const;
  // Marks the holder cancelled and wakes the waiters; for a running holder
  // calls its bound callback after the lock is released. Returns the record
  // as it was, or none when no holder has that id.
  std::optional<Holder> kill(const std::string& hid);
  // Marks every waiting holder of `cwd` (every folder when empty) cancelled.
  std::vector<Holder> prune(std::string_view cwd);

 private:
  friend class GateTestAccess;
  Holder* _find_unlocked(std::string_view hid);
  bool _blocked_unlocked(const std::string& hid, const std::string& cwd) const;
  void _persist_unlocked() const;
  void _remove_holder_unlocked(std::string_view hid);

  TurnGateOptions options_;
  mutable std::mutex _cv_lock;
  std::condition_variable _cv;
  long long _running = 0;
  long long _queued = 0;
  std::set<std::string, std::less<>> _cwds;
  std::vector<Holder> _holders;  // in arrival order
  std::set<std::string, std::less<>> _cancelled;
  std::map<std::string, CancelCallback, std::less<>> _cancel_cbs;
};

// The process-wide gate, made on first use with MAX_TURNS and FOLDER_LOCK.
std::shared_ptr<TurnGate> gate();
// Replaces the process-wide gate (none: the configured cap and folder lock)
// and writes the empty snapshot file. Turns holding the previous gate keep it.
std::shared_ptr<TurnGate> reset(std::optional<long long> cap = std::nullopt,
                                std::optional<bool> folder_lock = std::nullopt);

// The folder key of a working folder: absolute, symbolic links resolved as far
// as the path exists; none for an empty path or an error.
std::optional<std::string> cwd_key(std::optional<std::string_view> working_dir);

// "1 session", "0 sessions", "2 sessions".
std::string _plural(long long n, std::string_view noun);

// The short form of a session id: "—" when blank, whole up to ten
// characters, else its first eight.
std::string _short_id(std::optional<std::string_view> value);

}  // namespace vardeko::turngate
