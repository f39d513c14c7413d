#include "vardeko/poll_conflict.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <system_error>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/json_writer.hpp"
#include "platform/unicode.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/state/core.hpp"

namespace vardeko::poll_conflict {

namespace {

std::mutex& lock() {
  static std::mutex m;
  return m;
}

std::map<std::string, int>& streaks() {
  static std::map<std::string, int> s;
  return s;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string _slug(std::optional<std::string_view> profile) {
  std::string_view text = profile.value_or("");
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text.empty() ? std::string(config::DEFAULT_PROFILE) : std::string(text);
}

bool has_content(const std::string& text) {
  for (char c : text)
    if (!is_space(c)) return true;
  return false;
}

}  // namespace

bool is_getupdates_conflict(std::string_view error_text) {
  return platform::unicode::lower(error_text).find(GETUPDATES_CONFLICT_MARK) != std::string::npos;
}

bool is_getupdates_conflict(const std::exception* error) { return error && is_getupdates_conflict(error->what()); }

std::set<std::string> _load() {
  std::set<std::string> held;
  try {
    auto text = platform::files::read_file_if_exists(config::state_paths().GETUPDATES_CONFLICT_FILE);
    if (!text) return held;
    auto data = nlohmann::json::parse(*text);
    if (!data.is_object()) return held;
    auto profiles = data.find("profiles");
    if (profiles != data.end() && profiles->is_array()) {
      for (const auto& item : *profiles)
        if (item.is_string() && has_content(item.get<std::string>())) held.insert(item.get<std::string>());
      return held;
    }
    auto conflict = data.find("conflict");
    if (conflict != data.end() && conflict->is_boolean() && conflict->get<bool>())
      held.insert(std::string(config::DEFAULT_PROFILE));
  } catch (const std::exception&) {
    held.clear();  // unreadable, not UTF-8 or not JSON: nothing recorded
  }
  return held;
}

void _save(const std::set<std::string>& profiles) {
  nlohmann::ordered_json doc{{"profiles", nlohmann::ordered_json::array()}};
  for (const auto& slug : profiles) doc["profiles"].push_back(slug);
  const auto& path = config::state_paths().GETUPDATES_CONFLICT_FILE;
  state::_atomic_write(path, platform::json::dumps(doc, {.ensure_ascii = true, .sort_keys = true}));
  ::chmod(path.c_str(), 0600);  // a refused mode change is not worth failing the poll
}

bool record(std::optional<std::string_view> profile) {
  const std::string slug = _slug(profile);
  std::lock_guard<std::mutex> held_lock(lock());
  int count = ++streaks()[slug];
  if (count < _STREAK_NEEDED) return false;
  auto held = _load();
  if (held.contains(slug)) return false;
  held.insert(slug);
  _save(held);
  return true;
}

void reset_streak(std::optional<std::string_view> profile) {
  const std::string slug = _slug(profile);
  std::lock_guard<std::mutex> held_lock(lock());
  streaks()[slug] = 0;
}

void clear(std::optional<std::string_view> profile) {
  const std::string slug = _slug(profile);
  std::lock_guard<std::mutex> held_lock(lock());
  streaks()[slug] = 0;
  auto held = _load();
  if (!held.erase(slug)) return;
  _save(held);
}

void clear_all() {
  std::lock_guard<std::mutex> held_lock(lock());
  streaks().clear();
  std::error_code ignored;
  const auto& path = config::state_paths().GETUPDATES_CONFLICT_FILE;
  if (std::filesystem::is_regular_file(path, ignored)) std::filesystem::remove(path, ignored);
}

bool any_conflict() { return !_load().empty(); }

std::string status_line() { return std::string(any_conflict() ? _YES : _NO); }

void reset_all_streaks() {
  std::lock_guard<std::mutex> held_lock(lock());
  streaks().clear();
}

}  // namespace vardeko::poll_conflict
