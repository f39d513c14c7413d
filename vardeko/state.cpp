#include "vardeko/state.hpp"

#include <cerrno>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "vardeko/config_paths.hpp"
#include "vardeko/config_prompts.hpp"

namespace vardeko::state {
namespace fs = std::filesystem;

void _atomic_write(const fs::path& path, std::string_view text) {
  if (!platform::utf8::is_valid(text)) {
    throw platform::files::FileError("cannot write " + path.string() + ": text is not valid UTF-8", EILSEQ);
  }
  config::ensure_state_dir();
  fs::path temp = path;
  temp += ".tmp";
  platform::files::atomic_write(path, text, {.temp_path = temp});
}

namespace {

std::mutex& catalog_store_mutex() {
  static std::mutex m;
  return m;
}

CatalogStore& installed_catalog_store() {
  static CatalogStore store;
  return store;
}

CatalogStore current_catalog_store() {
  std::lock_guard lock(catalog_store_mutex());
  return installed_catalog_store();
}

std::string chosen_profile(std::optional<std::string_view> profile) {
  if (!profile || profile->empty()) return std::string(config::DEFAULT_PROFILE);
  return std::string(*profile);
}

// The name file: none when it is missing, unreadable, not UTF-8 or blank.
std::optional<std::string> saved_name_file() {
  std::string data;
  try {
    data = platform::files::read_file(config::state_paths().ASSISTANT_NAME_FILE);
  } catch (const platform::files::FileError&) {
    return std::nullopt;
  }
  if (!platform::utf8::is_valid(data) || config::_is_blank_name(data)) return std::nullopt;
  return config::sanitize_assistant_name(data);
}

}  // namespace

CatalogStore install_catalog_store(const CatalogStore& store) {
  std::lock_guard lock(catalog_store_mutex());
  return std::exchange(installed_catalog_store(), store);
}

bool catalog_store_active(std::optional<std::string_view> profile) {
  CatalogStore store = current_catalog_store();
  if (store.active == nullptr) return false;
  return store.active(chosen_profile(profile)) != StoreActivity::inactive;
}

std::optional<std::string> read_assistant_name(std::optional<std::string_view> profile) {
  CatalogStore store = current_catalog_store();
  std::optional<nlohmann::json> stored;
  if (store.value != nullptr) stored = store.value(chosen_profile(profile), "name");
  if (!stored) return saved_name_file();
  if (!stored->is_string()) return std::nullopt;
  const auto& text = stored->get_ref<const std::string&>();
  if (config::_is_blank_name(text)) return std::nullopt;
  return config::sanitize_assistant_name(text);
}

}  // namespace vardeko::state
