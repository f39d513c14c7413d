#include "vardeko/bot_discovery/pending.hpp"

#include <nlohmann/json.hpp>

#include "vardeko/access/transaction.hpp"

namespace vardeko::bot_discovery {

Json pending_updates(std::string_view profile) {
  const Json identity = _identity(profile);
  access::Transaction held;
  const Json runtime = _read(_path(profile, "runtime"));
  auto stored = runtime.find("identity");
  if (_healthy(runtime) != "healthy" || stored == runtime.end() || *stored != identity)
    throw DiscoveryError("unavailable", std::string(START_PROFILE_MESSAGE));
  auto kept = runtime.find("pending_updates");
  return kept != runtime.end() && kept->is_array() ? *kept : Json::array();
}

}  // namespace vardeko::bot_discovery
