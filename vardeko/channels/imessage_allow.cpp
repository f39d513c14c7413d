#include "vardeko/channels/imessage_allow.hpp"

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::channels::imessage_allow {

std::filesystem::path settings_path() { return config::STATE_DIR() / "channels" / "imessage" / "settings.json"; }

bool is_enabled() {
  try {
    std::optional<std::string> text = platform::files::read_file_if_exists(settings_path());
    if (!text) return false;
    nlohmann::json doc = nlohmann::json::parse(*text);
    if (!doc.is_object()) return false;
    auto it = doc.find("enabled");
    return it != doc.end() && it->is_boolean() && it->get<bool>();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vardeko::channels::imessage_allow
