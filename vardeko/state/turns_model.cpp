#include "vardeko/state/turns_model.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/cli_catalog.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/config/efforts.hpp"
#include "vardeko/config/models.hpp"
#include "vardeko/config/providers.hpp"
#include "vardeko/state/turns_bridge.hpp"

namespace vardeko::state {
namespace fs = std::filesystem;

namespace {

const std::string AUTO(config::MODEL_AUTO);

bool catalog_harness(const std::string& h) { return h == "grok" || h == "codex"; }

std::string json_text(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

fs::path pinned(const fs::path& choice) {
  fs::path file = choice;
  file += "-pinned";
  return file;
}

bool valid_model(const std::string& h, std::string_view model) { return config::is_valid_model_for_harness(h, model); }

using Menu = std::vector<std::string>;

bool on_menu(const Menu& menu, std::string_view level) {
  return std::find(menu.begin(), menu.end(), level) != menu.end();
}

// The effort menu of the model the person sees selected.
Menu effort_menu(const std::string& h, const Principal* principal) {
  return config::valid_efforts_for_harness(h, model_for_menu(h, principal));
}

// Whether the catalog names the model whose menu applies to `model` and
// lists no effort levels for it.
bool model_has_no_effort_menu(const std::string& h, const std::string& model) {
  if (!catalog_harness(h)) return false;
  if (!cli_catalog::effort_subject(h, model)) return false;
  return cli_catalog::efforts_for(h, model).empty();
}

// A saved model name that the catalog cannot resolve; none for the empty
// name, "auto" and any name it knows.
std::optional<std::string> unresolved_saved_model(const std::string& h, std::string_view saved) {
  if (!catalog_harness(h)) return std::nullopt;
  std::string name = config::_trim(saved);
  if (name.empty() || name == AUTO) return std::nullopt;
  if (cli_catalog::resolve_model_token(h, name)) return std::nullopt;
  return name;
}

// "medium" when the menu offers it or is empty, else its first level.
std::string medium_or_first(const Menu& menu) {
  if (menu.empty() || on_menu(menu, "medium")) return "medium";
  return menu.front();
}

std::string effort_key(const std::string& h) { return h + ".effort"; }

}  // namespace

// --- Model ----------------------------------------------------------------------------

fs::path _pinned_model_file(HarnessArg harness, const Principal* principal) {
  return pinned(_model_file(harness, principal));
}

std::string _default_model(HarnessArg harness) {
  std::string h = _normalize_harness(harness);
  if (h == "codex") return config::CODEX_MODEL();
  if (h == "opencode") return config::OPENCODE_MODEL();
  if (h == "orv") return config::ORV_MODEL();
  if (h == "grok") return config::GROK_MODEL();
  return config::AGENT_MODEL();
}

std::optional<std::string> read_model(HarnessArg harness, const Principal* principal) {
  std::string h = _normalize_harness(harness);
  if (auto stored = _store_read(principal, h + ".model")) {
    if (stored->is_null()) return std::nullopt;
    std::string model = json_text(*stored);
    if (model == AUTO || catalog_harness(h) || valid_model(h, model)) return model;
    return std::nullopt;
  }
  auto text = _setting_text(_model_file(h, principal));
  if (!text) return std::nullopt;
  // The catalog harnesses' tools judge their own models at launch.
  if (*text == AUTO || catalog_harness(h) || valid_model(h, *text)) return text;
  return std::nullopt;
}

void write_model(std::string_view model, HarnessArg harness, const Principal* principal) {
  std::string h = _normalize_harness(harness);
  if (!_store_write(principal, h + ".model", std::string(model))) _atomic_write(_model_file(h, principal), model);
  if (model != AUTO) _atomic_write(_pinned_model_file(h, principal), model);
}

std::string current_model(HarnessArg harness, const Principal* principal) {
  if (auto model = read_model(harness, principal); model && !model->empty()) return *model;
  return _default_model(harness);
}

std::optional<std::string> read_pinned_model(HarnessArg harness, const Principal* principal) {
  std::string h = _normalize_harness(harness);
  auto text = _setting_text(_pinned_model_file(h, principal));
  if (!text || !valid_model(h, *text)) return std::nullopt;
  return text;
}

std::string model_for_menu(HarnessArg harness, const Principal* principal) {
  std::string h = _normalize_harness(harness);
  auto stored = read_model(h, principal);
  if (stored && !stored->empty() && *stored != AUTO) return *stored;
  if (catalog_harness(h)) {
    // A pinned model stands for the choice only while "auto" is chosen.
    if (stored && *stored == AUTO) {
      if (auto pin = read_pinned_model(h, principal)) {
        if (auto id = cli_catalog::resolve_model_token(h, *pin)) return *id;
      }
    }
    if (auto tool_default = cli_catalog::unconfigured_model(h)) return *tool_default;
    if (auto env_pin = cli_catalog::pinned_model(h)) return *env_pin;
    return _default_model(h);
  }
  if (auto pin = read_pinned_model(h, principal)) return *pin;
  return _default_model(h);
}

std::string shown_model(HarnessArg harness, const Principal* principal) {
  std::string h = _normalize_harness(harness);
  if (catalog_harness(h)) {
    auto stored = read_model(h, principal);
    if (!stored || stored->empty() || *stored == AUTO) return model_for_menu(h, principal);
  }
  return current_model(h, principal);
}

std::string effective_model(HarnessArg harness, const Principal* principal, std::optional<std::string_view> suggested) {
  std::string h = _normalize_harness(harness);
  std::string chosen = current_model(h, principal);
  if (chosen != AUTO) return chosen;
  if (suggested && !suggested->empty() && valid_model(h, *suggested)) return std::string(*suggested);
  if (auto pin = read_pinned_model(h, principal)) return *pin;
  return _default_model(h);
}

// --- Effort ---------------------------------------------------------------------------

fs::path _pinned_effort_file(HarnessArg harness, const Principal* principal) {
  return pinned(_effort_file(harness, principal));
}

std::string _default_effort(HarnessArg harness) {
  std::string h = _normalize_harness(harness);
  if (h == "codex") return config::CODEX_EFFORT();
  if (h == "opencode") return config::OPENCODE_EFFORT();
  if (h == "orv") return config::ORV_EFFORT();
  if (h == "grok") return config::GROK_EFFORT();
  return config::AGENT_EFFORT();
}

std::optional<std::string> read_effort(HarnessArg harness, const Principal* principal) {
  std::string h = _normalize_harness(harness);
  if (auto stored = _store_explicit(principal, effort_key(h))) {
    if (stored->is_null()) return std::nullopt;
    return json_text(*stored);
  }
  auto text = _setting_text(_effort_file(h, principal));
  if (!text) return std::nullopt;
  if (*text == config::EFFORT_AUTO) return text;
  if (on_menu(effort_menu(h, principal), *text)) return text;
  return std::nullopt;
}

std::optional<std::string> stored_effort_text(HarnessArg harness, const Principal* principal) {
  std::string h = _normalize_harness(harness);
  std::optional<std::string> text;
  if (auto stored = _store_explicit(principal, effort_key(h))) {
    if (stored->is_null()) return std::nullopt;
    text = config::_trim(json_text(*stored));
  } else {
    text = _setting_text(_effort_file(h, principal));
  }
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::optional<std::string> read_pinned_effort(HarnessArg harness, const Principal* principal) {
  std::string h = _normalize_harness(harness);
  auto text = _setting_text(_pinned_effort_file(h, principal));
  if (!text || !on_menu(effort_menu(h, principal), *text)) return std::nullopt;
  return text;
}

std::string current_effort(HarnessArg harness, const Principal* principal) {
  std::string h = _normalize_harness(harness);
  std::string model = model_for_menu(h, principal);
  if (model_has_no_effort_menu(h, model)) return "";
  if (auto own = read_effort(h, principal); own && !own->empty()) return *own;
  std::string fallback = _default_effort(h);
  // While the store is in force, its other layers win over the configuration.
  if (auto in_force = _store_read(principal, effort_key(h)); in_force && !in_force->is_null()) {
    std::string text = config::_trim(json_text(*in_force));
    if (!text.empty()) fallback = text;
  }
  Menu menu = config::valid_efforts_for_harness(h, model);
  if (menu.empty()) return unresolved_saved_model(h, model) ? "" : fallback;
  if (on_menu(menu, fallback)) return fallback;
  return medium_or_first(menu);
}

std::string effective_effort(HarnessArg harness, const Principal* principal, std::optional<std::string_view> suggested) {
  std::string h = _normalize_harness(harness);
  std::string model = model_for_menu(h, principal);
  if (model_has_no_effort_menu(h, model)) return "";
  Menu menu = config::valid_efforts_for_harness(h, model);
  std::string dial = current_effort(h, principal);
  if (dial != config::EFFORT_AUTO) {
    if (on_menu(menu, dial)) return dial;
    if (menu.empty() && unresolved_saved_model(h, model)) return "";
    return medium_or_first(menu);
  }
  if (suggested && on_menu(menu, *suggested)) return std::string(*suggested);
  if (auto pin = read_pinned_effort(h, principal)) return *pin;
  // The configured default only: the store's other layers do not stand in here.
  if (std::string fallback = _default_effort(h); on_menu(menu, fallback)) return fallback;
  return medium_or_first(menu);
}

void write_effort(std::string_view level, HarnessArg harness, const Principal* principal) {
  std::string h = _normalize_harness(harness);
  if (!_store_write(principal, effort_key(h), std::string(level))) _atomic_write(_effort_file(h, principal), level);
  if (level != config::EFFORT_AUTO) _atomic_write(_pinned_effort_file(h, principal), level);
}

void clear_effort(HarnessArg harness, const Principal* principal) {
  std::string h = _normalize_harness(harness);
  if (principal != nullptr && _store_takes_changes(principal)) {
    bot_settings::clear_personal(principal->profile, principal->actor_id(), effort_key(h));
    return;
  }
  _remove_setting_file(_effort_file(h, principal));
}

bool effort_already_chosen(std::string_view level, HarnessArg harness, const Principal* principal) {
  std::string h = _normalize_harness(harness);
  auto resolved = _store_resolved(principal, effort_key(h));
  if (!resolved) return current_effort(h, principal) == level;
  // A value the owner requires or the bot's default gives is not the
  // person's own choice, even when it equals the level.
  if (resolved->second != "personal") return false;
  return resolved->first.is_string() && resolved->first.get<std::string>() == level;
}

}  // namespace vardeko::state
