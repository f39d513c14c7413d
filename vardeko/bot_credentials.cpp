#include "vardeko/bot_credentials.hpp"

#include <array>

namespace vardeko::bot_credentials {

bool _is_bot_token_variable(std::string_view name) {
  static constexpr std::array<std::string_view, 2> prefixes{"VARDEKO_BOT_TOKEN", "TELEGRAM_BOT_TOKEN"};
  for (std::string_view prefix : prefixes) {
    if (name.size() < prefix.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < prefix.size() && match; ++i) {
      char c = name[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      match = c == prefix[i];
    }
    if (match) return true;
  }
  return false;
}

platform::env::Environment sanitize_environment(const platform::env::Environment& env) {
  platform::env::Environment out;
  for (const auto& [name, value] : env) {
    if (!_is_bot_token_variable(name)) out.emplace_hint(out.end(), name, value);
  }
  return out;
}

platform::env::Environment sanitize_environment() { return sanitize_environment(platform::env::snapshot()); }

}  // namespace vardeko::bot_credentials
