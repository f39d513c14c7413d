#include "vardeko/access/writers.hpp"

#include <nlohmann/json.hpp>

#include "vardeko/access/store.hpp"
#include "vardeko/access/transaction.hpp"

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
