#include "vardeko/orv_models/pages.hpp"

#include <nlohmann/json.hpp>

#include "vardeko/orv_routes/capabilities.hpp"

namespace vardeko::orv_models {

namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void refuse() { throw orv_routes::RouteError(std::string(FAILURE)); }

const Json& need(const Json& object, const char* key) {
  if (!object.is_object()) refuse();
  auto it = object.find(key);
  if (it == object.end()) refuse();
  return *it;
}

std::string text(const Json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) refuse();
  return value.get<std::string>();
}

ModelRecord record_of(const Json& row, const orv_routes::Route& r) {
  ModelRecord record;
  record.id = text(need(row, "id"));
  if (record.id.size() > 4096) refuse();
  record.route_id = r.id;
  if (auto it = row.find("displayName"); it != row.end()) record.display_name = text(*it);
  const Json& caps = need(row, "capabilities");
  for (const char* key : {"textOutput", "tools", "images", "reasoning"}) {
    const std::string word = text(need(caps, key));
    if (word != "supported" && word != "unknown" && word != "unsupported") refuse();
    record.capabilities[key] = word;
  }
  if (auto it = row.find("efforts"); it != row.end()) {
    if (!it->is_array() || it->empty()) refuse();
    std::vector<std::string> levels;
    for (const Json& level : *it) {
      const std::string value = text(level);
      if (!orv_routes::_concrete_token(value)) refuse();
      for (const auto& seen : levels) {
        if (seen == value) refuse();
      }
      levels.push_back(value);
    }
    record.efforts = std::move(levels);
  }
  const Json& stale = need(need(row, "metadata"), "stale");
  if (!stale.is_boolean()) refuse();
  record.stale = stale.get<bool>();
  if (auto it = row.find("contextWindow"); it != row.end() && !it->is_null()) {
    if (!it->is_number_integer() || it->get<std::int64_t>() < 1) refuse();
    record.context_window = it->get<std::int64_t>();
  }
  return record;
}

}  // namespace

ModelPage read_page(const orv_routes::Route& r, std::string_view executable, const PageOptions& options) {
  const std::string program = !executable.empty()                     ? std::string(executable)
                              : r.executable && !r.executable->empty() ? *r.executable
                                                                       : orv_routes::program();
  const Json data = orv_routes::_query(program, {"models", "--route", r.id, "--offset", std::to_string(options.offset),
                                                 "--limit", std::to_string(options.limit)});
  try {
    if (text(need(data, "route")) != r.id) refuse();
    ModelPage page{.route_id = r.id, .state = text(need(data, "state"))};
    if (page.state != "current" && page.state != "stale" && page.state != "unavailable") refuse();
    const Json& models = need(data, "models");
    if (!models.is_array() || models.size() > options.limit) refuse();
    if (auto it = data.find("fetchedAt"); it != data.end()) page.fetched_at = text(*it);
    for (const Json& row : models) {
      ModelRecord record = record_of(row, r);
      for (const auto& seen : page.models) {
        if (seen.id == record.id) refuse();
      }
      page.models.push_back(std::move(record));
    }
    return page;
  } catch (const nlohmann::json::exception&) {
    refuse();
  }
}

}  // namespace vardeko::orv_models
