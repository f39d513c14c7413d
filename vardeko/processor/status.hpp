#pragma once
// The /status card and the lines and warnings that go with it: the context
// line, the product model lane's line, the refusal of an orv program too old
// for the machine contract, and the joining of optional warnings. None keeps
// state or writes anything; errors of the services they read reach the caller.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vardeko::processor {

// The card's inputs; every value is inserted as given.
struct StatusReport {
  std::string version{};
  std::string harness_label{};
  std::string model{};
  std::string effort{};
  std::optional<std::string> provider{};
  std::string stream{};
  std::string ack{};
  std::string node_label{};
  std::string thread{};
  // None when the context window cannot be read.
  std::optional<long long> context_percent{};
  std::string turn{};
  std::optional<std::string> lane{};
  // "locked", "unlocked", or none without a passcode lock.
  std::optional<std::string> lock{};
  std::optional<std::string> profile{};
  std::optional<long long> idle_timeout{};
  std::optional<long long> max_timeout{};
  // Shown instead of the two timeouts when given (an empty text counts).
  std::optional<std::string> timeout_policy{};
  std::optional<std::string> persona{};
};

std::string format_status_report(const StatusReport& report);

// "📊 Context **N% full** <bar> · <note>", or "📊 Context: not readable yet".
std::string _context_line(std::optional<long long> percent);

// The lane line (`mode` — source) and, when the lane has no key on this Mac,
// the warning that says so.
std::pair<std::string, std::optional<std::string>> vardeko_lane_line();

// The refusal of an orv program whose run command lacks "--json" or
// "--stdin"; none when there is nothing to refuse (no program found, or its
// help text could not be read). Asked afresh at every call.
std::optional<std::string> _vardeko_binary_refusal();
// The same finding worded as a warning for informational cards.
std::optional<std::string> _vardeko_binary_warning();

// The non-empty warnings in order, joined by a blank line; none when none is left.
std::optional<std::string> _join_warnings(const std::vector<std::optional<std::string>>& warnings);

}  // namespace vardeko::processor
