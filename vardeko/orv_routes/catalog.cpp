#include "vardeko/orv_routes/catalog.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/regex.hpp"
#include "platform/utf8.hpp"
#include "vardeko/orv_routes/capabilities.hpp"
#include "vardeko/orv_routes/routes.hpp"
#include "vardeko/procs.hpp"

namespace vardeko::orv_routes {

namespace {

using Json = nlohmann::ordered_json;

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool exactly_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

std::string text_or_invalid(const Json* value) {
  if (!value || !value->is_string()) throw RouteError(std::string(INVALID_CATALOG));
  return value->get<std::string>();
}

std::vector<std::string> text_list(const Json& array) {
  std::vector<std::string> out;
  for (const auto& item : array) {
    if (!item.is_string() || item.get_ref<const std::string&>().empty()) throw RouteError(std::string(INVALID_CATALOG));
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// One catalog row as a route; none for a row the bridge does not know.
std::optional<Route> route_of_row(const Json& row, const std::string& executable) {
  if (!row.is_object()) throw RouteError(std::string(INVALID_CATALOG));
  const Json* id_value = member(row, "id");
  if (!id_value || id_value->is_array() || id_value->is_object()) throw RouteError(std::string(INVALID_CATALOG));
  if (!id_value->is_string()) return std::nullopt;
  const std::string id = id_value->get<std::string>();
  auto expected = EXPECTED().find(id);
  if (expected == EXPECTED().end()) return std::nullopt;
  const Json* provider = member(row, "provider");
  const Json* auth = member(row, "auth");
  if (!provider || !auth) throw RouteError(std::string(INVALID_CATALOG));
  if (!provider->is_string() || !auth->is_string() || provider->get<std::string>() != expected->second.first ||
      auth->get<std::string>() != expected->second.second) {
    return std::nullopt;
  }
  Route r;
  r.id = id;
  r.provider = expected->second.first;
  r.auth = expected->second.second;
  r.default_model = text_or_invalid(member(row, "defaultModel"));
  const Json* models = member(row, "models");
  const Json* efforts = member(row, "efforts");
  const Json* model_efforts = member(row, "modelEfforts");
  if (!models || !models->is_array() || !efforts || !efforts->is_array() ||
      (model_efforts && !model_efforts->is_object())) {
    throw RouteError(std::string(INVALID_CATALOG));
  }
  r.models = text_list(*models);
  r.efforts = text_list(*efforts);
  if (model_efforts) {
    for (const auto& [model, levels] : model_efforts->items()) {
      if (!levels.is_array() || levels.empty()) throw RouteError(std::string(INVALID_CATALOG));
      std::vector<std::string> list;
      for (const auto& level : levels) {
        if (!level.is_string() || !contains(r.efforts, level.get_ref<const std::string&>())) {
          throw RouteError(std::string(INVALID_CATALOG));
        }
        list.push_back(level.get<std::string>());
      }
      r.model_efforts[model] = std::move(list);
    }
  }
  if (!contains(r.models, r.default_model) || r.efforts.empty()) throw RouteError(std::string(INVALID_CATALOG));
  if (const Json* effort = member(row, "defaultEffort"); effort && effort->is_string()) {
    r.default_effort = effort->get<std::string>();
  }
  r.enabled = exactly_true(member(row, "enabled"));
  r.models_authoritative = exactly_true(member(row, "modelsAuthoritative"));
  r.executable = executable;
  return r;
}

std::string program_of(const std::optional<std::string>& executable) {
  return executable && !executable->empty() ? *executable : program();
}

std::string effort_problem(std::string_view effort, std::string_view route_id) {
  return "Effort `" + safe_display(effort) + "` is not confirmed for this model on `" + std::string(route_id) +
         "`. Use /effort auto or /model to choose a model with effort metadata.";
}

std::mutex& launches_lock() {
  static std::mutex lock;
  return lock;
}

std::map<std::optional<state::Principal>, std::pair<std::string, std::optional<std::string>>>& launches() {
  static std::map<std::optional<state::Principal>, std::pair<std::string, std::optional<std::string>>> table;
  return table;
}

}  // namespace

std::vector<Route> routes(std::string_view executable) {
  const std::string path = executable.empty() ? program() : std::string(executable);
  capabilities(path);
  const Json answer = _query(path, {"routes"});
  const Json* rows = member(answer, "routes");
  if (!rows || !rows->is_array()) throw RouteError(std::string(INVALID_CATALOG));
  std::vector<Route> out;
  try {
    for (const auto& row : *rows) {
      std::optional<Route> r = route_of_row(row, path);
      if (!r) continue;
      auto same = std::find_if(out.begin(), out.end(), [&](const Route& known) { return known.id == r->id; });
      if (same != out.end()) {
        *same = std::move(*r);
      } else {
        out.push_back(std::move(*r));
      }
    }
  } catch (const nlohmann::json::exception&) {
    throw RouteError(std::string(INVALID_CATALOG));
  }
  return out;
}

Route route(std::string_view route_id, std::string_view executable) {
  for (const Route& r : routes(executable)) {
    if (r.id == route_id && r.enabled) return r;
  }
  throw RouteError("ORV route `" + std::string(route_id) + "` is unknown or disabled. The saved route was kept.");
}

AuthStatus auth_status(const Route& r, std::string_view executable) {
  const std::string path = executable.empty() ? program() : std::string(executable);
  const Json answer = _query(path, {"auth", "status", "--route", r.id});
  auto text_is = [&](const char* key, std::string_view expected) {
    const Json* value = member(answer, key);
    return value && value->is_string() && value->get_ref<const std::string&>() == expected;
  };
  const Json* state = member(answer, "credentialState");
  static const std::vector<std::string> states{"present", "missing", "unavailable", "expired", "unreadable"};
  if (!text_is("route", r.id) || !text_is("provider", r.provider) || !text_is("auth", r.auth) || !state ||
      !state->is_string() || !contains(states, state->get_ref<const std::string&>())) {
    throw RouteError(std::string(INVALID_STATUS));
  }
  return {.credential_state = state->get<std::string>(), .refreshable = exactly_true(member(answer, "refreshable"))};
}

ResolvedLaunch resolve_saved_auto(const Route& r, std::string_view saved_model) {
  const std::string path = program_of(r.executable);
  Json listing;
  try {
    listing = _query(path, {"routes"});
  } catch (const RouteError&) {
    throw RouteError(std::string(UNRESOLVED));
  }
  const Json* rows = member(listing, "routes");
  if (!rows || !rows->is_array()) throw RouteError(std::string(UNRESOLVED));
  const Json* row = nullptr;
  for (const auto& candidate : *rows) {
    const Json* id = member(candidate, "id");
    if (candidate.is_object() && id && id->is_string() && id->get_ref<const std::string&>() == r.id) {
      row = &candidate;
      break;
    }
  }
  if (!row) throw RouteError(std::string(UNRESOLVED));
  auto fail = [] { return RouteError(std::string(UNRESOLVED)); };
  auto as_text = [](const Json* value) -> std::optional<std::string> {
    if (value && value->is_string()) return value->get<std::string>();
    return std::nullopt;
  };
  auto json_contains = [](const Json& list, const std::string& value) {
    return std::any_of(list.begin(), list.end(), [&](const Json& item) { return item == value; });
  };
  const std::optional<std::string> effort = _concrete_token(as_text(member(*row, "defaultEffort")));
  const Json* efforts = member(*row, "efforts");
  if (!effort || !efforts || !efforts->is_array() || !json_contains(*efforts, *effort)) throw fail();
  const Json* model_efforts = member(*row, "modelEfforts");
  Json published = Json::object();
  if (model_efforts && !model_efforts->is_null() && !(model_efforts->is_boolean() && !model_efforts->get<bool>()) &&
      !(model_efforts->is_number() && model_efforts->get<double>() == 0) && !model_efforts->empty()) {
    if (!model_efforts->is_object()) throw fail();
    published = *model_efforts;
  }
  std::vector<std::string> levels;
  for (const auto& item : *efforts) {
    if (item.is_string()) levels.push_back(item.get<std::string>());
  }
  std::optional<std::string> model;
  std::string level_source(saved_model);
  if (saved_model == "auto") {
    const Json* models = member(*row, "models");
    const std::optional<std::string> default_model = _concrete_token(as_text(member(*row, "defaultModel")));
    if (!default_model || !models || !models->is_array() || !json_contains(*models, *default_model)) throw fail();
    model = default_model;
    level_source = *default_model;
  }
  if (published.contains(level_source)) {
    const Json& entry = published[level_source];
    if (!entry.is_array() || !json_contains(entry, *effort)) throw fail();
    for (const auto& item : entry) {
      if (!item.is_string() || !json_contains(*efforts, item.get<std::string>())) throw fail();
    }
    levels.clear();
    for (const auto& item : entry) levels.push_back(item.get<std::string>());
  }
  if (!contains(levels, *effort)) throw fail();
  ResolvedLaunch resolved{.effort = *effort, .model = model, .levels = levels};
  std::vector<std::string> args;
  if (model) args.push_back(*model);
  args.push_back(*effort);
  validate_launch_args(path, args);
  return resolved;
}

void owner_check(const access::AuthContext& ctx) {
  if (ctx.role != "owner" || ctx.group_chat_id) throw RouteError(std::string(OWNER_ONLY));
}

void validate_launch_args(std::string_view executable, const std::vector<std::string>& args) {
  if (!procs::is_windows()) return;
  auto batch = [](std::string_view path) {
    std::string lower;
    for (char c : path) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower.ends_with(".bat") || lower.ends_with(".cmd");
  };
  std::vector<std::string> values{std::string(executable)};
  std::error_code ec;
  auto resolved = std::filesystem::canonical(std::string(executable), ec);
  if (!ec) values.push_back(resolved.string());
  if (!batch(executable) && !(values.size() > 1 && batch(values[1]))) return;
  static const platform::regex::Regex plain(R"([A-Za-z0-9._:/\\ -]+)");
  values.insert(values.end(), args.begin(), args.end());
  for (const auto& value : values) {
    if (!plain.full_match(value)) throw RouteError(std::string(BATCH_LAUNCHER_REFUSED));
  }
}

void note_launch(const std::optional<state::Principal>& principal, std::string_view route_id,
                 const std::optional<std::string>& effort) {
  std::lock_guard lock(launches_lock());
  launches()[principal] = {std::string(route_id), effort};
}

std::optional<std::pair<std::string, std::optional<std::string>>> last_launch(
    const std::optional<state::Principal>& principal) {
  std::lock_guard lock(launches_lock());
  auto it = launches().find(principal);
  if (it == launches().end()) return std::nullopt;
  return it->second;
}

std::string login_hint(const Route& r) {
  if (r.auth == "subscription") {
    return "Complete sign-in on this Mac with `orv login " + r.provider + "`. Then send another message here.";
  }
  static const std::map<std::string, std::pair<std::string, std::string>> keys{
      {"openrouter", {"OPENROUTER_API_KEY", "OpenRouter"}},
      {"anthropic", {"ANTHROPIC_API_KEY", "Anthropic / Claude"}},
      {"openai", {"OPENAI_API_KEY", "OpenAI"}},
      {"xai", {"XAI_API_KEY", "xAI / Grok"}}};
  auto it = keys.find(r.provider);
  const auto& [variable, label] = it != keys.end() ? it->second : std::pair<std::string, std::string>{"", r.provider};
  return "Set `" + variable + "` in ORV's environment or configure the " + label + " key in ORV.";
}

std::optional<std::string> _concrete_token(const std::optional<std::string>& value) {
  if (!value || value->empty() || *value == "auto" || value->front() == '-') return std::nullopt;
  for (char c : *value) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == ':' || c == '/' ||
                    c == '\\' || c == '-';
    if (!ok || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  return value;
}

bool selectable_model(std::string_view model) {
  if (model.empty() || model.size() > 200) return false;
  return std::all_of(model.begin(), model.end(), [](char c) { return c >= '!' && c <= '~'; });
}

std::string safe_display(std::string_view value, std::size_t maximum) {
  std::u32string points = platform::utf8::decode(value);
  for (char32_t& c : points) {
    if (c < 0x20 || c == 0x7F) c = U' ';
  }
  bool cut = points.size() > maximum;
  if (cut) points.resize(maximum);
  std::string out;
  for (char32_t c : points) {
    const bool punct = (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                       (c >= 0x7B && c <= 0x7E);
    if (punct) out.push_back('\\');
    platform::utf8::append(out, c);
  }
  if (cut) out += "\u2026";
  return out;
}

bool Route::discovery() const {
  const Json document = capabilities(program_of(executable));
  const Json* caps = member(document, "capabilities");
  return exactly_true(member(caps ? *caps : document, "modelDiscovery"));
}

std::optional<std::string> Route::selection_problem(std::string_view model, std::string_view) const {
  if (!discovery()) return std::nullopt;
  const std::string chosen = model == "auto" ? default_model : std::string(model);
  if (!selectable_model(chosen)) return std::string("Use an exact model ID of at most 200 characters from this ORV route.");
  return std::nullopt;
}

std::vector<std::string> Route::levels(std::optional<std::string_view> model) const {
  const std::string chosen = !model || *model == "auto" ? default_model : std::string(*model);
  if (auto cached = _metadata.entries.find(chosen); cached != _metadata.entries.end() && discovery()) {
    return record_levels(chosen, cached->second.record ? &*cached->second.record : nullptr);
  }
  auto it = model_efforts.find(chosen);
  return it != model_efforts.end() ? it->second : efforts;
}

std::vector<std::string> Route::record_levels(std::string_view model, const orv_models::ModelRecord* record) const {
  if (record && record->efforts) return *record->efforts;
  if (auto it = model_efforts.find(std::string(model)); it != model_efforts.end()) return it->second;
  if (model == default_model) return efforts;
  return {};
}

void Route::validate_model(std::string_view model) const {
  if (model == "auto") return;
  if (!selectable_model(model)) throw RouteError("Use an exact model ID of at most 200 characters from this ORV route.");
  validate_launch_args(program_of(executable), {std::string(model)});
  if (discovery()) return;
  static const platform::regex::Regex shape(R"([A-Za-z0-9][A-Za-z0-9._:/-]{0,199})");
  if (!shape.full_match(model)) {
    throw RouteError("Use a model identifier from this ORV route backend, or update ORV for exact discovery IDs.");
  }
  if (contains(models, model)) return;
  static const std::map<std::string, std::vector<std::string>> foreign{
      {"openai", {"claude", "grok", "anthropic/", "x-ai/", "openai/"}},
      {"chatgpt", {"claude", "grok", "anthropic/", "x-ai/", "openai/"}},
      {"anthropic", {"gpt-", "o1", "o3", "o4", "grok", "anthropic/"}},
      {"xai", {"claude", "gpt-", "o1", "o3", "o4", "x-ai/"}},
      {"grok", {"claude", "gpt-", "o1", "o3", "o4", "x-ai/"}}};
  std::string lower;
  for (char c : model) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  bool foreign_prefix = false;
  if (auto it = foreign.find(provider); it != foreign.end()) {
    foreign_prefix = std::any_of(it->second.begin(), it->second.end(),
                                 [&](const std::string& prefix) { return lower.starts_with(prefix); });
  }
  if (models_authoritative || foreign_prefix) {
    throw RouteError("Model `" + std::string(model) + "` is not supported on `" + id + "`. Use /model to see choices.");
  }
}

void Route::validate_effort(std::string_view effort, std::optional<std::string_view> model) const {
  validate_launch_args(program_of(executable), {std::string(effort)});
  if (effort == "auto" || contains(levels(model), effort)) return;
  throw RouteError(effort_problem(effort, id));
}

void Route::validate_dials(std::string_view model, std::string_view effort) const {
  const std::string chosen = model == "auto" ? default_model : std::string(model);
  validate_launch_args(program_of(executable), {chosen, std::string(effort)});
  if (!discovery()) {
    validate_model(model);
    validate_effort(effort, model);
    return;
  }
  if (auto problem = selection_problem(model, effort)) throw RouteError("Not saved. " + *problem);
}

}  // namespace vardeko::orv_routes
