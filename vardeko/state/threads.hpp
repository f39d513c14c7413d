#pragma once
// Each principal's active node and, per node, the conversation thread it last
// switched to; and the thread under which a lane's state is keyed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vardeko/state/core.hpp"

namespace vardeko::state {

inline constexpr std::string_view DEFAULT_THREAD = "default";

std::filesystem::path _active_file(const Principal* principal = nullptr);
// The stored node id, or the empty text when none is stored.
std::string read_active(const Principal* principal = nullptr);
void write_active(std::string_view node, const Principal* principal = nullptr);
void clear_active(const Principal* principal = nullptr);

// Node id -> thread name, in file order; never holds an empty thread name.
using ThreadMap = std::vector<std::pair<std::string, std::string>>;

std::filesystem::path _thread_file(const Principal* principal = nullptr);
ThreadMap _load_threads(const Principal* principal = nullptr);
std::optional<std::string> read_thread(std::string_view node, const Principal* principal = nullptr);
// The stored thread of the node, else "default".
std::string current_thread(std::string_view node, const Principal* principal = nullptr);
// A thread.json whose bytes are not JSON is kept aside (`_keep_damaged`) and
// the new entry written alone; a symbolic link in its place is refused.
void write_thread(std::string_view node, std::string_view thread, const Principal* principal = nullptr);

// The thread a lane's state is stored under: `thread` as given without a
// principal, none for the root layout, else `thread` when non-empty or the
// node's current thread.
std::optional<std::string> _lane_thread(std::string_view node, const Principal* principal,
                                        std::optional<std::string_view> thread);

}  // namespace vardeko::state
