#include "vardeko/turngate/file.hpp"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/json_writer.hpp"
#include "platform/utf8.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/state/core.hpp"

namespace vardeko::turngate {
namespace {

using nlohmann::json;

// Missing, null, false, 0, "", [] and {}.
bool is_empty(const json* value) {
  if (value == nullptr || value->is_null()) return true;
  if (value->is_boolean()) return !value->get<bool>();
  if (value->is_number_integer()) return value->get<long long>() == 0;
  if (value->is_number_unsigned()) return value->get<unsigned long long>() == 0;
  if (value->is_number_float()) return value->get<double>() == 0.0;
  if (value->is_string()) return value->get_ref<const std::string&>().empty();
  if (value->is_array() || value->is_object()) return value->empty();
  return false;
}

const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

long long clamp_double(double value) {
  double truncated = std::trunc(value);
  if (std::isnan(truncated)) return 0;
  if (truncated >= 9.2e18) return std::numeric_limits<long long>::max();
  if (truncated <= -9.2e18) return std::numeric_limits<long long>::min();
  return static_cast<long long>(truncated);
}

// The integer a count's value stands for; none when it cannot be converted.
std::optional<long long> to_int(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) {
    auto u = value.get<unsigned long long>();
    return u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(u);
  }
  if (value.is_number_float()) return clamp_double(value.get<double>());
  if (value.is_string()) return config::_parse_int(value.get_ref<const std::string&>());
  return std::nullopt;
}

// A count: `fallback` for an empty value, none when not convertible.
std::optional<long long> count_of(const json& object, const char* key, long long fallback) {
  const json* value = member(object, key);
  if (is_empty(value)) return fallback;
  return to_int(*value);
}

std::string text_of(const json* value) {
  if (is_empty(value)) return "";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number_integer() || value->is_number_unsigned()) return value->dump();
  if (value->is_number_float()) return platform::json::format_double(value->get<double>());
  // Never written by the gate; the value's JSON text keeps it visible.
  return value->dump();
}

double started_of(const json* value) {
  if (is_empty(value)) return 0.0;
  if (value->is_boolean()) return 1.0;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    std::string text = config::_trim(value->get_ref<const std::string&>());
    if (text.empty()) return 0.0;
    char* end = nullptr;
    double number = std::strtod(text.c_str(), &end);
    if (end == text.c_str() + text.size()) return number;
  }
  return 0.0;
}

Snapshot empty_snapshot(long long cap) { return Snapshot{.running = 0, .queued = 0, .cap = cap, .holders = {}}; }

}  // namespace

std::string _snapshot_text(const Snapshot& snap) {
  nlohmann::ordered_json holders = nlohmann::ordered_json::array();
  for (const Holder& h : snap.holders) {
    holders.push_back({{"id", h.id},
                       {"cwd", h.cwd},
                       {"status", h.status},
                       {"started", h.started},
                       {"profile", h.profile},
                       {"node", h.node},
                       {"thread", h.thread},
                       {"harness", h.harness},
                       {"session", h.session}});
  }
  nlohmann::ordered_json doc{
      {"running", snap.running}, {"queued", snap.queued}, {"cap", snap.cap}, {"holders", std::move(holders)}};
  return platform::json::dumps(doc);
}

void _write_snapshot_file(const Snapshot& snap) {
  try {
    state::_atomic_write(config::state_paths().TURNGATE_FILE, _snapshot_text(snap));
  } catch (const std::exception&) {
    // The file is only a view for other processes; the gate in memory goes on.
  }
}

std::optional<Holder> _holder_from_dict(const json& raw) {
  if (!raw.is_object()) return std::nullopt;
  Holder h;
  h.id = text_of(member(raw, "id"));
  h.cwd = text_of(member(raw, "cwd"));
  h.status = text_of(member(raw, "status"));
  if (h.id.empty() || (h.status != RUNNING && h.status != WAITING)) return std::nullopt;
  h.started = started_of(member(raw, "started"));
  h.profile = text_of(member(raw, "profile"));
  h.node = text_of(member(raw, "node"));
  h.thread = text_of(member(raw, "thread"));
  h.harness = text_of(member(raw, "harness"));
  h.session = text_of(member(raw, "session"));
  return h;
}

Snapshot read_snapshot() {
  const long long fallback_cap = config::transport().MAX_TURNS;
  std::optional<std::string> text = platform::files::read_text_or_none(config::state_paths().TURNGATE_FILE);
  if (!text) return empty_snapshot(fallback_cap);
  json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return empty_snapshot(fallback_cap);
  auto running = count_of(doc, "running", 0);
  auto queued = count_of(doc, "queued", 0);
  auto cap = count_of(doc, "cap", fallback_cap);
  if (!running || !queued || !cap) return empty_snapshot(fallback_cap);
  Snapshot snap{.running = std::max(0LL, *running), .queued = std::max(0LL, *queued), .cap = std::max(1LL, *cap)};
  if (const json* holders = member(doc, "holders"); holders != nullptr && holders->is_array()) {
    for (const json& item : *holders) {
      if (auto h = _holder_from_dict(item)) snap.holders.push_back(std::move(*h));
    }
  }
  return snap;
}

}  // namespace vardeko::turngate
