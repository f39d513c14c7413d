#include "vardeko/processor/rollback.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "vardeko/bot_settings/catalog.hpp"
#include "vardeko/bot_settings/operations.hpp"
#include "vardeko/bot_settings/resolve.hpp"
#include "vardeko/bot_settings/store.hpp"
#include "vardeko/bot_settings/values.hpp"
#include "vardeko/config/harness_catalogue.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/format/cards.hpp"
#include "vardeko/state/store.hpp"
#include "vardeko/state/turns_model.hpp"

namespace vardeko::processor {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// The personal keys a harness, model or provider change writes for a harness.
std::vector<std::string> dial_keys(std::string_view harness) {
  std::string h(harness);
  return {"harness", h + ".model", h + ".effort", h + ".provider"};
}

bool empty_object(const ordered_json& record, const char* name) {
  auto member = record.find(name);
  return member == record.end() || (member->is_object() && member->empty()) || (member->is_array() && member->empty());
}

// A record that holds no setting, grant or receipt of anyone.
bool holds_nothing(const ordered_json& record) {
  for (const char* layer : {"defaults", "required", "bot", "users", "receipts"}) {
    if (!empty_object(record, layer)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> _optional_text(const fs::path& path) {
  auto bytes = platform::files::read_file_if_exists(path);
  if (!bytes) return std::nullopt;
  if (!platform::utf8::is_valid(*bytes)) throw DecodeError("'utf-8' codec can't decode " + path.string());
  return bytes;
}

void _restore_text(const fs::path& path, const std::optional<std::string>& text) {
  if (!text) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return;
  }
  state::_atomic_write(path, *text);
}

std::optional<std::string> _required_dial_refusal(const state::Principal* principal, std::string_view harness,
                                                  std::optional<std::string_view> model,
                                                  std::optional<std::string_view> effort) {
  if (principal == nullptr || !state::_store_serves(principal)) return std::nullopt;
  if (!bot_settings::active(principal->profile)) return std::nullopt;
  std::vector<std::string> lines;
  const std::pair<std::string, std::optional<std::string_view>> asked[] = {{std::string(harness) + ".model", model},
                                                                           {std::string(harness) + ".effort", effort}};
  for (const auto& [key, value] : asked) {
    if (!value || value->empty()) continue;
    auto resolved = bot_settings::effective(principal->profile, principal->actor_id(), key);
    if (!resolved || resolved->second != "required") continue;
    ordered_json normalized;
    try {
      normalized = bot_settings::_normalize(key, ordered_json(std::string(*value)), "personal");
    } catch (const bot_settings::SettingsError&) {
      continue;  // not a valid value: the write itself will say so
    }
    if (resolved->first == normalized) continue;
    lines.push_back("The owner requires `" + bot_settings::_display(resolved->first) + "`.");
  }
  if (lines.empty()) return std::nullopt;
  std::string text = lines[0];
  for (std::size_t i = 1; i < lines.size(); ++i) text += "\n" + lines[i];
  return text;
}

std::string _harness_kept_reply(const state::Principal* principal, std::string_view reason) {
  std::string shown = config::harness_display_id(state::current_harness(principal));
  return format::command_card("Harness", {.rows = std::vector<format::Row>{{"Harness", "`" + shown + "`"}},
                                          .footer = std::string(reason) + "\nNothing was changed."});
}

HarnessDialRollback::HarnessDialRollback(const state::Principal* principal, std::string_view harness) {
  for (const fs::path& path : {state::_harness_file(principal), state::_model_file(harness, principal),
                               state::_effort_file(harness, principal), state::_pinned_model_file(harness, principal),
                               state::_pinned_effort_file(harness, principal)}) {
    _paths.emplace_back(path, _optional_text(path));
  }
  if (principal == nullptr || !state::_store_serves(principal)) return;
  RecordedSettings recorded{.profile = principal->profile, .user_id = principal->actor_id()};
  // Read under the store's lock, from the file itself: a turn's settings
  // snapshot may be older than what the switch's writes will start from.
  bot_settings::StoreLock lock;
  std::optional<ordered_json> record;
  try {
    record = bot_settings::_load_store(recorded.profile);
  } catch (const bot_settings::SettingsError&) {
    recorded.unreadable = true;
  }
  if (record) {
    recorded.file_existed = true;
    const ordered_json* own = nullptr;
    auto users = record->find("users");
    if (users != record->end() && users->is_object()) {
      auto entry = users->find(recorded.user_id);
      if (entry != users->end() && entry->is_object()) own = &*entry;
    }
    recorded.user_existed = own != nullptr;
    for (const auto& key : dial_keys(harness)) {
      Json value;
      if (own != nullptr) {
        auto found = own->find(key);
        if (found != own->end()) value = std::make_shared<const ordered_json>(*found);
      }
      recorded.values.emplace_back(key, std::move(value));
    }
  } else {
    for (const auto& key : dial_keys(harness)) recorded.values.emplace_back(key, nullptr);
  }
  _settings = std::move(recorded);
}

void HarnessDialRollback::restore_settings() const {
  const RecordedSettings& recorded = *_settings;
  if (recorded.unreadable) return;
  bot_settings::StoreLock lock;
  auto record = bot_settings::_load_store(recorded.profile);
  if (!record) {
    // Nothing of this switch is left in a settings file.
    bot_settings::_drop_snapshot(recorded.profile);
    return;
  }
  bool changed = false;
  auto users = record->find("users");
  if (users != record->end() && users->is_object()) {
    auto own = users->find(recorded.user_id);
    if (own != users->end() && own->is_object()) {
      for (const auto& [key, value] : recorded.values) {
        auto current = own->find(key);
        if (value) {
          if (current == own->end() || *current != *value) {
            (*own)[key] = *value;
            changed = true;
          }
        } else if (current != own->end()) {
          own->erase(current);
          changed = true;
        }
      }
      if (own->empty() && !recorded.user_existed) {
        users->erase(own);
        changed = true;
      }
    } else if (own == users->end()) {
      // The user's layer is gone: put back what they had, if anything.
      ordered_json restored = ordered_json::object();
      for (const auto& [key, value] : recorded.values) {
        if (value) restored[key] = *value;
      }
      if (!restored.empty()) {
        (*users)[recorded.user_id] = std::move(restored);
        changed = true;
      }
    }
  }
  if (!recorded.file_existed && holds_nothing(*record)) {
    // The failed switch made this file and nobody has put anything else in it.
    std::error_code ignored;
    fs::remove(bot_settings::_path(recorded.profile), ignored);
  } else if (changed) {
    bot_settings::_save(recorded.profile, *record);
  }
  bot_settings::_drop_snapshot(recorded.profile);
}

void HarnessDialRollback::restore() const {
  if (_settings) restore_settings();
  for (const auto& [path, text] : _paths) _restore_text(path, text);
}

}  // namespace vardeko::processor
