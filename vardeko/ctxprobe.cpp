#include "vardeko/ctxprobe.hpp"

#include <climits>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/regex.hpp"
#include "platform/unicode.hpp"
#include "vardeko/config/models.hpp"

namespace vardeko::ctxprobe {

std::optional<long long> claude_occupancy(const nlohmann::ordered_json& usage) {
  if (!usage.is_object()) return std::nullopt;
  std::optional<long long> total;
  for (const char* key : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens", "output_tokens"}) {
    auto it = usage.find(key);
    if (it == usage.end() || !it->is_number_integer()) continue;
    long long value = 0;
    if (it->is_number_unsigned()) {
      auto raw = it->get<unsigned long long>();
      value = raw > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(raw);
    } else {
      value = it->get<long long>();
    }
    long long sum = 0;
    // A sum past 64 bits can only be nonsense; hold it at the limit.
    if (__builtin_add_overflow(total.value_or(0), value, &sum)) sum = value > 0 ? LLONG_MAX : LLONG_MIN;
    total = sum;
  }
  return total;
}

long long claude_window_for_model(std::optional<std::string_view> model) {
  if (!model || model->empty()) return CLAUDE_DEFAULT_WINDOW;
  std::string resolved = platform::unicode::lower(config::claude_model_id(*model));
  if (resolved.find(platform::unicode::lower(LONG_CONTEXT_MARKER)) != std::string::npos) return CLAUDE_LONG_WINDOW;
  if (resolved.find("haiku") != std::string::npos) return CLAUDE_DEFAULT_WINDOW;
  if (resolved.find("fable") != std::string::npos) return CLAUDE_LONG_WINDOW;
  static const platform::regex::Regex opus5("(?:^|[^0-9])opus-5(?:[^0-9]|$)");
  static const platform::regex::Regex sonnet5("(?:^|[^0-9])sonnet-5(?:[^0-9]|$)");
  if (opus5.search(resolved) || sonnet5.search(resolved)) return CLAUDE_LONG_WINDOW;
  return CLAUDE_DEFAULT_WINDOW;
}

bool occupancy_fits_window(std::optional<long long> used, std::optional<long long> window) {
  return used && window && *used >= 0 && *window > 0 && *used <= *window;
}

}  // namespace vardeko::ctxprobe
