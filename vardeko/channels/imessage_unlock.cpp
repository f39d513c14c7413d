#include "vardeko/channels/imessage_unlock.hpp"

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json_reader.hpp"
#include "vardeko/passcode.hpp"

namespace vardeko::channels::imessage_unlock {

std::optional<std::string> revision() {
  std::string bytes;
  try {
    bytes = platform::files::read_file(passcode::_path());
  } catch (const platform::files::FileError&) {
    return std::nullopt;
  }
  try {
    auto value = platform::json::loads(bytes, {.object_builder = [](platform::json::Members&& members) {
                                                 nlohmann::ordered_json object = nlohmann::ordered_json::object();
                                                 for (auto& [key, item] : members) object[key] = std::move(item);
                                                 return object;
                                               }});
    if (!passcode::_parse_verifier(value)) return std::nullopt;
  } catch (const platform::json::JsonReadError&) {
    return std::nullopt;
  }
  return platform::crypto::sha256_hex(bytes);
}

}  // namespace vardeko::channels::imessage_unlock
