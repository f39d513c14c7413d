#pragma once
// A user's choice of orv route and the dials saved per route, kept in
// "orv-routing.json" in the user's state folder: the reading side.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/orv_routes/catalog.hpp"
#include "vardeko/state/core.hpp"

namespace vardeko::orv_routes {

inline constexpr std::string_view SELECTION_UNREADABLE =
    "The saved ORV route cannot be read. Repair orv-routing.json before running a turn.";
inline constexpr std::string_view SELECTION_INVALID =
    "The saved ORV route is invalid. Repair orv-routing.json before running a turn.";
inline constexpr std::string_view SELECTION_DIALS_INVALID =
    "The saved ORV route dials are invalid. Repair orv-routing.json before running a turn.";

std::filesystem::path _path(const state::Principal* principal = nullptr);
// The checked routing document (the default one when there is no file).
nlohmann::ordered_json read(const state::Principal* principal = nullptr);
// The selected route id, or none.
std::optional<std::string> selected(const state::Principal* principal = nullptr);
// The (model, effort) in effect for the route, unchecked.
std::pair<std::string, std::string> raw_dials(const Route& r, const state::Principal* principal = nullptr);
// raw_dials after the route's validate_dials accepted them.
std::pair<std::string, std::string> dials(const Route& r, const state::Principal* principal = nullptr);

}  // namespace vardeko::orv_routes
