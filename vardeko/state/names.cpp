#include "vardeko/state/names.hpp"

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/config/prompts.hpp"
#include "vardeko/state/store.hpp"

namespace vardeko::state {

namespace {

std::optional<std::string_view> chosen_profile(std::optional<std::string_view> profile, const Principal* principal) {
  if (profile && !profile->empty()) return profile;
  if (principal != nullptr) return std::string_view(principal->profile);
  return std::nullopt;
}

// The name file: none when it is missing, unreadable, not UTF-8 or blank.
std::optional<std::string> saved_name_file() {
  auto data = platform::files::read_text_or_none(config::state_paths().ASSISTANT_NAME_FILE);
  if (!data || config::_is_blank_name(*data)) return std::nullopt;
  return config::sanitize_assistant_name(*data);
}

}  // namespace

std::optional<std::string> read_assistant_name(std::optional<std::string_view> profile, const Principal* principal) {
  auto stored = _catalog_value(nullptr, "name", chosen_profile(profile, principal));
  if (!stored) return saved_name_file();
  if (!stored->is_string()) return std::nullopt;
  const auto& text = stored->get_ref<const std::string&>();
  if (config::_is_blank_name(text)) return std::nullopt;
  return config::sanitize_assistant_name(text);
}

void write_assistant_name(std::string_view name, std::optional<std::string_view> profile,
                          const Principal* principal) {
  // A pinned name would be overridden at the next start anyway: refuse before
  // anything is stored, even a name equal to the pin.
  bot_settings::refuse_pinned_assistant_name();
  std::string cleaned = config::sanitize_assistant_name(name);
  if (_write_catalog("name", cleaned, chosen_profile(profile, principal))) return;
  _refuse_unverified_legacy_write();
  _atomic_write(config::state_paths().ASSISTANT_NAME_FILE, cleaned);
}

}  // namespace vardeko::state
