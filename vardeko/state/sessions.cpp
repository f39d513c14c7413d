#include "vardeko/state/sessions.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include <nlohmann/json.hpp>

#include "vardeko/config/transport.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/state/json.hpp"
#include "vardeko/state/records.hpp"
#include "vardeko/state/store.hpp"
#include "vardeko/state/threads.hpp"

namespace vardeko::state {
namespace fs = std::filesystem;

namespace {

// The harness older single-harness files stored their sessions for.
constexpr std::string_view kLegacyHarness = "claude";

SessionMap::iterator find_key(SessionMap& map, std::string_view key) {
  return std::find_if(map.begin(), map.end(), [key](const auto& entry) { return entry.first == key; });
}

// A repeated key keeps its first place and takes the later value.
void put(SessionMap& map, std::string key, std::string value) {
  auto it = find_key(map, key);
  if (it != map.end()) {
    it->second = std::move(value);
  } else {
    map.emplace_back(std::move(key), std::move(value));
  }
}

// The key of the lane an operation is about: an empty harness falls back to
// the principal's current one, the thread to the lane thread of the node.
std::string operation_key(std::string_view node, std::optional<std::string_view> harness, const LaneScope& scope) {
  std::string chosen = harness && !harness->empty() ? std::string(*harness) : current_harness(scope.principal);
  std::optional<std::string_view> asked;
  if (scope.thread) asked = *scope.thread;
  auto thread = _lane_thread(node, scope.principal, asked);
  return _session_key(node, chosen, thread ? std::optional<std::string_view>(*thread) : std::nullopt);
}

std::string serialise(const SessionMap& map) {
  nlohmann::ordered_json sessions = nlohmann::ordered_json::object();
  for (const auto& [key, id] : map) sessions[key] = id;
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["sessions"] = std::move(sessions);
  return _dump_compact(document);
}

// Makes the rename of a file in `folder` durable.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    throw OSError("cannot open " + folder.string() + ": " + std::strerror(err), err);
  }
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw OSError("cannot sync " + folder.string() + ": " + std::strerror(err), err);
}


}  // namespace

std::string _session_key(std::string_view node, std::string_view harness, std::optional<std::string_view> thread) {
  std::string key;
  key.reserve(harness.size() + node.size() + 2 + (thread ? thread->size() : 0));
  key.append(harness).append(":").append(node);
  if (thread && !thread->empty()) key.append(":").append(*thread);
  return key;
}

fs::path _session_file(const Principal* principal) { return _principal_file(principal, "session.json"); }

SessionMap _load_sessions(const Principal* principal) {
  SessionMap map;
  auto value = _load_json(_session_file(principal));
  if (!value || !value->is_object()) return map;
  auto sessions = value->find("sessions");
  if (sessions != value->end() && sessions->is_object()) {
    for (const auto& [name, id] : sessions->items()) {
      if (!id.is_string()) continue;
      // A name without ":" is the older one-lane-per-node form.
      std::string key = name.find(':') != std::string::npos ? name : _session_key(name, kLegacyHarness);
      put(map, std::move(key), id.get<std::string>());
    }
    return map;
  }
  // The oldest form: one session for the whole bridge, on the standalone node.
  auto legacy = value->find("session_id");
  if (legacy != value->end() && legacy->is_string() && !legacy->get_ref<const std::string&>().empty()) {
    map.emplace_back(_session_key(config::STANDALONE_NODE_SLUG, kLegacyHarness), legacy->get<std::string>());
  }
  return map;
}

std::optional<std::string> read_session_id(std::string_view node, std::optional<std::string_view> harness,
                                           const LaneScope& scope) {
  std::string key = operation_key(node, harness, scope);
  SessionMap map = _load_sessions(scope.principal);
  auto it = find_key(map, key);
  if (it == map.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

void write_session_id(std::string_view node, std::optional<std::string_view> session_id,
                      std::optional<std::string_view> harness, const LaneScope& scope) {
  session_transaction transaction(scope.principal);
  fs::path path = _session_file(scope.principal);
  _require_replaceable(path);
  SessionMap map = _load_sessions(scope.principal);
  std::string key = operation_key(node, harness, scope);
  if (session_id && !session_id->empty()) {
    put(map, std::move(key), std::string(*session_id));
  } else if (auto it = find_key(map, key); it != map.end()) {
    map.erase(it);
  }
  _atomic_write(path, serialise(map));
}

bool compare_session_id(std::string_view node, std::optional<std::string_view> expected,
                        std::optional<std::string_view> replacement, std::optional<std::string_view> harness,
                        const LaneScope& scope) {
  session_transaction transaction(scope.principal);
  std::optional<std::string> current = read_session_id(node, harness, scope);
  bool same = current.has_value() == expected.has_value() && (!current || *current == *expected);
  if (!same) return false;
  write_session_id(node, replacement, harness, scope);
  sync_folder(_session_file(scope.principal).parent_path());
  return true;
}

std::optional<std::string> clear_session(std::string_view node, std::optional<std::string_view> harness,
                                         const LaneScope& scope) {
  session_transaction transaction(scope.principal);
  std::string key = operation_key(node, harness, scope);
  std::optional<std::string> previous;
  SessionMap map = _load_sessions(scope.principal);
  if (auto it = find_key(map, key); it != map.end()) previous = it->second;

  write_session_id(node, std::nullopt, harness, scope);
  clear_usage(node, harness, scope);
  try {
    clear_interruption(node, harness, scope);
  } catch (const OSError& e) {
    // A stale interrupted-turn record must not keep the lane from being
    // cleared; the next turn's record replaces it.
    std::cerr << "[vardeko] skipped interruption clear: " << os_error_kind(e.error_number()) << std::endl;
  }
  return previous;
}

}  // namespace vardeko::state
