#pragma once
// The orv runtime's model catalog as the route record sees it: one model's
// record, one catalog page and the lookup of one model, kept in a route's
// metadata cache.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vardeko::orv_models {

struct ModelRecord {
  std::string id{};
  std::string display_name{};
  std::string route_id{};
  // "textOutput", "tools", "images", "reasoning" -> "supported", "unknown" or "unsupported".
  std::map<std::string, std::string> capabilities{};
  // None when the catalog states no levels for the model.
  std::optional<std::vector<std::string>> efforts{};
  bool stale = false;
  std::optional<std::int64_t> context_window{};
  bool operator==(const ModelRecord&) const = default;
};

struct ModelPage {
  std::string route_id{};
  std::string state{};  // "current", "stale" or "unavailable"
  std::optional<std::string> fetched_at{};
  std::vector<ModelRecord> models{};
  bool operator==(const ModelPage&) const = default;
};

struct ModelLookup {
  std::optional<ModelRecord> record{};
  std::string state{};
  std::optional<std::string> fetched_at{};
  bool complete = false;
  bool operator==(const ModelLookup&) const = default;
};

}  // namespace vardeko::orv_models
