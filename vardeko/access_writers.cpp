#include "vardeko/access_writers.hpp"

#include <nlohmann/json.hpp>

#include "vardeko/access_store.hpp"
#include "vardeko/access_transaction.hpp"

namespace vardeko::access {

Result _run_serialized(std::string_view channel, const std::function<Result()>& operation) {
  Transaction held({.channel = std::string(channel)});
  try {
    _load({.channel = std::string(channel), .strict = true});
  } catch (const AccessDataError&) {
    return {false, std::string(REPAIR_BEFORE_CHANGING)};
  }
  return operation();
}

}  // namespace vardeko::access
