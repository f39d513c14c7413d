#include "vardeko/agent/child_env.hpp"

#include <string>

#include "vardeko/config/harness.hpp"

namespace vardeko::agent {

platform::env::Environment _child_env(std::string_view harness,
                                      const std::optional<platform::env::Environment>& extra_env) {
  bool have_extra = extra_env && !extra_env->empty();
  bool explicit_route = false;
  if (harness == "orv" && have_extra) {
    auto route = extra_env->find(ORV_ROUTE_MARKER);
    explicit_route = route != extra_env->end() && !route->second.empty();
  }
  // An explicit route brings its own provider settings: none of the orv
  // variables of the configured environment apply then.
  config::HarnessChildEnvOptions options;
  if (!explicit_route) options.harness = std::string(harness);
  platform::env::Environment env = config::harness_child_env(options);
  if (have_extra) {
    for (const auto& [name, value] : *extra_env) env[name] = value;
  }
  env.erase(std::string(ORV_ROUTE_MARKER));
  env.erase(std::string(ORV_RESUME_MARKER));
  return env;
}

}  // namespace vardeko::agent
