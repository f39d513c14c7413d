#pragma once
// The orv runtime's machine contract as far as its capability document goes:
// find the program, identify one program file on disk, run one contract query
// ("<sub-command> ... --json", schema version 1), and the capability document
// of a program, cached per program identity for the life of the process.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/orv_routes/errors.hpp"

namespace vardeko::orv_routes {

// Time limit of each run of the runtime program.
inline constexpr std::chrono::seconds TIMEOUT{5};

inline constexpr std::string_view NOT_INSTALLED = "ORV is not installed. Install a binary with SDK route support.";
inline constexpr std::string_view PROGRAM_UNAVAILABLE =
    "The ORV program is unavailable. Install a compatible ORV binary.";
inline constexpr std::string_view LACKS_SDK_ROUTES =
    "The selected ORV binary lacks SDK route support. Update ORV before selecting a route.";

// Resolved path, device, inode, size, modification time in nanoseconds.
using Identity = std::tuple<std::string, std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>;

// The orv program as the harness resolution finds it; RouteError
// NOT_INSTALLED when it finds none.
std::string program();
// RouteError PROGRAM_UNAVAILABLE when the path cannot be resolved or read.
Identity _identity(std::string_view program);
// Runs `executable args... --json` and returns its JSON object of schema 1;
// RouteError naming the program for anything else.
nlohmann::ordered_json _query(std::string_view executable, const std::vector<std::string>& args);
// The whole capability document of the program (`executable`, or `program()`
// when empty); RouteError LACKS_SDK_ROUTES unless "sdkRun", "routes",
// "structuredInput" and "toolsets" are each exactly true. Answers from the
// cache while the program file is unchanged.
nlohmann::ordered_json capabilities(std::string_view executable = {});

// Empties the capability cache (tests).
void _clear_capability_cache();

}  // namespace vardeko::orv_routes
