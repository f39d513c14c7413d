#pragma once
// The session card: the chat card that lists the turns holding or waiting
// for the gate, for one folder or for all folders of one node, with the
// gate-wide counts. Pure formatting over one snapshot.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vardeko/turngate/records.hpp"

namespace vardeko::turngate {

inline constexpr std::string_view FOLDER_EMPTY_TEXT = "No harness turn is using this folder right now.";
inline constexpr std::string_view NODE_EMPTY_TEXT = "No harness turn is using this node right now.";
inline constexpr std::string_view FOLDER_FOOTER =
    "`/session kill <id>` stops one row. `/session prune` drops waiters on this folder. `/new` forgets this "
    "lane's transcript; it does not stop another bot.";
inline constexpr std::string_view NODE_FOOTER =
    "`/session kill <id>` stops one row. `/session prune` drops waiters on the folder you are in now, not this "
    "whole node. `/new` forgets this lane's transcript; it does not stop another bot.";

struct SessionCardOptions {
  // None: the live process-wide gate's snapshot.
  std::optional<Snapshot> snap{};
  // Wall-clock seconds the ages are counted to; none: now.
  std::optional<double> now{};
  // Either of these given (even empty) selects the node view.
  std::optional<std::vector<std::string>> folders{};
  std::optional<std::string> node_id{};
};

std::string format_session_card(std::optional<std::string_view> cwd, std::string_view node_label,
                                 const SessionCardOptions& options = {});

// The holders of a node: those whose node matches `node_id` caselessly, or
// whose folder is one of `folders` (by text or by folder key); each id once,
// in snapshot order.
std::vector<Holder> holders_for_node(const Snapshot& snap, std::string_view node_id,
                                     const std::vector<std::string>& folders = {});

// "~" in place of the home folder at the start of `path`; "—" when empty.
std::string _short_path(std::string_view path);

// "42s", "5m", "2h 3m".
std::string _age_label(double started, double now);

}  // namespace vardeko::turngate
