#include "vardeko/convlog.hpp"

#include <algorithm>
#include <exception>
#include <iostream>

#include "platform/regex.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/config/prompts.hpp"
#include "vardeko/config/turns.hpp"

namespace vardeko::convlog {
namespace {

bool enabled() { return config::turn_features().ACK_CONTEXT_ENABLED; }

// Three or more hyphens before BEGIN or END would let a recorded text fake the
// block markers that frame untrusted text for the models.
const platform::regex::Regex& marker_re() {
  static const platform::regex::Regex re(R"(-{3,}\s*(BEGIN|END)\b)", platform::regex::CASELESS);
  return re;
}

std::string normalise(std::string_view text) {
  std::string out;
  std::string word;
  std::size_t pos = 0;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  while (pos < text.size()) {
    std::size_t at = pos;
    auto c = platform::utf8::next(text, pos);
    if (c && platform::unicode::is_space(*c)) {
      flush();
    } else {
      word.append(text.substr(at, pos - at));
    }
  }
  flush();
  return out;
}

std::string resolve_name(std::optional<std::string_view> assistant_name) {
  if (assistant_name && !assistant_name->empty()) return std::string(*assistant_name);
  return config::_read_assistant_name();
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

LaneKey _lane_key(const UserId& user_id, std::string_view node, std::string_view thread, std::string_view channel) {
  LaneKey key{.user_id = user_id, .node = std::string(node), .thread = std::string(thread)};
  if (channel != "telegram") key.channel = std::string(channel);
  return key;
}

long long ConvLog::epoch(const UserId& user_id, std::string_view node, std::string_view thread,
                         std::string_view channel) const {
  LaneKey key = _lane_key(user_id, node, thread, channel);
  std::lock_guard lock(_lock);
  auto it = _epochs.find(key);
  return it == _epochs.end() ? 0 : it->second;
}

void ConvLog::record(const UserId& user_id, std::string_view node, std::string_view thread, std::string_view role,
                     std::optional<std::string_view> text, std::optional<long long> epoch,
                     std::string_view channel) {
  if (!enabled()) return;
  try {
    std::string clean = normalise(text.value_or(""));
    clean = marker_re().replace(clean, [](const platform::regex::Match& m) {
      std::string out = "[";
      out += m.str(1);
      return out;
    });
    if (clean.empty()) return;
    Entry entry{std::string(role), platform::utf8::prefix(clean, config::CONVLOG_ENTRY_MAXLEN)};
    LaneKey key = _lane_key(user_id, node, thread, channel);
    std::lock_guard lock(_lock);
    if (epoch) {
      auto e = _epochs.find(key);
      if (*epoch != (e == _epochs.end() ? 0 : e->second)) return;
    }
    auto found = _index.find(key);
    if (found == _index.end()) {
      _lanes.emplace_back(key, Lane{});
      auto created = std::prev(_lanes.end());
      found = _index.emplace(key, created).first;
      while (_lanes.size() > _MAX_LANES && _lanes.begin() != created) {
        _index.erase(_lanes.front().first);
        _lanes.pop_front();
      }
    }
    Lane& lane = found->second->second;
    lane.push_back(std::move(entry));
    while (lane.size() > static_cast<std::size_t>(config::ACK_CONTEXT_RETAIN)) lane.pop_front();
  } catch (const std::exception& e) {
    _log(std::string("record failed: ") + e.what());
  }
}

std::vector<Entry> ConvLog::snapshot(const UserId& user_id, std::string_view node, std::string_view thread,
                                     std::string_view channel) const {
  LaneKey key = _lane_key(user_id, node, thread, channel);
  std::lock_guard lock(_lock);
  auto it = _index.find(key);
  if (it == _index.end()) return {};
  const Lane& lane = it->second->second;
  return std::vector<Entry>(lane.begin(), lane.end());
}

std::vector<Entry> ConvLog::_snapshot(const UserId& user_id, std::string_view node, std::string_view thread,
                                      std::string_view channel) const {
  return snapshot(user_id, node, thread, channel);
}

std::string ConvLog::compose(const UserId& user_id, std::string_view node, std::string_view thread,
                             std::optional<std::string_view> assistant_name, std::string_view channel) const {
  if (!enabled()) return "";
  try {
    auto lane = _snapshot(user_id, node, thread, channel);
    std::string name = resolve_name(assistant_name);
    return join_lines(_bounded_lines(lane, name, config::ACK_CONTEXT_MAX_ENTRIES, config::ACK_CONTEXT_MAXLEN,
                                     config::ACK_CONTEXT_ENTRY_MAXLEN));
  } catch (const std::exception& e) {
    _log(std::string("compose failed: ") + e.what());
    return "";
  }
}

std::pair<std::string, long long> ConvLog::compose_handoff(const UserId& user_id, std::string_view node,
                                                           std::string_view thread,
                                                           std::optional<std::string_view> assistant_name,
                                                           std::optional<long long> max_entries,
                                                           std::string_view channel) const {
  if (!enabled()) return {"", 0};
  try {
    auto lane = _snapshot(user_id, node, thread, channel);
    std::string name = resolve_name(assistant_name);
    long long limit = (max_entries && *max_entries != 0) ? *max_entries : config::HANDOFF_MAX_ENTRIES;
    auto lines = _bounded_lines(lane, name, limit, config::HANDOFF_MAXLEN, config::CONVLOG_ENTRY_MAXLEN);
    return {join_lines(lines), static_cast<long long>(lines.size())};
  } catch (const std::exception& e) {
    _log(std::string("compose_handoff failed: ") + e.what());
    return {"", 0};
  }
}

void ConvLog::clear(const UserId& user_id, std::string_view node, std::string_view thread,
                    std::string_view channel) {
  LaneKey key = _lane_key(user_id, node, thread, channel);
  std::lock_guard lock(_lock);
  if (auto it = _index.find(key); it != _index.end()) {
    _lanes.erase(it->second);
    _index.erase(it);
  }
  ++_epochs[key];
}

std::string _role_label(std::string_view role, std::optional<std::string_view> assistant_name) {
  if (role == ASSISTANT_ROLE || role == _LEGACY_ASSISTANT_ROLE) return resolve_name(assistant_name);
  if (role == "owner") return "Owner";
  return std::string(role);
}

std::vector<std::string> _bounded_lines(const std::vector<Entry>& lane, std::string_view label,
                                        long long max_entries, long long maxlen, long long entry_maxlen) {
  std::size_t take = std::min(lane.size(), static_cast<std::size_t>(std::max(1LL, max_entries)));
  std::vector<std::string> lines;
  long long total = 0;
  for (std::size_t i = 0; i < take; ++i) {
    const Entry& entry = lane[lane.size() - 1 - i];
    std::string line = _role_label(entry.role, label) + ": " +
                       platform::utf8::prefix(entry.text, static_cast<std::size_t>(std::max(0LL, entry_maxlen)));
    long long length = static_cast<long long>(platform::utf8::length(line));
    if (total + length + 1 > maxlen) break;
    total += length + 1;
    lines.push_back(std::move(line));
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

void _log(std::string_view message) {
  std::cerr << "[vardeko] convlog: " << message << "\n" << std::flush;
}

}  // namespace vardeko::convlog
