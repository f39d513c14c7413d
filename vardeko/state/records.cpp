#include "vardeko/state/records.hpp"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/agent/records.hpp"
#include "vardeko/state/json.hpp"
#include "vardeko/state/store.hpp"
#include "vardeko/state/threads.hpp"

namespace vardeko::state {
namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kInterruptionName = "interruption.json";
constexpr std::string_view kUsageName = "usage.json";
constexpr std::string_view kInterruptionsMember = "interruptions";
constexpr std::string_view kUsageMember = "usage";
constexpr std::size_t kMaxNoticeId = 64;

constexpr std::string_view kUsageWriteBusy = "[vardeko] session-map lock busy; skipped usage write";
constexpr std::string_view kUsageClearBusy = "[vardeko] session-map lock busy; skipped usage clear";
constexpr std::string_view kUsageWriteSkipped = "[vardeko] skipped usage write: ";
constexpr std::string_view kUsageClearSkipped = "[vardeko] skipped usage clear: ";

std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

std::string lane_harness(std::optional<std::string_view> harness, const Principal* principal) {
  if (harness && !harness->empty()) return std::string(*harness);
  return current_harness(principal);
}

std::optional<std::string> lane_thread(std::string_view node, const LaneScope& scope) {
  return _lane_thread(node, scope.principal, as_view(scope.thread));
}

// The key a lane's records are stored under, the same as its session id's.
std::string lane_key(std::string_view node, std::optional<std::string_view> harness, const LaneScope& scope) {
  std::string h = lane_harness(harness, scope.principal);
  auto thread = lane_thread(node, scope);
  return _session_key(node, h, as_view(thread));
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, const ordered_json* value) {
  if (value == nullptr || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  return std::find(words.begin(), words.end(), text) != words.end();
}

const ordered_json* member(const ordered_json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}


// 1 to 64 characters, each a letter or a digit of any script.
bool valid_notice_id(const ordered_json* value) {
  if (value == nullptr || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty() || !platform::utf8::is_valid(text)) return false;
  std::u32string chars = platform::utf8::decode(text);
  return chars.size() <= kMaxNoticeId && std::all_of(chars.begin(), chars.end(), platform::unicode::is_alnum);
}


// The map under `member_name` of a state file's object, keeping only members
// whose values are objects; anything else reads as an empty map.
ordered_json object_members(const std::optional<ordered_json>& document, std::string_view member_name) {
  ordered_json out = ordered_json::object();
  if (!document || !document->is_object()) return out;
  const ordered_json* map = member(*document, member_name);
  if (map == nullptr || !map->is_object()) return out;
  for (const auto& [key, value] : map->items()) {
    if (value.is_object()) out[key] = value;
  }
  return out;
}

void write_map(const fs::path& path, std::string_view member_name, const ordered_json& map) {
  ordered_json document = ordered_json::object();
  document[std::string(member_name)] = map;
  _atomic_write(path, _dump_compact(document));
}


// Runs a usage change; a busy transaction or an operating-system error is
// logged and swallowed, since a missed usage figure only costs one meter
// reading.
template <typename Change>
void guarded_usage_change(std::string_view busy_line, std::string_view skipped_prefix, Change&& change) {
  try {
    change();
  } catch (const TimeoutError&) {
    std::cerr << busy_line << std::endl;
  } catch (const OSError& error) {
    std::cerr << skipped_prefix << os_error_kind(error.error_number()) << std::endl;
  }
}

}  // namespace

// --- Interrupted-turn records ----------------------------------------------------

fs::path _interruption_file(const Principal* principal) { return _principal_file(principal, kInterruptionName); }

ordered_json _load_interruptions(const Principal* principal) {
  fs::path path = _interruption_file(principal);
  std::string data;
  try {
    data = platform::files::read_file(path);
  } catch (const platform::files::FileError&) {
    return ordered_json::object();
  }
  if (auto bad = platform::utf8::first_invalid(data)) {
    throw DecodeError("cannot decode " + path.string() + " as UTF-8: invalid byte at position " +
                      std::to_string(*bad));
  }
  auto value = ordered_json::parse(data, nullptr, false);
  if (value.is_discarded()) return ordered_json::object();
  return object_members(value, kInterruptionsMember);
}

std::optional<InterruptionRecord> _clean_interruption(const ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  const ordered_json* outcome = member(value, "outcome");
  const ordered_json* work = member(value, "work");
  const ordered_json* notice_id = member(value, "notice_id");
  if (!one_of(INTERRUPTION_OUTCOMES, outcome) || !one_of(INTERRUPTION_WORK, work)) return std::nullopt;
  if (!valid_notice_id(notice_id)) return std::nullopt;
  return InterruptionRecord{.notice_id = notice_id->get<std::string>(),
                            .outcome = outcome->get<std::string>(),
                            .work = work->get<std::string>()};
}

std::optional<InterruptionRecord> read_interruption(std::string_view node, std::optional<std::string_view> harness,
                                                    const LaneScope& scope) {
  std::string key = lane_key(node, harness, scope);
  ordered_json map = _load_interruptions(scope.principal);
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return _clean_interruption(*it);
}

void write_interruption(std::string_view node, const ordered_json& record, std::optional<std::string_view> harness,
                        const LaneScope& scope) {
  if (!record.is_object()) return;
  const ordered_json* outcome = member(record, "outcome");
  const ordered_json* work = member(record, "work");
  if (!one_of(INTERRUPTION_OUTCOMES, outcome) || !one_of(INTERRUPTION_WORK, work)) return;
  const ordered_json* notice_id = member(record, "notice_id");

  ordered_json stored = ordered_json::object();
  stored["notice_id"] = valid_notice_id(notice_id) ? notice_id->get<std::string>() : platform::crypto::uuid4_hex();
  stored["outcome"] = *outcome;
  stored["work"] = *work;

  SessionTransaction transaction(scope.principal);
  std::string key = lane_key(node, harness, scope);
  fs::path path = _interruption_file(scope.principal);
  // A damaged file is kept aside and the new record written alone, so one
  // bad file does not stop every later record of the principal.
  ordered_json map = _keep_damaged(path) ? ordered_json::object() : _load_interruptions(scope.principal);
  map[key] = std::move(stored);
  write_map(path, kInterruptionsMember, map);
}

void clear_interruption(std::string_view node, std::optional<std::string_view> harness, const LaneScope& scope) {
  SessionTransaction transaction(scope.principal);
  std::string key = lane_key(node, harness, scope);
  ordered_json map = _load_interruptions(scope.principal);
  if (!map.contains(key)) return;
  map.erase(key);
  write_map(_interruption_file(scope.principal), kInterruptionsMember, map);
}

void apply_codex_interruption(std::string_view node, const agent::AgentResult& result, std::string_view harness,
                              const LaneScope& scope) {
  if (harness != "codex" || !result.prompt_sent) return;
  if (result.ok) {
    clear_interruption(node, harness, scope);
    return;
  }
  if (!result.interruption) return;
  ordered_json record = ordered_json::object();
  record["outcome"] = result.interruption->outcome;
  record["work"] = result.interruption->work;
  write_interruption(node, record, harness, scope);
}

// --- Usage records ---------------------------------------------------------------

fs::path _usage_file(const Principal* principal) { return _principal_file(principal, kUsageName); }

ordered_json _load_usage(const Principal* principal) {
  return object_members(_load_json(_usage_file(principal)), kUsageMember);
}

std::optional<ordered_json> read_usage(std::string_view node, std::optional<std::string_view> harness,
                                       const LaneScope& scope) {
  std::string key = lane_key(node, harness, scope);
  ordered_json map = _load_usage(scope.principal);
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return *it;
}

void write_usage(std::string_view node, const ordered_json& payload, std::optional<std::string_view> harness,
                 const LaneScope& scope) {
  guarded_usage_change(kUsageWriteBusy, kUsageWriteSkipped, [&] {
    SessionTransaction transaction(scope.principal);
    fs::path path = _usage_file(scope.principal);
    _require_replaceable(path);
    ordered_json map = _load_usage(scope.principal);
    auto thread = lane_thread(node, scope);
    std::string h = lane_harness(harness, scope.principal);
    map[_session_key(node, h, as_view(thread))] = payload;
    write_map(path, kUsageMember, map);
  });
}

void clear_usage(std::string_view node, std::optional<std::string_view> harness, const LaneScope& scope) {
  guarded_usage_change(kUsageClearBusy, kUsageClearSkipped, [&] {
    SessionTransaction transaction(scope.principal);
    ordered_json map = _load_usage(scope.principal);
    std::string key = lane_key(node, harness, scope);
    if (!map.contains(key)) return;
    map.erase(key);
    write_map(_usage_file(scope.principal), kUsageMember, map);
  });
}

}  // namespace vardeko::state
