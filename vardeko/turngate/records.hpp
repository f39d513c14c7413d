#pragma once
// The records of the turn gate: one holder per waiting or running turn, a
// detached snapshot of the gate, and the error a cancelled waiter gets.
#include <stdexcept>
#include <string>
#include <vector>

namespace vardeko::turngate {

inline constexpr std::string_view WAITING = "waiting";
inline constexpr std::string_view RUNNING = "running";

// One turn that waits for or holds a slot. Fields in the order the snapshot
// file writes them.
struct Holder {
  std::string id{};      // 8 lower-case hexadecimal characters
  std::string cwd{};     // the folder key; empty when the turn has none
  std::string status{};  // "waiting" or "running"
  double started = 0.0;  // wall-clock seconds when acquire was called
  std::string profile{};
  std::string node{};
  std::string thread{};
  std::string harness{};
  std::string session{};

  bool operator==(const Holder&) const = default;
};

struct Snapshot {
  long long running = 0;
  long long queued = 0;
  long long cap = 1;
  std::vector<Holder> holders{};

  bool operator==(const Snapshot&) const = default;
};

// Raised by acquire to a turn whose waiting holder was killed or pruned; the
// message is the holder id.
class TurnCancelled : public std::runtime_error {
 public:
  explicit TurnCancelled(const std::string& hid) : std::runtime_error(hid), hid(hid) {}
  std::string hid;
};

}  // namespace vardeko::turngate
