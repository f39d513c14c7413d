#include "vardeko/config/channels.hpp"

#include "vardeko/config/paths.hpp"

namespace vardeko::config {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTelegram = "telegram";
constexpr std::size_t kMaxNamespaceLength = 32;

bool lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

bool is_namespace(std::string_view text) {
  if (text.empty() || text.size() > kMaxNamespaceLength || !lower_letter(text.front())) return false;
  for (char c : text) {
    if (!lower_letter(c) && !digit(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

std::string validate_namespace(std::optional<std::string_view> value) {
  if (!value || !is_namespace(*value)) throw NamespaceError();
  return std::string(*value);
}

fs::path channel_state_dir(std::string_view channel) {
  validate_namespace(channel);
  if (channel == kTelegram) return STATE_DIR();
  return STATE_DIR() / "channels" / std::string(channel);
}

std::string channel_display_name(std::string_view channel) {
  validate_namespace(channel);
  if (channel == kTelegram) return "Telegram";
  if (channel == "whatsapp") return "WhatsApp";
  if (channel == "imessage") return "iMessage";
  return "Messaging";
}

ChannelSettings _make_channel_settings(const LoadContext& context) {
  ChannelSettings s;
  s.STEER_ENABLED = _env_flag(context, "VARDEKO_STEER", "1", {"1", "true", "yes"});
  return s;
}

fs::path steer_dir(const SteerOptions& options) {
  if (options.channel == kTelegram) return state_paths().STEER_DIR;
  return channel_state_dir(options.channel) / "steer";
}

std::string _steer_profile(std::string_view profile, std::string_view channel) {
  if (channel == kTelegram) return std::string(profile);
  return validate_namespace(profile);
}

fs::path steer_queue_file(std::string_view profile, const SteerOptions& options) {
  fs::path dir = steer_dir(options);
  return dir / (_steer_profile(profile, options.channel) + ".queue");
}

fs::path steer_settings_file(std::string_view profile, const SteerOptions& options) {
  fs::path dir = steer_dir(options);
  return dir / ("settings-" + _steer_profile(profile, options.channel) + ".json");
}

fs::path steer_hook_script(std::string_view profile, const SteerOptions& options) {
  fs::path dir = steer_dir(options);
  return dir / ("steer-hook-" + _steer_profile(profile, options.channel) + ".sh");
}

}  // namespace vardeko::config
