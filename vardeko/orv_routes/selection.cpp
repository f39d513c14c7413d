#include "vardeko/orv_routes/selection.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/json_reader.hpp"
#include "platform/utf8.hpp"
#include "vardeko/orv_routes/routes.hpp"
#include "vardeko/state/turns_model.hpp"

namespace vardeko::orv_routes {

namespace {

using Json = nlohmann::ordered_json;

bool known_route(const std::string& id) {
  return std::find(ROUTE_IDS.begin(), ROUTE_IDS.end(), id) != ROUTE_IDS.end();
}

Json default_document() { return Json{{"version", 1}, {"route", nullptr}, {"dials", Json::object()}}; }

void check(const Json& document) {
  auto invalid = [] { return RouteError(std::string(SELECTION_INVALID)); };
  if (!document.is_object()) throw invalid();
  auto version = document.find("version");
  if (version == document.end() || !version->is_number_integer() || version->get<long long>() != 1) throw invalid();
  auto route = document.find("route");
  if (route != document.end() && !route->is_null() &&
      (!route->is_string() || !known_route(route->get<std::string>()))) {
    throw invalid();
  }
  auto dials = document.find("dials");
  if (dials == document.end() || !dials->is_object()) throw invalid();
  for (const auto& [key, entry] : dials->items()) {
    bool ok = known_route(key) && entry.is_object();
    if (ok) {
      for (const auto& [member, value] : entry.items()) {
        if ((member != "model" && member != "effort") || !value.is_string() ||
            value.get_ref<const std::string&>().empty()) {
          ok = false;
        }
      }
    }
    if (!ok) throw RouteError(std::string(SELECTION_DIALS_INVALID));
  }
}

}  // namespace

std::filesystem::path _path(const state::Principal* principal) {
  return state::_principal_dir(principal) / "orv-routing.json";
}

Json read(const state::Principal* principal) {
  std::optional<std::string> content;
  try {
    content = platform::files::read_file_if_exists(_path(principal));
  } catch (const std::exception&) {
    throw RouteError(std::string(SELECTION_UNREADABLE));
  }
  if (!content) return default_document();
  Json document;
  try {
    if (!platform::utf8::is_valid(*content)) throw std::runtime_error("not UTF-8");
    document = platform::json::loads(*content);
  } catch (const std::exception&) {
    throw RouteError(std::string(SELECTION_UNREADABLE));
  }
  check(document);
  return document;
}

std::optional<std::string> selected(const state::Principal* principal) {
  const Json document = read(principal);
  auto route = document.find("route");
  if (route == document.end() || route->is_null()) return std::nullopt;
  return route->get<std::string>();
}

std::pair<std::string, std::string> raw_dials(const Route& r, const state::Principal* principal) {
  const Json document = read(principal);
  const Json& all = document["dials"];
  const Json entry = all.contains(r.id) ? all[r.id] : Json::object();
  const std::string model = entry.contains("model") ? entry["model"].get<std::string>() : r.default_model;
  const std::string current = state::current_effort("orv", principal);
  const std::string subject = model == "auto" ? r.default_model : model;
  auto found = r.model_efforts.find(subject);
  const std::vector<std::string>& levels = found != r.model_efforts.end() ? found->second : r.efforts;
  auto has = [&](std::string_view level) { return std::find(levels.begin(), levels.end(), level) != levels.end(); };
  std::string fallback = current == "auto" || has(current) ? current
                         : has("medium")                   ? std::string("medium")
                         : levels.empty()                  ? std::string()
                                                           : levels.front();
  if (entry.contains("effort")) return {model, entry["effort"].get<std::string>()};
  bool discovery = true;
  try {
    discovery = r.discovery();
  } catch (const RouteError&) {
    discovery = true;
  }
  return {model, discovery ? std::string("auto") : fallback};
}

std::pair<std::string, std::string> dials(const Route& r, const state::Principal* principal) {
  auto pair = raw_dials(r, principal);
  r.validate_dials(pair.first, pair.second);
  return pair;
}

}  // namespace vardeko::orv_routes
