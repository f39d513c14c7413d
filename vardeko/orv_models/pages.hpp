#pragma once
// One page of an orv route's model catalog, read from the runtime program
// ("models --route <id> --offset <n> --limit <n> --json").
#include <cstddef>
#include <string_view>

#include "vardeko/orv_models/records.hpp"
#include "vardeko/orv_routes/catalog.hpp"

namespace vardeko::orv_models {

// The page size the route dials read.
inline constexpr std::size_t CLI_PAGE_SIZE = 100;

inline constexpr std::string_view FAILURE =
    "ORV model discovery failed or returned invalid data. Update the selected ORV binary or try again. The saved "
    "route and model were kept.";

struct PageOptions {
  std::size_t offset = 0;
  std::size_t limit = CLI_PAGE_SIZE;
};

// The page of the route's catalog; `executable` empty: the route's program,
// else the installed one. RouteError FAILURE for an answer that is not a
// valid page; the program's own refusals pass through.
ModelPage read_page(const orv_routes::Route& r, std::string_view executable, const PageOptions& options = {});

}  // namespace vardeko::orv_models
