#include "vardeko/state/threads.hpp"

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "vardeko/errors.hpp"
#include "vardeko/state/json.hpp"

namespace vardeko::state {
namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

fs::path _active_file(const Principal* principal) { return _principal_file(principal, "active.json"); }

std::string read_active(const Principal* principal) {
  auto value = _load_json(_active_file(principal));
  if (!value || !value->is_object()) return {};
  auto it = value->find("active");
  if (it == value->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

void write_active(std::string_view node, const Principal* principal) {
  ordered_json doc = ordered_json::object();
  doc["active"] = std::string(node);
  _atomic_write(_active_file(principal), _dump_compact(doc));
}

void clear_active(const Principal* principal) {
  fs::path path = _active_file(principal);
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw OSError("cannot remove " + path.string() + ": " + ec.message(), ec.value());
  }
}

fs::path _thread_file(const Principal* principal) { return _principal_file(principal, "thread.json"); }

ThreadMap _load_threads(const Principal* principal) {
  ThreadMap out;
  auto value = _load_json(_thread_file(principal));
  if (!value || !value->is_object()) return out;
  auto it = value->find("threads");
  if (it == value->end() || !it->is_object()) return out;
  for (const auto& [node, thread] : it->items()) {
    if (thread.is_string() && !thread.get_ref<const std::string&>().empty()) {
      out.emplace_back(node, thread.get<std::string>());
    }
  }
  return out;
}

std::optional<std::string> read_thread(std::string_view node, const Principal* principal) {
  for (auto& [n, t] : _load_threads(principal)) {
    if (n == node) return t;
  }
  return std::nullopt;
}

std::string current_thread(std::string_view node, const Principal* principal) {
  return read_thread(node, principal).value_or(std::string(DEFAULT_THREAD));
}

void write_thread(std::string_view node, std::string_view thread, const Principal* principal) {
  fs::path path = _thread_file(principal);
  // A damaged file is kept aside and replaced, so thread changes work again.
  ThreadMap threads = _keep_damaged(path) ? ThreadMap{} : _load_threads(principal);
  bool found = false;
  for (auto& [n, t] : threads) {
    if (n == node) {
      t = std::string(thread);
      found = true;
    }
  }
  if (!found) threads.emplace_back(std::string(node), std::string(thread));
  ordered_json map = ordered_json::object();
  for (auto& [n, t] : threads) map[n] = t;
  ordered_json doc = ordered_json::object();
  doc["threads"] = std::move(map);
  _atomic_write(path, _dump_compact(doc));
}

std::optional<std::string> _lane_thread(std::string_view node, const Principal* principal,
                                        std::optional<std::string_view> thread) {
  if (principal == nullptr) return thread ? std::optional<std::string>(std::string(*thread)) : std::nullopt;
  if (principal->root_files) return std::nullopt;
  if (thread && !thread->empty()) return std::string(*thread);
  return current_thread(node, principal);
}

}  // namespace vardeko::state
