#include "vardeko/cli_catalog.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "platform/env.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/config/harness.hpp"

namespace vardeko::cli_catalog {

UnlistedModel::UnlistedModel(std::string harness, std::string token)
    : std::runtime_error("This CLI does not list `" + token + "`."),
      harness_(std::move(harness)),
      token_(std::move(token)) {}

namespace {

constexpr std::string_view MODEL_AUTO = "auto";

// White space removed at both ends, Unicode white space included: tokens are
// pasted from chat, where no-break and wide spaces are common.
std::string trim(std::string_view text) {
  std::size_t pos = 0, first = std::string_view::npos, last_end = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto cp = platform::utf8::next(text, pos);
    if (cp && platform::unicode::is_space(*cp)) continue;
    if (first == std::string_view::npos) first = start;
    last_end = pos;
  }
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, last_end - first));
}

// Unicode lower case, so that a token matches an id whatever its letters' case.
std::string lower(std::string_view text) { return platform::unicode::lower(text); }

bool is_catalog_harness(std::string_view harness) { return CATALOG_HARNESSES().contains(harness); }

const EffortMenu* entry_of(const EffortTable& table, std::string_view model) {
  for (const auto& [id, menu] : table) {
    if (id == model) return &menu;
  }
  return nullptr;
}

bool listed(const std::vector<std::string>& ids, std::string_view model) {
  return std::find(ids.begin(), ids.end(), model) != ids.end();
}

std::mutex& override_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<CatalogView>& override_slot() {
  static std::optional<CatalogView> slot;
  return slot;
}

// The executable text a view belongs to: where the harness's tool was found,
// or the bare harness name.
std::string _binary(std::string_view harness) {
  auto found = config::harness_bin(harness);
  if (!found || found->empty()) return std::string(harness);
  return *found;
}

// `seen` when the caller holds a view, else the harness's current one.
const CatalogView& current(std::string_view harness, Seen options, std::optional<CatalogView>& holder) {
  if (options.seen != nullptr) return *options.seen;
  holder = view(harness);
  return *holder;
}

}  // namespace

const EffortMenu* CatalogView::efforts_of(std::string_view model) const { return entry_of(efforts, model); }

const std::set<std::string, std::less<>>& CATALOG_HARNESSES() {
  static const std::set<std::string, std::less<>> harnesses{"grok", "codex"};
  return harnesses;
}

const config::AliasPairs& _GROK_SHIPPED_ALIASES() {
  static const config::AliasPairs aliases{
      {"4.7", "grok-4.7"}, {"4.6", "grok-4.6"}, {"4.5", "grok-4.5"}, {"grok", "grok-4.7"}};
  return aliases;
}

const EffortTable& GROK_VERIFIED_EFFORTS() {
  static const EffortTable table{
      {"grok-4.7", {"low", "medium", "high", "xhigh"}},
      {"grok-4.6", {"low", "medium", "high", "xhigh"}},
      {"grok-4.5", {"low", "medium", "high"}},
  };
  return table;
}

const EffortTable& CODEX_VERIFIED_EFFORTS() {
  static const EffortTable table{
      {"gpt-6.1-sol", {"low", "medium", "high", "xhigh", "max", "ultra"}},
  };
  return table;
}

std::string compiled_default(std::string_view harness) {
  return std::string(harness == "grok" ? config::GROK_COMPILED_DEFAULT : config::CODEX_COMPILED_DEFAULT);
}

CatalogView _compiled_fallback(std::string_view harness, std::string_view binary) {
  std::string model = compiled_default(harness);
  const EffortMenu* row = entry_of(harness == "grok" ? GROK_VERIFIED_EFFORTS() : CODEX_VERIFIED_EFFORTS(), model);
  CatalogView fallback;
  fallback.harness = std::string(harness);
  fallback.ids = {model};
  if (row != nullptr && !row->empty()) fallback.efforts = {{model, *row}};
  fallback.binary = std::string(binary);
  fallback.source = "fallback";
  fallback.unavailable = true;
  return fallback;
}

CatalogView view(std::string_view harness, [[maybe_unused]] ViewOptions options) {
  if (!is_catalog_harness(harness)) throw std::invalid_argument(std::string(harness));
  {
    std::lock_guard lock(override_mutex());
    const auto& installed = override_slot();
    if (installed && installed->harness == harness) return *installed;
  }
  return _compiled_fallback(harness, _binary(harness));
}

void install_override(std::optional<CatalogView> seen) {
  std::lock_guard lock(override_mutex());
  override_slot() = std::move(seen);
}

std::vector<std::string> listed_ids(std::string_view harness) { return view(harness).ids; }

std::vector<std::pair<std::string, std::optional<std::string>>> _env_pairs(std::string_view harness) {
  std::string value =
      platform::env::get(harness == "grok" ? "VARDEKO_GROK_MODELS" : "VARDEKO_CODEX_MODELS").value_or("");
  std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    std::size_t stop = comma == std::string::npos ? value.size() : comma;
    std::string entry = trim(std::string_view(value).substr(start, stop - start));
    start = stop + 1;
    if (entry.empty()) continue;
    std::size_t eq = entry.find('=');
    std::string alias = trim(std::string_view(entry).substr(0, eq));
    if (alias.empty()) continue;
    if (eq == std::string::npos) {
      pairs.emplace_back(std::move(alias), std::nullopt);
      continue;
    }
    std::string model = trim(std::string_view(entry).substr(eq + 1));
    if (model.empty()) continue;
    pairs.emplace_back(std::move(alias), std::move(model));
  }
  return pairs;
}

config::AliasMap _shipped(std::string_view harness) {
  config::AliasMap shipped;
  if (harness == "grok") {
    for (const auto& [alias, model] : _GROK_SHIPPED_ALIASES()) shipped.set(alias, model);
  }
  return shipped;
}

config::AliasMap active_aliases(std::string_view harness, const std::optional<std::vector<std::string>>& ids) {
  std::vector<std::string> listed_now = ids ? *ids : listed_ids(harness);
  std::unordered_set<std::string> listed_set(listed_now.begin(), listed_now.end());
  const config::AliasMap shipped = _shipped(harness);
  config::AliasMap working = shipped;
  for (auto& [alias, model] : _env_pairs(harness)) {
    if (!model) continue;
    // A listed id always stands for itself, and a shipped alias keeps its model.
    if (listed_set.contains(alias) && alias != *model) continue;
    if (const std::string* shipped_model = shipped.find(alias); shipped_model && *shipped_model != *model) continue;
    working.set(alias, *model);
  }
  config::AliasMap active;
  for (const auto& [alias, model] : working.entries) {
    if (!listed_set.contains(alias) && listed_set.contains(model)) active.set(alias, model);
  }
  return active;
}

std::optional<std::string> resolve_model_token(std::string_view harness, std::optional<std::string_view> token,
                                               Seen options) {
  std::string value = trim(token.value_or(""));
  if (value.empty() || !is_catalog_harness(harness)) return std::nullopt;
  std::optional<CatalogView> holder;
  const CatalogView& seen = current(harness, options, holder);
  config::AliasMap aliases = active_aliases(harness, seen.ids);

  if (listed(seen.ids, value)) return value;
  if (const std::string* model = aliases.find(value)) return *model;

  // Only a token with letters that lower-casing changes is matched ignoring
  // case; an all-lower-case token never reaches an id written with capitals.
  std::string lowered = lower(value);
  if (lowered == value) return std::nullopt;
  std::vector<const std::string*> ids;
  for (const std::string& id : seen.ids) {
    if (lower(id) == lowered) ids.push_back(&id);
  }
  if (ids.size() == 1) return *ids.front();
  std::vector<const std::string*> models;
  for (const auto& [alias, model] : aliases.entries) {
    if (lower(alias) == lowered) models.push_back(&model);
  }
  if (models.size() == 1) return *models.front();
  return std::nullopt;
}

std::optional<std::string> pinned_model(std::string_view harness) {
  auto raw = platform::env::get(harness == "grok" ? "VARDEKO_GROK_MODEL" : "VARDEKO_CODEX_MODEL");
  if (!raw) return std::nullopt;
  // Trimmed the way the configuration trims the same variable, so that both
  // agree on whether a model is pinned and which.
  std::string pin = config::_trim(*raw);
  if (pin.empty()) return std::nullopt;
  return pin;
}

std::optional<std::string> unconfigured_model(std::string_view harness, Seen options) {
  std::optional<CatalogView> holder;
  const CatalogView& seen = current(harness, options, holder);
  if (auto pin = pinned_model(harness)) {
    // A pin the catalog does not list is not replaced by a default.
    if (listed(seen.ids, *pin)) return pin;
    return std::nullopt;
  }
  std::string built_in = compiled_default(harness);
  if (seen.fallback()) return built_in;
  if (seen.default_model && listed(seen.ids, *seen.default_model)) return seen.default_model;
  if (listed(seen.ids, built_in)) return built_in;
  return std::nullopt;
}

std::optional<std::string> effort_subject(std::string_view harness, std::optional<std::string_view> model,
                                          Seen options) {
  if (!is_catalog_harness(harness)) return std::nullopt;
  std::string trimmed = trim(model.value_or(""));
  if (!trimmed.empty() && trimmed != MODEL_AUTO) return resolve_model_token(harness, trimmed, options);
  return unconfigured_model(harness, options);
}

EffortMenu efforts_for(std::string_view harness, std::optional<std::string_view> model, Seen options) {
  if (!is_catalog_harness(harness)) return {};
  std::optional<CatalogView> holder;
  const CatalogView& seen = current(harness, options, holder);
  auto subject = effort_subject(harness, model, {.seen = &seen});
  if (!subject) return {};
  if (harness == "codex") {
    if (const EffortMenu* menu = seen.efforts_of(*subject)) return *menu;
    // The verified table stands in only for the built-in fallback; a live
    // catalog without levels for a model means it has none.
    if (!seen.fallback()) return {};
    const EffortMenu* verified = entry_of(CODEX_VERIFIED_EFFORTS(), *subject);
    return verified ? *verified : EffortMenu{};
  }
  // grok publishes no levels: the verified table is the only source.
  const EffortMenu* verified = entry_of(GROK_VERIFIED_EFFORTS(), *subject);
  return verified ? *verified : EffortMenu{};
}

std::string unlisted_model_text(std::string_view token) {
  return "This CLI does not list `" + std::string(token) + "`.";
}

std::optional<std::string> unconfigured_refusal(std::string_view harness, Seen options) {
  std::optional<CatalogView> own;
  if (!options.seen) own = view(harness);
  const CatalogView& seen = options.seen ? *options.seen : *own;
  const auto pin = pinned_model(harness);
  if (pin && std::find(seen.ids.begin(), seen.ids.end(), *pin) == seen.ids.end()) {
    return "The configured default `" + *pin + "` is not in this CLI's catalog.";
  }
  if (unconfigured_model(harness, Seen{&seen})) return std::nullopt;
  return "This CLI's catalog names no default, and `" + compiled_default(harness) + "` is not listed.";
}

namespace {

std::string trim_arg(const std::optional<std::string>& value) {
  if (!value) return {};
  const char* blanks = " \t\r\n\f\v";
  std::string text = *value;
  text.erase(0, text.find_first_not_of(blanks));
  const auto end = text.find_last_not_of(blanks);
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

std::string joined(const std::vector<std::string>& notes) {
  std::string out;
  for (const auto& note : notes) out += (out.empty() ? "" : " ") + note;
  return out;
}

}  // namespace

Launch prepare_launch(std::string_view harness, const LaunchOptions& options) {
  if (!CATALOG_HARNESSES().contains(harness)) return Launch{.model = options.proposed, .effort = options.effort};
  const CatalogView seen = view(harness);
  const Seen with{&seen};
  std::vector<std::string> notes;
  if (seen.unavailable) notes.emplace_back(UNAVAILABLE);
  const std::string stored = trim_arg(options.stored);
  std::optional<std::string> model;
  std::string refusal;
  auto token = [&](const std::optional<std::string>& value) -> std::optional<std::string> {
    const std::string text = value.value_or("");
    return text.empty() ? std::nullopt : resolve_model_token(harness, text, with);
  };
  if (!stored.empty() && stored != "auto") {
    model = resolve_model_token(harness, stored, with);
    if (!model) refusal = unlisted_model_text(stored);
  } else {
    if (stored == "auto") {
      model = token(options.proposed);
      if (!model) model = token(options.pinned);
    }
    if (!model) model = unconfigured_model(harness, with);
    if (!model) refusal = unconfigured_refusal(harness, with).value_or(std::string(NO_DEFAULT));
  }
  if (!model) {
    notes.push_back(refusal);
    return Launch{.refusal = joined(notes), .omit_effort = true};
  }
  const EffortMenu menu = efforts_for(harness, *model, with);
  auto on_menu = [&](const std::string& value) { return std::find(menu.begin(), menu.end(), value) != menu.end(); };
  const std::string disk = trim_arg(options.effort_disk);
  Launch launch{.model = model};
  if (!disk.empty() && disk != "auto" && !on_menu(disk)) {
    launch.omit_effort = true;
    notes.emplace_back(EFFORT_NOT_SET);
  } else if (!options.effort) {
    launch.omit_effort = !disk.empty();
  } else if (on_menu(*options.effort)) {
    launch.effort = options.effort;
  } else {
    launch.omit_effort = true;
  }
  if (!notes.empty()) launch.notice = joined(notes);
  return launch;
}

}  // namespace vardeko::cli_catalog
