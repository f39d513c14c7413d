#include "vardeko/decision_notice.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/utf8.hpp"

namespace vardeko::decision_notice {

namespace {

constexpr std::size_t LABEL_MAX = 80;

double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool flag(const nlohmann::ordered_json& meta, const char* key) {
  auto it = meta.find(key);
  return it != meta.end() && it->is_boolean() && it->get<bool>();
}

std::string text(const nlohmann::ordered_json& meta, const char* key) {
  auto it = meta.find(key);
  return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

NoticeGate::NoticeGate() : NoticeGate(Options{}) {}

NoticeGate::NoticeGate(Options options)
    : _interval_s(options.interval_s), _clock(options.clock ? std::move(options.clock) : monotonic) {}

bool NoticeGate::allow_fallback(std::optional<std::string_view> connection_id) {
  const double now = _clock();
  const std::string key = connection_id && !connection_id->empty() ? std::string(*connection_id) : "default";
  auto it = _fallback_at.find(key);
  if (it != _fallback_at.end() && now - it->second < _interval_s) return false;
  _fallback_at[key] = now;
  return true;
}

std::string safe_label(std::string_view value) {
  std::u32string points = platform::utf8::decode(value);
  std::string out;
  std::size_t count = 0;
  for (char32_t c : points) {
    if (count == LABEL_MAX) {
      out += "\u2026";
      break;
    }
    if (c < 0x20 || c == 0x7F || c == '`') c = U' ';
    platform::utf8::append(out, c);
    ++count;
  }
  return out;
}

std::optional<std::string> line_for(NoticeGate& gate, const nlohmann::ordered_json* meta,
                                    const LineOptions& options) {
  if (!meta || !meta->is_object() || meta->empty() || !flag(*meta, "via_registry")) return std::nullopt;
  if (options.stream_mode == "summary") return std::nullopt;
  const bool effort_failed = flag(*meta, "effort_failed");
  const bool model_failed = flag(*meta, "model_failed");
  if (!effort_failed && !model_failed) {
    if (flag(*meta, "recovered")) return safe_label(text(*meta, "model_label")) + " is ready again.";
    return std::nullopt;
  }
  if (!gate.allow_fallback(text(*meta, "connection_id"))) return std::nullopt;
  if (effort_failed) return "Effort selector: unavailable; used pinned " + safe_label(text(*meta, "effort_used")) + ".";
  return "Model selector: unavailable; used pinned " + safe_label(text(*meta, "model_used")) + ".";
}

}  // namespace vardeko::decision_notice
