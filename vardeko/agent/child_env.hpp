#pragma once
// The environment of one agent harness child: the harness's configured
// environment with the run's extra variables over it, and never the two
// private orv markers that travel among those extras.
#include <optional>
#include <string_view>

#include "platform/env.hpp"

namespace vardeko::agent {

// The orv route of the turn and the orv session to resume: private entries
// of a run's extra variables that the one-shot run reads and no child gets.
inline constexpr std::string_view ORV_ROUTE_MARKER = "_VARDEKO_ORV_ROUTE";
inline constexpr std::string_view ORV_RESUME_MARKER = "_VARDEKO_ORV_RESUME";

// The configured environment of `harness` (of no particular harness for an
// orv turn with an explicit route), `extra_env` written over it, without the
// two markers. `extra_env` itself is not changed.
platform::env::Environment _child_env(std::string_view harness,
                                      const std::optional<platform::env::Environment>& extra_env);

}  // namespace vardeko::agent
