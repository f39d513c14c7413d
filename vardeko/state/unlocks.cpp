#include "vardeko/state/unlocks.hpp"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/json_writer.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/state/core.hpp"
#include "vardeko/state/json.hpp"

namespace vardeko::state {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kUnlocksName = "unlocks.json";
constexpr std::string_view kActorIdMessage = "Channel actor id must be a non-empty string";
constexpr std::string_view kNotAMapping = "unlock lane must be a mapping";

// Guards the read-modify-write of replace_unlocks_for_profile: the bot
// profiles of one channel share the file, each from its own thread.
std::mutex& unlocks_lock() {
  static std::mutex m;
  return m;
}

// A JSON value as text: strings as they are, numbers in decimal, anything
// else (which only a hand-edited file holds) in its JSON spelling.
std::string as_text(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) return platform::json::format_double(value.get<double>());
  return value.dump();
}

std::optional<double> text_as_double(std::string_view raw) {
  std::string text = config::_trim(raw);
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == '+') {
    rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '-') return std::nullopt;
  }
  if (rest.empty() || rest.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

// A number, or a text holding one; true and false are not numbers here.
std::optional<double> as_double(const ordered_json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return text_as_double(value.get_ref<const std::string&>());
  return std::nullopt;
}

// A Telegram user id: an integer, a number cut toward zero, or a text holding
// a whole number.
std::optional<long long> as_user_id(const ordered_json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<unsigned long long>();
    if (n > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(n);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (value.is_string()) return config::_parse_int(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<ordered_json> convert_record(const ordered_json& element, bool telegram) {
  static constexpr std::string_view kMembers[] = {"profile", "user_id", "node", "thread", "harness", "expires_at"};
  for (auto name : kMembers) {
    if (!element.contains(name)) return std::nullopt;
  }
  ordered_json record = ordered_json::object();
  record["profile"] = as_text(element["profile"]);
  if (telegram) {
    auto user = as_user_id(element["user_id"]);
    if (!user) return std::nullopt;
    record["user_id"] = *user;
  } else {
    try {
      record["user_id"] = _opaque_unlock_actor(element["user_id"]);
    } catch (const ValueError&) {
      return std::nullopt;
    }
  }
  record["node"] = as_text(element["node"]);
  record["thread"] = as_text(element["thread"]);
  record["harness"] = as_text(element["harness"]);
  auto expires = as_double(element["expires_at"]);
  if (!expires) return std::nullopt;
  record["expires_at"] = *expires;
  return record;
}

// Null, false, zero and empty values count as no profile.
bool falsy(const ordered_json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0;
  if (value.is_string() || value.is_array() || value.is_object()) return value.empty();
  return false;
}

std::string lane_profile(const ordered_json& lane) {
  auto it = lane.find("profile");
  if (it == lane.end() || falsy(*it)) return "";
  return as_text(*it);
}

double wall_clock_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

fs::path unlocks_file(std::string_view channel) {
  if (channel == "telegram") return config::state_paths().UNLOCKS_FILE;
  return channel_dir(channel) / std::string(kUnlocksName);
}

std::string _opaque_unlock_actor(const ordered_json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    throw ValueError(std::string(kActorIdMessage));
  }
  const auto& id = value.get_ref<const std::string&>();
  // Only the check counts: the record keeps the raw id, not its folder name.
  (void)encode_component(id);
  return id;
}

std::vector<ordered_json> load_unlocks(std::string_view channel) {
  std::vector<ordered_json> records;
  std::optional<ordered_json> data;
  try {
    data = _load_json(unlocks_file(channel));
  } catch (const std::exception&) {
    return records;  // a channel name that is not valid has no file to read
  }
  if (!data || !data->is_object()) return records;
  auto lanes = data->find("lanes");
  if (lanes == data->end() || !lanes->is_array()) return records;
  const bool telegram = channel == "telegram";
  for (const auto& element : *lanes) {
    if (!element.is_object()) continue;
    if (auto record = convert_record(element, telegram)) records.push_back(std::move(*record));
  }
  return records;
}

void save_unlocks(const std::vector<ordered_json>& lanes, std::string_view channel) {
  fs::path path = unlocks_file(channel);
  ordered_json document = ordered_json::object();
  document["lanes"] = ordered_json::array();
  for (const auto& lane : lanes) document["lanes"].push_back(lane);
  std::string text = _dump_indented(document);
  _atomic_write(path, text);
  // Best effort: the new content stays even when the mode cannot be changed.
  ::chmod(path.c_str(), 0600);
}

void _replace_unlocks_at(double now, std::string_view profile, const std::vector<ordered_json>& lanes,
                         std::string_view channel) {
  std::lock_guard guard(unlocks_lock());
  fs::path path = unlocks_file(channel);
  // A damaged file is kept aside and replaced by this profile's records, so
  // unlocks persist again instead of never.
  std::vector<ordered_json> kept;
  std::vector<ordered_json> stored = _keep_damaged(path) ? std::vector<ordered_json>{} : load_unlocks(channel);
  for (auto& record : stored) {
    if (record["profile"].get_ref<const std::string&>() == profile) continue;
    if (!(record["expires_at"].get<double>() > now)) continue;
    kept.push_back(std::move(record));
  }
  for (const auto& lane : lanes) {
    if (!lane.is_object()) throw ValueError(std::string(kNotAMapping));
    if (lane_profile(lane) != profile) continue;
    auto expires = lane.find("expires_at");
    if (expires == lane.end()) continue;
    auto when = as_double(*expires);
    if (!when || !(*when > now)) continue;
    kept.push_back(lane);
  }
  save_unlocks(kept, channel);
}

void replace_unlocks_for_profile(std::string_view profile, const std::vector<ordered_json>& lanes,
                                 std::string_view channel) {
  // The clock is read before the mutex is waited for.
  _replace_unlocks_at(wall_clock_now(), profile, lanes, channel);
}

}  // namespace vardeko::state
